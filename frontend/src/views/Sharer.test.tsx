import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { COUNTERS_MS, Sharer } from './Sharer';
import { acceptAsHost, connectedPeer, relayedPayloads, resetPage, serverEndsSession } from '../test/peerHarness';
import { installShell } from '../test/shellDouble';
import { FakeSocket } from '../test/fakeSocket';
import { disconnectFromRemote } from '../peer/peerService';

let log: MockInstance<typeof console.log>;
let warn: MockInstance<typeof console.warn>;
let error: MockInstance<typeof console.error>;

beforeEach(() => {
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  resetPage();
  vi.restoreAllMocks();
});

const answered = () => null;
const captureAnswers = { start_screen_capture: answered, stop_screen_capture: answered };

const frame = (bytes: number, width = 1280, height = 720) => ({
  width,
  height,
  data: Array.from({ length: bytes }, (_, i) => i % 256),
  format: 'jpeg',
});

const lines = () => [...document.querySelectorAll('.sharer p')].map((p) => p.textContent);

async function flush() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

/** A Sharer on display 0, its page connected as `deviceId` and host of `sessionId` with `from`. */
async function sharing(
  handlers: Parameters<typeof installShell>[0] = captureAnswers,
  { deviceId, from = '482910', sessionId = 'S1' }: { deviceId?: string; from?: string; sessionId?: string } = {},
) {
  const shell = installShell(handlers);
  const peer = await connectedPeer(deviceId);
  acceptAsHost(peer.socket, from, sessionId);
  const view = render(<Sharer displayIndex={0} />);
  await flush();
  return { shell, ...peer, ...view };
}

