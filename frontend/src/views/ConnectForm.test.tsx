import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { ConnectForm } from './ConnectForm';
import { installFakeBridge } from '../test/fakeBridge';
import { installFakeSockets, type FakeSocket } from '../test/fakeSocket';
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

/** The form mounted with the server reachable: the socket opened and registered. */
async function readyForm(deviceId = '111111') {
  installFakeBridge({ get_device_id: () => deviceId });
  const sockets = installFakeSockets();
  render(<ConnectForm />);
  await settle();
  const socket = sockets.latest();
  await act(async () => socket.open());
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

  it('a later loss of the socket does not change it', async () => {
    const socket = await readyForm();
    await act(async () => socket.drop());
    expect(screen.getByText('Server connected')).toBeTruthy();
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
