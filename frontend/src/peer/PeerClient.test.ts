import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PeerClient, type DataEvent } from './PeerClient';
import { installFakeSockets, type FakeSockets } from '../test/fakeSocket';

const URL = 'ws://127.0.0.1:9090';
let net: FakeSockets;
let log: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  net = installFakeSockets();
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** A client whose first connection is open. */
async function openClient(peerId = '123456') {
  const client = new PeerClient(URL, peerId);
  const connected = client.connect();
  net.latest().open();
  await connected;
  return client;
}

const lines = (spy: ReturnType<typeof vi.spyOn>) => spy.mock.calls.map((c: unknown[]) => c[0]);
const registerText = (peerId: string) =>
  `{"type":"register","peerId":"${peerId}","info":` +
  JSON.stringify({ userAgent: navigator.userAgent, platform: navigator.platform }) +
  '}';

describe('connection and reconnection', () => {
  it('a refused first connection fails, then five attempts at 1, 2, 4, 8 and 16 s, then silence', async () => {
    const client = new PeerClient(URL, '123456');
    expect(net.sockets).toHaveLength(0); // the constructor opens nothing
    const connected = client.connect();
    expect(net.latest().url).toBe(URL);
    net.latest().refuse();
    await expect(connected).rejects.toBeInstanceOf(Event);
    expect(lines(error)).toEqual(['[PeerClient] WebSocket error']);
    expect(lines(log)).toEqual([
      '[PeerClient] Disconnected from signaling server',
      '[PeerClient] Reconnecting in 1000ms...',
    ]);

    for (const delay of [1000, 2000, 4000, 8000, 16000]) {
      const before = net.sockets.length;
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(net.sockets).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(net.sockets).toHaveLength(before + 1);
      net.latest().refuse();
    }
    expect(client.reconnectAttempts).toBe(5);
    expect(lines(log).filter((l: string) => l.startsWith('[PeerClient] Reconnecting'))).toEqual([
      '[PeerClient] Reconnecting in 1000ms...',
      '[PeerClient] Reconnecting in 2000ms...',
      '[PeerClient] Reconnecting in 4000ms...',
      '[PeerClient] Reconnecting in 8000ms...',
      '[PeerClient] Reconnecting in 16000ms...',
    ]);
    expect(lines(error)).toHaveLength(6);

    const quiet = log.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10 * 60 * 1000);
    expect(net.sockets).toHaveLength(6);
    expect(log.mock.calls.length).toBe(quiet + 0);
  });

  it('a dropped open connection reconnects after 1 s, registers again and resets the count', async () => {
    const client = await openClient();
    const disconnected = vi.fn();
    client.on('disconnected', disconnected);
    const first = net.latest();
    expect(first.sent).toEqual([registerText('123456')]);

    first.drop();
    expect(disconnected).toHaveBeenCalledWith({});
    await vi.advanceTimersByTimeAsync(999);
    expect(net.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    net.latest().refuse(); // the first attempt fails; no caller hears of it
    await vi.advanceTimersByTimeAsync(2000);
    expect(net.sockets).toHaveLength(3);
    expect(client.reconnectAttempts).toBe(2);
    net.latest().open();
    expect(client.reconnectAttempts).toBe(0);
    expect(net.latest().sent).toEqual([registerText('123456')]);

    // the next loss starts the schedule from the beginning
    net.latest().drop();
    expect(lines(log).slice(-1)[0]).toBe('[PeerClient] Reconnecting in 1000ms...');
  });

  it('a socket that cannot be created fails connect without a schedule', async () => {
    vi.stubGlobal(
      'WebSocket',
      class {
        constructor() {
          throw new SyntaxError('bad url');
        }
      },
    );
    const client = new PeerClient('nonsense', '1');
    await expect(client.connect()).rejects.toThrow('bad url');
    await vi.advanceTimersByTimeAsync(60000);
    expect(lines(log)).toEqual([]);
  });

  it('disconnect emits "disconnected" and stops reconnecting', async () => {
    const client = await openClient();
    const disconnected = vi.fn();
    client.on('disconnected', disconnected);
    client.disconnect();
    expect(client.ws).toBeNull();
    expect(disconnected).toHaveBeenCalledExactlyOnceWith({});
    await vi.advanceTimersByTimeAsync(60000);
    expect(net.sockets).toHaveLength(1);
  });
});