describe('Sharer', () => {
  it('starts capture of its display and subscribes to frames, showing zero counters', async () => {
    const shell = installShell(captureAnswers);
    render(<Sharer displayIndex={0} />);
    await flush();
    expect(screen.getByRole('heading', { level: 3 }).textContent).toBe('SHARING ACTIVE');
    expect(lines()).toEqual(['Session: None', 'Frames Sent: 0', 'Last Frame: 0.0 KB']);
    expect(log).toHaveBeenCalledWith('[Sharer] Initializing for display 0');
    expect(shell.calls('start_screen_capture')).toEqual([{ displayIndex: 0 }]);
    expect(shell.listeners('screen-frame')).toHaveLength(1);
  });

  it('forwards a 51200-byte frame as one video-frame message with the bytes unchanged', async () => {
    const { shell, socket } = await sharing();

    const f = frame(51200);
    shell.emit('screen-frame', f);

    const relays = socket.messages().filter((m) => m.type === 'relay');
    expect(relays).toHaveLength(1);
    // Key order and the byte array as the back end sent it; format is not carried.
    expect(relays[0].payload).toBe(
      JSON.stringify({ type: 'video-frame', width: 1280, height: 720, data: f.data }),
    );
    expect(relays[0].sessionId).toBe('S1');
    expect(lines()).toEqual(['Session: S1', 'Frames Sent: 1', 'Last Frame: 50.0 KB']);
  });

  it('shows a burst of frames at once for the first, then the latest counts once per interval', async () => {
    const { shell, socket } = await sharing();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      for (let i = 1; i <= 10; i++) shell.emit('screen-frame', frame(1024 * i));
      expect(relayedPayloads(socket)).toHaveLength(10);
      expect(lines()).toEqual(['Session: S1', 'Frames Sent: 1', 'Last Frame: 1.0 KB']);
      act(() => vi.advanceTimersByTime(COUNTERS_MS - 1));
      expect(lines()).toEqual(['Session: S1', 'Frames Sent: 1', 'Last Frame: 1.0 KB']);
      act(() => vi.advanceTimersByTime(1));
      expect(lines()).toEqual(['Session: S1', 'Frames Sent: 10', 'Last Frame: 10.0 KB']);
      // A frame after a quiet interval shows at once again.
      act(() => vi.advanceTimersByTime(COUNTERS_MS));
      shell.emit('screen-frame', frame(512));
      expect(lines()).toEqual(['Session: S1', 'Frames Sent: 11', 'Last Frame: 0.5 KB']);
    } finally {
      vi.useRealTimers();
    }
  });

  // The shell delivers frames with the array as JSON text: what goes out is, character for
  // character, what today's path writes from a plain array.
  it.each([
    ['a 1080p-shaped frame', '482910', 'S1', frame(3000, 1920, 1080)],
    ['an empty frame', '482910', 'S1', frame(0, 0, 0)],
    ['ids that need escapes', 'a"\\b', 'S"\n\u2028é', frame(5, 1, 1)],
  ])('sends %s from the text exactly as from the array, without reading it', async (_, deviceId, sessionId, f) => {
    const { shell, socket } = await sharing(captureAnswers, { deviceId, from: '777777', sessionId });
    vi.spyOn(Math, 'random').mockReturnValue(0.99);
    log.mockClear();

    const delivered = shell.emitWithArrayText('screen-frame', f);
    expect(shell.bridge.arrayText(delivered, 'data')).toBeDefined(); // nobody parsed it
    shell.emit('screen-frame', f);

    const [fromText, fromArray] = socket.sent.filter((m) => m.startsWith('{"type":"relay"'));
    expect(fromText).toBe(fromArray);
    expect(JSON.parse(JSON.parse(fromText).payload)).toEqual({
      type: 'video-frame',
      width: f.width,
      height: f.height,
      data: f.data,
    });
    const kbText = (f.data.length / 1024).toFixed(1);
    await vi.waitFor(() =>
      expect(lines()).toEqual([`Session: ${sessionId}`, 'Frames Sent: 2', `Last Frame: ${kbText} KB`]),
    );
    const sampled = log.mock.calls.filter((c) => String(c[0]).startsWith('[Sharer] Frame'));
    expect(sampled).toEqual([
      [`[Sharer] Frame ${f.width}x${f.height}, ${f.data.length} bytes`],
      [`[Sharer] Frame ${f.width}x${f.height}, ${f.data.length} bytes`],
    ]);
  });

  it.each([
    ['no peer client', false],
    ['no session id', true],
  ])('with %s warns and neither sends nor counts', async (_, withClient) => {
    const shell = installShell(captureAnswers);
    const peer = withClient ? await connectedPeer() : null;
    render(<Sharer displayIndex={0} />);
    await flush();
    shell.emit('screen-frame', frame(10));
    expect(warn).toHaveBeenCalledWith('[Sharer] Cannot send: No PeerClient or SessionID');
    expect(lines()).toEqual(['Session: None', 'Frames Sent: 0', 'Last Frame: 0.0 KB']);
    if (peer) expect(relayedPayloads(peer.socket)).toEqual([]);
  });

  it.each<[string, (socket: FakeSocket) => void]>([
    ['the server ends it', (socket) => serverEndsSession(socket, 'S1')],
    ['the socket is lost', (socket) => act(() => socket.drop())],
    ['this side leaves it', () => act(() => disconnectFromRemote())],
  ])('after %s: frames are neither sent nor counted, capture goes on; a new session is sent to', async (_name, end) => {
    const { shell, socket, sockets } = await sharing();
    shell.emit('screen-frame', frame(1024));
    end(socket);
    shell.emit('screen-frame', frame(2048));
    shell.emit('screen-frame', frame(2048));
    expect(lines()).toEqual(['Session: S1', 'Frames Sent: 1', 'Last Frame: 1.0 KB']);
    expect(relayedPayloads(socket).map((r) => r.sessionId)).toEqual(['S1']);
    expect(shell.calls('stop_screen_capture')).toEqual([]);
    expect(log.mock.calls.filter((c) => String(c[0]).includes('no longer sent'))).toEqual([
      ['[Sharer] Session S1 ended; frames are no longer sent'],
    ]);

    // The next accepted request, on whatever socket is open by then, gets the frames.
    let live = socket;
    if (socket.readyState !== FakeSocket.OPEN) {
      await vi.waitFor(() => expect(sockets.sockets).toHaveLength(2), { timeout: 2000 });
      live = sockets.latest();
      act(() => live.open());
    }
    acceptAsHost(live, '555555', 'S2');
    await flush();
    await vi.waitFor(() => expect(shell.listeners('screen-frame')).toHaveLength(1));
    shell.emit('screen-frame', frame(3072));
    await vi.waitFor(() => expect(lines()).toEqual(['Session: S2', 'Frames Sent: 2', 'Last Frame: 3.0 KB']));
    expect(relayedPayloads(live).map((r) => r.sessionId).slice(-1)).toEqual(['S2']);
  });

  it.each([
    [0.99, true],
    [0.98, false],
    [0.5, false],
  ])('with random %d the sampled frame line is written: %s', async (random, written) => {
    const { shell } = await sharing();
    vi.spyOn(Math, 'random').mockReturnValue(random);
    log.mockClear();
    shell.emit('screen-frame', frame(300, 640, 480));
    const sampled = log.mock.calls.filter((c) => String(c[0]).startsWith('[Sharer]'));
    expect(sampled).toEqual(written ? [['[Sharer] Frame 640x480, 300 bytes']] : []);
  });

  it('on unmount stops the capture and the subscription; later frames are ignored', async () => {
    const shell = installShell(captureAnswers);
    const { unmount } = render(<Sharer displayIndex={0} />);
    await flush();
    unmount();
    await flush();
    expect(shell.calls('stop_screen_capture')).toEqual([{}]);
    expect(shell.listeners('screen-frame')).toEqual([]);
    expect(shell.calls('plugin:event|unlisten')).toHaveLength(1);
  });

  it('ends a subscription that answers only after the unmount', async () => {
    let answer!: (id: number) => void;
    const shell = installShell({
      ...captureAnswers,
      'plugin:event|listen': () => new Promise((resolve) => (answer = resolve)),
    });
    const { unmount } = render(<Sharer displayIndex={0} />);
    unmount();
    await act(async () => answer(7));
    await flush();
    expect(shell.calls('plugin:event|unlisten')).toEqual([{ event: 'screen-frame', eventId: 7 }]);
  });

  it.each(['start_screen_capture', 'stop_screen_capture'])(
    'a failing %s is a console error and the view goes on',
    async (cmd) => {
      const shell = installShell({ ...captureAnswers, [cmd]: () => Promise.reject('no display') });
      const { unmount } = render(<Sharer displayIndex={0} />);
      await flush();
      unmount();
      await flush();
      expect(error.mock.calls.map((c) => c[1])).toEqual(['no display']);
      expect(shell.commands()).toEqual(['start_screen_capture', 'stop_screen_capture']);
    },
  );
});

