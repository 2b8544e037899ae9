import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  clearSession,
  connectToRemote,
  disconnectFromRemote,
  getActiveSessionId,
  getPeerClient,
  handleDataMessage,
  initPeerClient,
  resetPeerServiceForTests,
} from './peerService';
import { useIncomingRequest } from './incomingRequest';
import {
  resetStoresForTests,
  useClipboardStore,
  useConnectionStore,
  useFileTransferStore,
} from '../stores';
import { installFakeSockets, type FakeSocket, type FakeSockets } from '../test/fakeSocket';

const ME = '111111';
let net: FakeSockets;
let log: ReturnType<typeof vi.spyOn>;
let modes: unknown[];
const onMode = (e: Event) => modes.push((e as CustomEvent).detail);

beforeEach(() => {
  vi.useFakeTimers();
  net = installFakeSockets();
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  modes = [];
  window.addEventListener('mode-change', onMode);
});

afterEach(() => {
  window.removeEventListener('mode-change', onMode);
  resetPeerServiceForTests();
  resetStoresForTests();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function started(): Promise<FakeSocket> {
  const init = initPeerClient(ME);
  net.latest().open();
  await init;
  return net.latest();
}

/** Everything the page sent after registering. */
const sentAfterRegister = (ws: FakeSocket) => ws.messages().slice(1);

const connection = () => {
  const { isConnected, remoteId, currentSessionId } = useConnectionStore.getState();
  return { isConnected, remoteId, currentSessionId };
};

function request(ws: FakeSocket, from: string, sessionId: string) {
  ws.receive({ type: 'connection-request', from, sessionId });
}

/** An active session (a request from 222222, accepted) and a request from 333333 being asked. */
function sessions(ws: FakeSocket, active: string | null, asked: string | null = null) {
  if (active) {
    request(ws, '222222', active);
    useIncomingRequest.getState().accept();
  }
  if (asked) request(ws, '333333', asked);
}

describe('initPeerClient', () => {
  it('connects one client to the default server under the device id and stores it', async () => {
    const ws = await started();
    expect(ws.url).toBe('ws://127.0.0.1:9090');
    expect(ws.messages()[0]).toMatchObject({ type: 'register', peerId: ME });
    const client = getPeerClient();
    expect(useConnectionStore.getState().connection).toBe(client);
    await expect(initPeerClient('999999')).resolves.toBe(client);
    expect(net.sockets).toHaveLength(1);
  });

  it('a failed first connect fails to the caller; the client and its schedule stay', async () => {
    const init = initPeerClient(ME);
    expect(getPeerClient()).not.toBeNull();
    net.latest().refuse();
    await expect(init).rejects.toBeInstanceOf(Event);
    expect(useConnectionStore.getState().connection).toBeNull();

    await vi.advanceTimersByTimeAsync(1000);
    const ws = net.latest();
    ws.open();
    expect(ws.messages()[0]).toMatchObject({ type: 'register', peerId: ME });
    // it hears requests, while the store keeps no connection
    request(ws, '222222', 'late');
    expect(useIncomingRequest.getState().request).toEqual({ from: '222222', sessionId: 'late' });
    expect(useConnectionStore.getState().connection).toBeNull();
  });
});

describe('connectToRemote and disconnectFromRemote', () => {
  it('fails without a client', async () => {
    await expect(connectToRemote('222222')).rejects.toThrow('Peer client not initialized');
  });

  it('a connect that times out or is refused changes nothing', async () => {
    const ws = await started();
    useConnectionStore.getState().setConnected(false, 'earlier', 'old-session');
    const timedOut = connectToRemote('222222');
    const check = expect(timedOut).rejects.toThrow('Connection request timed out');
    await vi.advanceTimersByTimeAsync(15000);
    await check;
    const refused = connectToRemote('333333');
    ws.receive({ type: 'connect-failed', peerId: '333333', reason: 'Peer not found' });
    await expect(refused).rejects.toThrow('Peer not found');
    expect(connection()).toEqual({ isConnected: false, remoteId: 'earlier', currentSessionId: 'old-session' });
    expect(getActiveSessionId()).toBeNull();
  });

  it('a session starts on connect-pending and ends on disconnectFromRemote', async () => {
    const ws = await started();
    const pending = connectToRemote('222222');
    ws.receive({ type: 'connect-pending', peerId: '222222', sessionId: 's1' });
    await expect(pending).resolves.toBe('s1');
    expect(connection()).toEqual({ isConnected: true, remoteId: '222222', currentSessionId: 's1' });
    expect(modes).toEqual([]); // the connect form switches to "controller"

    disconnectFromRemote();
    expect(sentAfterRegister(ws).slice(-1)[0]).toEqual({ type: 'disconnect', sessionId: 's1', from: ME });
    expect(connection()).toEqual({ isConnected: false, remoteId: '222222', currentSessionId: 's1' });
    const sent = ws.sent.length;
    disconnectFromRemote(); // no session: nothing is sent
    expect(ws.sent.length).toBe(sent);
  });

  it('disconnectFromRemote without a client does nothing', () => {
    expect(() => disconnectFromRemote()).not.toThrow();
  });
});

describe('connection requests', () => {
  it('accept takes the session, fills the store and switches to host', async () => {
    const ws = await started();
    request(ws, '222222', 's1');
    expect(log).toHaveBeenCalledWith('[Peer] Incoming connection from 222222');
    expect(connection().isConnected).toBe(false);
    useIncomingRequest.getState().accept();
    expect(useIncomingRequest.getState().request).toBeNull();
    expect(getActiveSessionId()).toBe('s1');
    expect(connection()).toEqual({ isConnected: true, remoteId: '222222', currentSessionId: 's1' });
    expect(modes).toEqual(['host']);
    expect(sentAfterRegister(ws)).toEqual([]);
  });

  it('decline takes nothing over and ends the offered session at the server', async () => {
    const ws = await started();
    request(ws, '222222', 's1');
    useIncomingRequest.getState().decline();
    expect(useIncomingRequest.getState().request).toBeNull();
    expect(getActiveSessionId()).toBeNull();
    expect(connection()).toEqual({ isConnected: false, remoteId: null, currentSessionId: null });
    expect(modes).toEqual([]);
    expect(sentAfterRegister(ws)).toEqual([{ type: 'disconnect', sessionId: 's1', from: ME }]);
  });

  it('a further request while asking is declined at once; the first stays asked', async () => {
    const ws = await started();
    request(ws, '222222', 's1');
    request(ws, '333333', 's2');
    expect(useIncomingRequest.getState().request).toEqual({ from: '222222', sessionId: 's1' });
    expect(sentAfterRegister(ws)).toEqual([{ type: 'disconnect', sessionId: 's2', from: ME }]);
  });

  it('an accepted request while in a session replaces it without ending it', async () => {
    const ws = await started();
    request(ws, '222222', 's1');
    useIncomingRequest.getState().accept();
    request(ws, '333333', 's2');
    useIncomingRequest.getState().accept();
    expect(getActiveSessionId()).toBe('s2');
    expect(connection()).toEqual({ isConnected: true, remoteId: '333333', currentSessionId: 's2' });
    expect(sentAfterRegister(ws)).toEqual([]);
    expect(modes).toEqual(['host', 'host']);
  });

  it('a request without text ids is not asked', async () => {
    const ws = await started();
    ws.receive({ type: 'connection-request', from: '222222' });
    ws.receive({ type: 'connection-request', from: { x: 1 }, sessionId: 's' });
    expect(useIncomingRequest.getState().request).toBeNull();
  });
});

describe('session-ended', () => {
  // state: the active session (via an accepted request) and a request being asked
  it.each<[string, string | null, string | null, string, boolean, boolean]>([
    // name, active, asked, ended id, session left, prompt closed
    ['the active session', 's1', null, 's1', true, false],
    ['another session while active', 's1', null, 's9', false, false],
    ['the asked session', null, 's2', 's2', false, true],
    ['the asked session while active', 's1', 's2', 's2', false, true],
    ['an unrelated session while asking', 's1', 's2', 's9', false, false],
    ['any session with none active', null, null, 's1', false, false],
  ])('for %s', async (_name, active, asked, ended, left, closed) => {
    const ws = await started();
    sessions(ws, active, asked);
    const sent = ws.sent.length;
    ws.receive({ type: 'session-ended', sessionId: ended });

    expect(log).toHaveBeenCalledWith('[Peer] Session ended');
    expect(getActiveSessionId()).toBe(left ? null : active);
    expect(connection().isConnected).toBe(active !== null && !left);
    if (active) expect(connection()).toMatchObject({ remoteId: '222222', currentSessionId: active });
    expect(useIncomingRequest.getState().request?.sessionId ?? null).toBe(closed ? null : asked);
    expect(ws.sent.length).toBe(sent); // an ended session is not ended again
  });

  it('data of a session that ended is ignored', async () => {
    const ws = await started();
    request(ws, '222222', 's1');
    useIncomingRequest.getState().accept();
    ws.receive({ type: 'session-ended', sessionId: 's1' });
    ws.receive({ type: 'relay', sessionId: 's1', payload: '{"type":"clipboard","content":"late"}' });
    expect(useClipboardStore.getState().remoteContent).toBe('');
  });
});

describe('a lost socket', () => {
  // state before the loss: the active session (via an accepted request) and a request being asked
  it.each<[string, string | null, string | null, 'drop' | 'refuse']>([
    ['ends the active session', 's1', null, 'drop'],
    ['closes the prompt without answering it', null, 's2', 'drop'],
    ['does both at once', 's1', 's2', 'drop'],
    ['with nothing going on changes nothing', null, null, 'drop'],
    ['ends the session also when the close comes with an error', 's1', 's2', 'refuse'],
  ])('%s', async (_name, active, asked, how) => {
    const ws = await started();
    sessions(ws, active, asked);
    const sent = ws.sent.length;
    ws[how]();

    expect(getActiveSessionId()).toBeNull();
    expect(connection().isConnected).toBe(false);
    if (active) expect(connection()).toMatchObject({ remoteId: '222222', currentSessionId: active });
    expect(useIncomingRequest.getState().request).toBeNull();
    expect(ws.sent.length).toBe(sent);
    expect(modes).toEqual(active ? ['host'] : []); // the mode stays

    // The reconnection registers and nothing of the old session or question comes back.
    await vi.advanceTimersByTimeAsync(1000);
    const next = net.latest();
    next.open();
    expect(next.messages().map((m) => m.type)).toEqual(['register']);
    next.receive({ type: 'relay', sessionId: 's1', payload: { type: 'clipboard', content: 'late' } });
    expect(useClipboardStore.getState().remoteContent).toBe('');
    useIncomingRequest.getState().accept();
    expect(getActiveSessionId()).toBeNull();
  });

  it('a session started after the reconnection works as any other', async () => {
    const ws = await started();
    request(ws, '222222', 's1');
    useIncomingRequest.getState().accept();
    ws.drop();
    await vi.advanceTimersByTimeAsync(1000);
    const next = net.latest();
    next.open();
    request(next, '444444', 's2');
    useIncomingRequest.getState().accept();
    expect(connection()).toEqual({ isConnected: true, remoteId: '444444', currentSessionId: 's2' });
    next.receive({ type: 'relay', sessionId: 's2', payload: { type: 'clipboard', content: 'fresh' } });
    expect(useClipboardStore.getState().remoteContent).toBe('fresh');
  });
});

describe('relayed data', () => {
  it.each<[string, string | null, string]>([
    ['no active session', null, 's1'],
    ['another session', 's1', 's2'],
  ])('with %s is ignored without a console line', async (_name, active, sessionId) => {
    const ws = await started();
    sessions(ws, active);
    log.mockClear();
    ws.receive({ type: 'relay', sessionId, payload: { type: 'message', text: 'hello' } });
    ws.receive({ type: 'relay', sessionId, payload: { type: 'clipboard', content: 'x' } });
    expect(log).not.toHaveBeenCalled();
    expect(useClipboardStore.getState().remoteContent).toBe('');
  });

  it('of the active session reaches handleDataMessage', async () => {
    const ws = await started();
    request(ws, '222222', 's1');
    useIncomingRequest.getState().accept();
    ws.receive({ type: 'relay', sessionId: 's1', payload: '{"type":"clipboard","content":"copied"}' });
    expect(useClipboardStore.getState().remoteContent).toBe('copied');
  });
});

describe('handleDataMessage', () => {
  const state = () => ({
    remoteContent: useClipboardStore.getState().remoteContent,
    files: useFileTransferStore.getState().files.map(({ name, size, direction, status, progress }) => ({
      name, size, direction, status, progress,
    })),
    logs: log.mock.calls,
  });
  const untouched = { remoteContent: 'before', files: [], logs: [] };

  beforeEach(() => useClipboardStore.getState().setRemoteContent('before'));

  it.each<[string, unknown, object]>([
    ['a clipboard text', { type: 'clipboard', content: 'new text' }, { ...untouched, remoteContent: 'new text' }],
    ['an empty clipboard text', { type: 'clipboard', content: '' }, untouched],
    ['a clipboard without content', { type: 'clipboard' }, untouched],
    ['a clipboard with a non-text content', { type: 'clipboard', content: 7 }, untouched],
    ['a file-start', { type: 'file-start', name: 'a.bin', size: 2048 },
      { ...untouched, files: [{ name: 'a.bin', size: 2048, direction: 'download', status: 'transferring', progress: 0 }] }],
    ['a file-start without name and size', { type: 'file-start' }, untouched],
    ['a file-start of 0 bytes', { type: 'file-start', name: 'empty', size: 0 },
      { ...untouched, files: [{ name: 'empty', size: 0, direction: 'download', status: 'transferring', progress: 0 }] }],
    ['a file-start of 2^53 - 1 bytes', { type: 'file-start', name: 'big', size: 2 ** 53 - 1 },
      { ...untouched, files: [{ name: 'big', size: 2 ** 53 - 1, direction: 'download', status: 'transferring', progress: 0 }] }],
    ...[-5, 0.5, 2 ** 53, 1e300, '2048', null, true].map(
      (size): [string, unknown, object] => [`a file-start of size ${String(size)}`, { type: 'file-start', name: 'a.bin', size }, untouched],
    ),
    ['a message', { type: 'message', text: 'hello' }, { ...untouched, logs: [['[Peer] Message:', 'hello']] }],
    ['an input', { type: 'input', x: 3 }, { ...untouched, logs: [['[Peer] Received input event:', { type: 'input', x: 3 }]] }],
    ['a video-frame', { type: 'video-frame', width: 1, height: 1, data: [] }, untouched],
    ['a screen-frame', { type: 'screen-frame' }, untouched],
    ['a file-chunk', { type: 'file-chunk', data: [1] }, untouched],
    ['a file-end', { type: 'file-end' }, untouched],
    ['an unknown type', { type: 'other', content: 'x' }, untouched],
    ['no type', { content: 'x' }, untouched],
    ['null', null, untouched],
    ['a number', 42, untouched],
    ['a text', 'clipboard', untouched],
    ['a list', [{ type: 'clipboard', content: 'x' }], untouched],
  ])('%s', (_name, message, after) => {
    handleDataMessage(message);
    expect(state()).toEqual(after);
  });
});

it('clearSession keeps the ids in the store', async () => {
  const ws = await started();
  request(ws, '222222', 's1');
  useIncomingRequest.getState().accept();
  clearSession();
  expect(getActiveSessionId()).toBeNull();
  expect(connection()).toEqual({ isConnected: false, remoteId: '222222', currentSessionId: 's1' });
});