describe('requests while the socket is closed', () => {
  async function closedClient() {
    const client = new PeerClient(URL, '123456');
    const connected = client.connect();
    net.latest().refuse();
    await connected.catch(() => {});
    return client;
  }

  it('lookup answers not found after 5 s', async () => {
    const client = await closedClient();
    const done = vi.fn();
    void client.lookup('654321').then(done);
    await vi.advanceTimersByTimeAsync(4999);
    expect(done).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toHaveBeenCalledWith({ peerId: '654321', found: false, online: false });
  });

  it('connectToPeer fails after 15 s with "Connection request timed out"', async () => {
    const client = await closedClient();
    const failed = vi.fn();
    client.connectToPeer('654321').catch(failed);
    await vi.advanceTimersByTimeAsync(14999);
    expect(failed).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(failed.mock.calls[0][0]).toEqual(new Error('Connection request timed out'));
  });

  it('sendData and sendDataText answer true and send nothing', async () => {
    const client = await closedClient();
    expect(client.sendData('s1', { type: 'message', text: 'x' })).toBe(true);
    expect(client.sendDataText('s1', '{"type":"message"}')).toBe(true);
    expect(net.sockets.every((s) => s.sent.length === 0)).toBe(true);
  });
});

describe('requests and answers', () => {
  it('writes compact JSON with the keys in order', async () => {
    const client = await openClient('111111');
    const ws = net.latest();
    void client.lookup('222222');
    void client.connectToPeer('222222').catch(() => {});
    client.sendData('s-1', { type: 'message', text: 'hi' });
    client.endSession('s-1');
    expect(ws.sent.slice(1)).toEqual([
      '{"type":"lookup","peerId":"222222"}',
      '{"type":"connect","from":"111111","to":"222222"}',
      '{"type":"relay","from":"111111","sessionId":"s-1","payload":"{\\"type\\":\\"message\\",\\"text\\":\\"hi\\"}"}',
      '{"type":"disconnect","sessionId":"s-1","from":"111111"}',
    ]);
  });

  it('one lookup-result completes every pending lookup of that id and no other', async () => {
    const client = await openClient();
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    void client.lookup('222222').then(a);
    void client.lookup('222222').then(b);
    void client.lookup('333333').then(other);
    const result = { type: 'lookup-result', peerId: '222222', found: true, online: true, extra: 1 };
    net.latest().receive(result);
    await vi.advanceTimersByTimeAsync(0);
    expect(a).toHaveBeenCalledWith(result);
    expect(b).toHaveBeenCalledWith(result);
    expect(other).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(5000);
    expect(other).toHaveBeenCalledWith({ peerId: '333333', found: false, online: false });
    expect(a).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['connect-pending answers the session id', { type: 'connect-pending', peerId: '222222', sessionId: 'abc' }, 'abc', null],
    ['connect-failed fails with its reason', { type: 'connect-failed', peerId: '222222', reason: 'Peer is offline' }, null, 'Peer is offline'],
    ['connect-failed without reason fails with an empty message', { type: 'connect-failed', peerId: '222222' }, null, ''],
  ])('%s', async (_name, answer, sessionId, message) => {
    const client = await openClient();
    const ok = vi.fn();
    const failed = vi.fn();
    client.connectToPeer('222222').then(ok, failed);
    // an answer about another peer completes nothing
    net.latest().receive({ ...answer, peerId: '999999' });
    await vi.advanceTimersByTimeAsync(0);
    expect(ok).not.toHaveBeenCalled();
    expect(failed).not.toHaveBeenCalled();
    net.latest().receive(answer);
    await vi.advanceTimersByTimeAsync(15000);
    if (sessionId !== null) {
      expect(ok).toHaveBeenCalledExactlyOnceWith(sessionId);
      expect(failed).not.toHaveBeenCalled();
    } else {
      expect(failed).toHaveBeenCalledExactlyOnceWith(new Error(message ?? ''));
      expect(ok).not.toHaveBeenCalled();
    }
    expect(client.listeners.get('connect-pending')?.size).toBe(0);
    expect(client.listeners.get('connect-failed')?.size).toBe(0);
  });
});

describe('events', () => {
  it('a throwing handler is reported by event name and the others still run', () => {
    const client = new PeerClient(URL, '1');
    const boom = new Error('boom');
    const after = vi.fn();
    client.on('registered', () => {
      throw boom;
    });
    client.on('registered', after);
    client.emit('registered', { type: 'registered' });
    expect(error).toHaveBeenCalledWith("[PeerClient] Error in handler for 'registered':", boom);
    expect(after).toHaveBeenCalledWith({ type: 'registered' });
  });

  it('a handler subscribed twice is called once; off of an absent handler does nothing', () => {
    const client = new PeerClient(URL, '1');
    const h = vi.fn();
    client.on('error', h);
    client.on('error', h);
    client.off('error', vi.fn());
    client.off('never-used', h);
    client.emit('error', { type: 'error' });
    expect(h).toHaveBeenCalledTimes(1);
  });

  it('handlers may unsubscribe themselves and others during delivery', () => {
    const client = new PeerClient(URL, '1');
    const calls: string[] = [];
    const second = () => calls.push('second');
    const first = () => {
      calls.push('first');
      client.off('data', first);
      client.off('data', second);
    };
    const third = () => calls.push('third');
    client.on('data', first);
    client.on('data', second);
    client.on('data', third);
    client.emit('data', { sessionId: 's', data: null });
    client.emit('data', { sessionId: 's', data: null });
    expect(calls).toEqual(['first', 'third', 'third']);
  });
});