describe('Sharer restart on a new session', () => {
  // A back end that applies each capture command when it answers, and answers in whatever
  // order the test picks: the worst case for a stop and a start sent close together.
  function outOfOrderBackEnd() {
    const pending: { cmd: string; args: Record<string, unknown>; answer: () => void }[] = [];
    const captures: number[] = [];
    const apply = (cmd: string, args: Record<string, unknown>) => {
      if (cmd === 'start_screen_capture') {
        if (captures.length === 0) captures.push(args.displayIndex as number);
      } else captures.length = 0;
    };
    const command = (cmd: string) => (args: Record<string, unknown>) =>
      new Promise<null>((resolve) => {
        pending.push({
          cmd,
          args,
          answer: () => {
            apply(cmd, args);
            resolve(null);
          },
        });
      });
    return {
      handlers: { start_screen_capture: command('start_screen_capture'), stop_screen_capture: command('stop_screen_capture') },
      captures,
      // Answers starts before stops, newest first, until nothing is waiting: a stop that
      // overtakes its start would leave no capture running.
      async answerStopsLast() {
        for (let round = 0; round < 20 && pending.length > 0; round++) {
          const starts = pending.map((p, i) => (p.cmd === 'start_screen_capture' ? i : -1)).filter((i) => i >= 0);
          const next = starts.length > 0 ? starts[starts.length - 1] : pending.length - 1;
          pending.splice(next, 1)[0].answer();
          await flush();
        }
      },
    };
  }

  it('leaves exactly one capture of display 0 running, with frames going to the new session', async () => {
    const backEnd = outOfOrderBackEnd();
    const { shell, socket } = await sharing(backEnd.handlers);
    acceptAsHost(socket, '777777', 'S2');
    acceptAsHost(socket, '888888', 'S3');
    await backEnd.answerStopsLast();

    expect(backEnd.captures).toEqual([0]);
    expect(shell.commands()).toEqual([
      'start_screen_capture',
      'stop_screen_capture',
      'start_screen_capture',
      'stop_screen_capture',
      'start_screen_capture',
    ]);
    expect(shell.listeners('screen-frame')).toHaveLength(1);

    shell.emit('screen-frame', frame(100));
    expect(relayedPayloads(socket).map((r) => r.sessionId)).toEqual(['S3']);
    // The counters carry over the restart.
    expect(lines()).toEqual(['Session: S3', 'Frames Sent: 1', 'Last Frame: 0.1 KB']);
  });

  it('a failed stop does not hold back the next start', async () => {
    const { shell, socket, unmount } = await sharing({
      start_screen_capture: answered,
      stop_screen_capture: () => Promise.reject('x'),
    });
    acceptAsHost(socket, '777777', 'S2');
    await flush();
    expect(shell.commands()).toEqual(['start_screen_capture', 'stop_screen_capture', 'start_screen_capture']);
    unmount();
    await flush();
    expect(error.mock.calls.map((c) => c[0])).toEqual([
      '[Sharer] Failed to stop capture:',
      '[Sharer] Failed to stop capture:',
    ]);
  });
});
