import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { ConnectForm } from './ConnectForm';
import { installFakeBridge } from '../test/fakeBridge';
import { installFakeSockets, type FakeSocket, type FakeSockets } from '../test/fakeSocket';
import { resetPage } from '../test/peerHarness';
import { useConnectionStore } from '../stores';

let error: MockInstance<typeof console.error>;
let modes: unknown[];
const onMode = (e: Event) => modes.push((e as CustomEvent).detail);

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
  modes = [];
  window.addEventListener('mode-change', onMode);
});

afterEach(() => {
  window.removeEventListener('mode-change', onMode);
  resetPage();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const field = () => screen.getByPlaceholderText('Enter remote ID') as HTMLInputElement;
const button = () => screen.getByRole('button') as HTMLButtonElement;
const sentOfType = (socket: FakeSocket, type: string) => socket.messages().filter((m) => m.type === type);

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

/** The form mounted with the server reachable: the socket opened and the server registered it. */
async function readyForm(deviceId = '111111') {
  installFakeBridge({ get_device_id: () => deviceId });
  const sockets = installFakeSockets();
  render(<ConnectForm />);
  await settle();
  const socket = sockets.latest();
  await act(async () => socket.open());
  await act(async () => socket.receive({ type: 'registered', peerId: deviceId }));
  await settle();
  return socket;
}

function type(text: string) {
  fireEvent.change(field(), { target: { value: text } });
}

describe('server status', () => {
  const statusLine = (text: string) => screen.getByText(text).parentElement as HTMLElement;

  it.each([
    {
      name: 'while starting',
      start: async () => {
        installFakeBridge();
        render(<ConnectForm />);
      },
      text: 'Connecting...',
      dot: 'var(--warning)',
      colour: 'var(--text-secondary)',
      usable: false,
      errorLine: null,
    },
    {
      name: 'once the socket opened',
      start: async () => void (await readyForm()),
      text: 'Server connected',
      dot: 'var(--success)',
      colour: 'var(--success)',
      usable: true,
      errorLine: null,
    },
    {
      name: 'when get_device_id fails',
      start: async () => {
        installFakeBridge({ get_device_id: () => Promise.reject('no id') });
        render(<ConnectForm />);
        await settle();
      },
      text: 'Server disconnected',
      dot: 'var(--danger)',
      colour: 'var(--text-secondary)',
      usable: false,
      errorLine: 'Failed to connect to signaling server',
    },
    {
      name: 'when the first connection is refused',
      start: async () => {
        installFakeBridge({ get_device_id: () => '111111' });
        const sockets = installFakeSockets();
        render(<ConnectForm />);
        await settle();
        await act(async () => sockets.latest().refuse());
        await settle();
      },
      text: 'Server disconnected',
      dot: 'var(--danger)',
      colour: 'var(--text-secondary)',
      usable: false,
      errorLine: 'Failed to connect to signaling server',
    },
  ])('$name: "$text"', async ({ start, text, dot, colour, usable, errorLine }) => {
    await start();
    const line = statusLine(text);
    expect(line.style.color).toBe(colour);
    expect((line.firstElementChild as HTMLElement).style.background).toBe(dot);
    expect(field().disabled).toBe(!usable);
    expect(button().disabled).toBe(!usable);
    expect(button().textContent).toBe('Connect');
    if (errorLine) {
      expect(screen.getByText(errorLine)).toBeTruthy();
      expect(error.mock.calls.some((c) => c[0] === 'Failed to initialize P2P:')).toBe(true);
    }
  });


  // The line, the dot and the controls after each thing the link does, for the life of the page.
  type Step = [what: string, act: (sockets: FakeSockets) => void | Promise<void>, line: string, errorLine: string | null];
  const IN_USE = 'Failed to connect to signaling server: this device ID is in use by another connection';
  const open = (ss: FakeSockets) => ss.latest().open();
  const registered = (ss: FakeSockets) => ss.latest().receive({ type: 'registered', peerId: '111111' });
  const refused = (message: string) => (ss: FakeSockets) => ss.latest().receive({ type: 'error', message });
  const drop = (ss: FakeSockets) => ss.latest().drop();
  const wait = (ms: number) => () => vi.advanceTimersByTimeAsync(ms).then(() => {});
  it.each<{ name: string; steps: Step[] }>([
    {
      name: 'open, registered, lost, reconnected, lost for good',
      steps: [
        ['socket open, no answer yet', open, 'Connecting...', null],
        ['registered', registered, 'Server connected', null],
        ['socket lost', drop, 'Server disconnected', null],
        ['reconnected, not yet registered', async (ss) => (await wait(1000)(), open(ss)), 'Server disconnected', null],
        ['registered again', registered, 'Server connected', null],
        [
          'lost, and every reconnection refused',
          async (ss) => {
            drop(ss);
            for (const delay of [1000, 2000, 4000, 8000, 16000]) {
              await wait(delay)();
              ss.latest().refuse();
            }
            await wait(60000)();
          },
          'Server disconnected',
          null,
        ],
      ],
    },
    {
      name: 'first connection refused, a reconnection gets through',
      steps: [
        ['refused', (ss) => ss.latest().refuse(), 'Server disconnected', 'Failed to connect to signaling server'],
        ['reconnected', async (ss) => (await wait(1000)(), open(ss)), 'Server disconnected', 'Failed to connect to signaling server'],
        ['registered', registered, 'Server connected', null],
      ],
    },
    {
      name: 'registration refused: the device ID is held elsewhere',
      steps: [
        ['open', open, 'Connecting...', null],
        ['refused', refused('Peer id is registered by a live connection'), 'Server disconnected', IN_USE],
        ['a later error', refused('Not registered'), 'Server disconnected', IN_USE],
        ['lost', drop, 'Server disconnected', IN_USE],
        ['reconnected and registered', async (ss) => (await wait(1000)(), open(ss), registered(ss)), 'Server connected', null],
      ],
    },
    {
      name: 'registration refused for another reason, then lost and refused again',
      steps: [
        ['open', open, 'Connecting...', null],
        [
          'refused',
          refused('Too many requests; try again later'),
          'Server disconnected',
          'Failed to connect to signaling server: Too many requests; try again later',
        ],
        [
          'reconnected and refused again',
          async (ss) => (drop(ss), await wait(1000)(), open(ss), refused('Peer id is registered by a live connection')(ss)),
          'Server disconnected',
          IN_USE,
        ],
      ],
    },
  ])('follows the link: $name', async ({ steps }) => {
    vi.useFakeTimers();
    installFakeBridge({ get_device_id: () => '111111' });
    const sockets = installFakeSockets();
    render(<ConnectForm />);
    await settle();
    for (const [what, run, line, errorLine] of steps) {
      await act(async () => run(sockets));
      await settle();
      const connected = line === 'Server connected';
      const row = screen.getByText(line).parentElement as HTMLElement;
      const dot = { 'Server connected': 'var(--success)', 'Connecting...': 'var(--warning)' }[line] ?? 'var(--danger)';
      expect({ what, colour: row.style.color, dot: (row.firstElementChild as HTMLElement).style.background }).toEqual({
        what,
        colour: connected ? 'var(--success)' : 'var(--text-secondary)',
        dot,
      });
      expect({ what, field: field().disabled, button: button().disabled }).toEqual({
        what,
        field: !connected,
        button: !connected,
      });
      const shown = document.querySelector('.connect-form > div[style*="danger"]')?.textContent ?? null;
      expect({ what, shown }).toEqual({ what, shown: errorLine });
    }
  });

  it('a refused registration sends nothing more and keeps the reconnection schedule', async () => {
    vi.useFakeTimers();
    installFakeBridge({ get_device_id: () => '111111' });
    const sockets = installFakeSockets();
    render(<ConnectForm />);
    await settle();
    await act(async () => open(sockets));
    await act(async () => refused('Peer id is registered by a live connection')(sockets));
    await act(async () => vi.advanceTimersByTimeAsync(60000));
    expect(sockets.sockets).toHaveLength(1);
    expect(sockets.latest().messages().map((m) => m.type)).toEqual(['register']);
  });

  it('registers under the device ID', async () => {
    const socket = await readyForm('223522');
    expect(socket.messages()[0]).toMatchObject({ type: 'register', peerId: '223522' });
  });
});

describe('connect', () => {
  it.each([
    ['  482910  ', '482910'],
    ['abc', 'abc'],
    ['1234567890', '1234567890'],
  ])('Enter with "%s" connects to "%s" without a lookup, then empties the field', async (typed, sent) => {
    const socket = await readyForm();
    type(typed);
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(sentOfType(socket, 'connect')).toEqual([{ type: 'connect', from: '111111', to: sent }]);
    expect(sentOfType(socket, 'lookup')).toEqual([]);
    await act(async () => socket.receive({ type: 'connect-pending', peerId: sent, sessionId: 'S1' }));
    await settle();
    expect(field().value).toBe('');
    expect(modes).toEqual(['controller']);
    expect(useConnectionStore.getState()).toMatchObject({ isConnected: true, remoteId: sent, currentSessionId: 'S1' });
  });

  it('Enter sends no lookup when the field, disabled while busy, loses the focus', async () => {
    const socket = await readyForm();
    type('482910');
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(field().disabled).toBe(true);
    fireEvent.blur(field()); // what the web view does to a focused field that turns disabled
    expect(sentOfType(socket, 'lookup')).toEqual([]);
    expect(sentOfType(socket, 'connect')).toHaveLength(1);
    // After the connect the field looks up again on leaving it.
    await act(async () => socket.receive({ type: 'connect-failed', peerId: '482910', reason: 'Peer is offline' }));
    await settle();
    fireEvent.blur(field());
    expect(sentOfType(socket, 'lookup')).toEqual([{ type: 'lookup', peerId: '482910' }]);
  });

  it.each([
    ['over the request limit', 'Too many requests; try again later'],
    ['over the per-peer limit', 'Too many requests to this peer; try again later'],
  ])('refused %s: the reason shows at once, no time-out wait', async (_name, reason) => {
    vi.useFakeTimers();
    const socket = await readyForm();
    type('482910');
    fireEvent.keyDown(field(), { key: 'Enter' });
    await act(async () => socket.receive({ type: 'connect-failed', peerId: '482910', reason }));
    await settle();
    expect(screen.getByText(reason)).toBeTruthy();
    expect(button().textContent).toBe('Connect');
    expect(button().disabled).toBe(false);
  });

  it('the button connects too; blank input does nothing', async () => {
    const socket = await readyForm();
    type('   ');
    fireEvent.click(button());
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(sentOfType(socket, 'connect')).toEqual([]);
    type('482910');
    fireEvent.click(button());
    expect(sentOfType(socket, 'connect')).toHaveLength(1);
  });

  it('while pending disables field and button, which reads "Connecting..."', async () => {
    await readyForm();
    type('482910');
    fireEvent.click(button());
    expect(button().textContent).toBe('Connecting...');
    expect(button().disabled).toBe(true);
    expect(field().disabled).toBe(true);
  });

  it('refused: shows the server reason, keeps the ID and lets the user try again', async () => {
    const socket = await readyForm();
    type('482910');
    fireEvent.click(button());
    await act(async () => socket.receive({ type: 'connect-failed', peerId: '482910', reason: 'Peer is busy' }));
    await settle();
    expect(screen.getByText('Peer is busy')).toBeTruthy();
    expect(field().value).toBe('482910');
    expect(button().textContent).toBe('Connect');
    expect(button().disabled).toBe(false);
    expect(modes).toEqual([]);
    // A new attempt clears the line first.
    fireEvent.click(button());
    expect(screen.queryByText('Peer is busy')).toBeNull();
  });

  it('unanswered: "Connection request timed out" after 15 seconds', async () => {
    vi.useFakeTimers();
    const socket = await readyForm();
    type('482910');
    fireEvent.click(button());
    await act(async () => vi.advanceTimersByTimeAsync(14999));
    expect(button().textContent).toBe('Connecting...');
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText('Connection request timed out')).toBeTruthy();
    expect(button().textContent).toBe('Connect');
    expect(sentOfType(socket, 'connect')).toHaveLength(1);
  });

  it('in a session shows "Disconnect", which ends the session at the server', async () => {
    const socket = await readyForm();
    type('482910');
    fireEvent.keyDown(field(), { key: 'Enter' });
    await act(async () => socket.receive({ type: 'connect-pending', peerId: '482910', sessionId: 'S1' }));
    await settle();
    expect(field().disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    expect(sentOfType(socket, 'disconnect')).toEqual([{ type: 'disconnect', sessionId: 'S1', from: '111111' }]);
    expect(useConnectionStore.getState().isConnected).toBe(false);
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy();
  });
});

describe('lookup on leaving the field', () => {
  it.each([
    [{ found: true, online: true }, null],
    [{ found: true, online: false }, 'Peer is offline'],
    [{ found: false, online: false }, 'Peer not found'],
  ])('answer %o shows %s', async (answer, line) => {
    const socket = await readyForm();
    // An earlier error line, which the answer replaces.
    await act(async () => {
      type('482910');
      fireEvent.click(button());
      socket.receive({ type: 'connect-failed', peerId: '482910', reason: 'earlier' });
    });
    await settle();
    type('  482910 ');
    fireEvent.blur(field());
    expect(sentOfType(socket, 'lookup')).toEqual([{ type: 'lookup', peerId: '482910' }]);
    await act(async () => socket.receive({ type: 'lookup-result', peerId: '482910', ...answer }));
    await settle();
    expect(screen.queryByText('earlier')).toBeNull();
    if (line) expect(screen.getByText(line)).toBeTruthy();
    expect(button().disabled).toBe(false);
  });

  it('a lookup the server holds back and answers within 5 s never reads "Peer not found"', async () => {
    vi.useFakeTimers();
    const socket = await readyForm();
    type('482910');
    fireEvent.blur(field());
    for (let t = 0; t < 4900; t += 700) {
      await act(async () => vi.advanceTimersByTimeAsync(700));
      expect(screen.queryByText('Peer not found')).toBeNull();
    }
    await act(async () => socket.receive({ type: 'lookup-result', peerId: '482910', found: true, online: true }));
    await act(async () => vi.advanceTimersByTimeAsync(10000));
    expect(screen.queryByText('Peer not found')).toBeNull();
    expect(button().disabled).toBe(false);
  });

  it('a blank field sends no lookup', async () => {
    const socket = await readyForm();
    type('  ');
    fireEvent.blur(field());
    expect(sentOfType(socket, 'lookup')).toEqual([]);
  });

  it('an unanswered lookup shows "Peer not found" after 5 s, also during a connect, which then has the last word', async () => {
    vi.useFakeTimers();
    const socket = await readyForm();
    type('482910');
    fireEvent.blur(field());
    fireEvent.click(button());
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText('Peer not found')).toBeTruthy();
    expect(button().textContent).toBe('Connecting...');
    await act(async () => socket.receive({ type: 'connect-failed', peerId: '482910', reason: 'No such peer' }));
    await settle();
    expect(screen.queryByText('Peer not found')).toBeNull();
    expect(screen.getByText('No such peer')).toBeTruthy();
  });
});