describe('received messages', () => {
  it.each<[string, unknown, string | null]>([
    ['JSON null', 'null', '[PeerClient] Failed to parse message:'],
    ['text that is not JSON', '{"type":', '[PeerClient] Failed to parse message:'],
    ['a binary message', new ArrayBuffer(4), '[PeerClient] Failed to parse message:'],
    ['an unknown type', { type: 'surprise', peerId: 'x' }, null],
    ['a relay with a payload that does not parse', { type: 'relay', sessionId: 's', payload: '{oops' }, '[PeerClient] Failed to parse relay payload'],
  ])('%s is dropped', async (_name, message, line) => {
    const client = await openClient();
    const seen = vi.fn();
    for (const e of ['registered', 'lookup-result', 'connection-request', 'connect-pending', 'connect-failed', 'data', 'session-ended', 'error']) {
      client.on(e, seen);
    }
    net.latest().receive(message);
    expect(seen).not.toHaveBeenCalled();
    expect(lines(error)).toEqual(line === null ? [] : [line]);
  });

  it.each([
    ['registered', { type: 'registered', peerId: '1' }],
    ['lookup-result', { type: 'lookup-result', peerId: '2', found: false, online: false }],
    ['connect-pending', { type: 'connect-pending', peerId: '2', sessionId: 's' }],
    ['connect-failed', { type: 'connect-failed', peerId: '2', reason: 'no' }],
    ['session-ended', { type: 'session-ended', sessionId: 's' }],
    ['error', { type: 'error', message: 'nope' }],
    ['connection-request', { type: 'connection-request', from: '777777', sessionId: 's' }],
  ])('"%s" is emitted with the whole message', async (event, message) => {
    const client = await openClient();
    const h = vi.fn();
    client.on(event, h);
    net.latest().receive(message);
    expect(h).toHaveBeenCalledExactlyOnceWith(message);
  });

  it('logs an incoming connection request', async () => {
    await openClient();
    net.latest().receive({ type: 'connection-request', from: '777777', sessionId: 's' });
    expect(log).toHaveBeenCalledWith('[PeerClient] Incoming connection from 777777');
  });

  it.each<[string, unknown, unknown?]>([
    ['an object', { type: 'clipboard', content: 'x' }],
    // a frame written as text has its numbers read straight into bytes
    ['frame', { type: 'video-frame', width: 2, height: 1, data: [255, 216] },
      { type: 'video-frame', width: 2, height: 1, data: new Uint8Array([255, 216]) }],
    ['a number', 5],
    ['a list', [1, 2]],
    ['null', null],
  ])('a relayed %s arrives the same as text or as the value itself', async (_name, data, fromText = data) => {
    const client = await openClient();
    const got: DataEvent[] = [];
    client.on('data', (e) => got.push(e));
    net.latest().receive({ type: 'relay', sessionId: 's9', from: 'x', payload: JSON.stringify(data) });
    net.latest().receive({ type: 'relay', sessionId: 's9', from: 'x', payload: data });
    expect(got).toEqual([
      { sessionId: 's9', data: fromText },
      { sessionId: 's9', data },
    ]);
  });
});

describe('sendDataText', () => {
  // Whatever the ids and the message hold, the bytes are those sendData writes.
  it.each([
    ['a video frame', '111111', 'S1', { type: 'video-frame', width: 1920, height: 1080, data: [255, 216, 0] }],
    ['an empty array', '111111', 'S1', { type: 'video-frame', width: 0, height: 0, data: [] }],
    ['ids that need escapes', 'a"b\\c', 'S\n\t"\u0001\u2028', { type: 'message', text: 'x' }],
    ['text that needs escapes', '111111', 'é€😀', { type: 'message', text: '"\\/\b\f\n\r\t\u0000\u001f\u2029😀' }],
    ['a lone surrogate', '111111', 's', { type: 'message', text: '\ud800x' }],
  ])('with %s writes what sendData writes', async (_, peerId, sessionId, data) => {
    const client = await openClient(peerId);
    const ws = net.latest();
    const text = JSON.stringify(data);
    client.sendData(sessionId, data);
    client.sendDataText(sessionId, text);
    // Split between characters, the pieces give the same bytes.
    let cut = Math.floor(text.length / 2);
    if (/[\udc00-\udfff]/.test(text[cut])) cut += 1;
    client.sendDataText(sessionId, text.slice(0, cut), '', text.slice(cut));
    // As the host sends a frame: the array's text, which needs no escapes, as a piece of its own.
    const array = text.indexOf('[');
    const end = text.lastIndexOf(']') + 1;
    if (array >= 0) client.sendDataText(sessionId, text.slice(0, array), text.slice(array, end), text.slice(end));
    const [want, ...got] = ws.sent.slice(1);
    expect(got).toEqual(array >= 0 ? [want, want, want] : [want, want]);
  });
});
