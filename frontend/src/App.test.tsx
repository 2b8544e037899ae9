import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import App from './App';
import { installFakeBridge } from './test/fakeBridge';
import { installFakeSockets } from './test/fakeSocket';
import { installObjectUrls } from './test/objectUrls';
import { acceptAsHost, connectedPeer, joinAsController, relay, resetPage, serverEndsSession } from './test/peerHarness';
import { installShell } from './test/shellDouble';
import { reloadPage } from './page';
import { useIncomingRequest } from './peer/incomingRequest';

vi.mock('./page', () => ({ reloadPage: vi.fn() }));

const MONITORS = [
  { id: 1, x: 0, y: 0, width: 1920, height: 1080, is_primary: true, scale_factor: 1 },
  { id: 2, x: 1920, y: 0, width: 1280, height: 1024, is_primary: false, scale_factor: 1.5 },
];

let log: MockInstance<typeof console.log>;
let error: MockInstance<typeof console.error>;

beforeEach(() => {
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  // The connect form starts the peer client: it must never reach a real server.
  installFakeSockets();
});

afterEach(() => {
  resetPage();
  vi.restoreAllMocks();
  vi.mocked(reloadPage).mockClear();
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function switchMode(detail: unknown) {
  act(() => {
    window.dispatchEvent(new CustomEvent('mode-change', { detail }));
  });
}

const sidebar = () => document.querySelector('aside.sidebar') as HTMLElement;
const mainArea = () => document.querySelector('main.viewer-area') as HTMLElement;
const idPill = () => document.querySelector('.connection-id') as HTMLElement;

describe('header', () => {
  it('shows the product name, the ID caption and "Not connected"', () => {
    installFakeBridge();
    render(<App />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Murvex');
    expect(within(idPill()).getByText('Your ID').className).toBe('label');
    const status = screen.getByText('Not connected').closest('.status-indicator')!;
    expect(status.classList.contains('disconnected')).toBe(true);
    expect(status.querySelector('.dot')).not.toBeNull();
  });

  it('reads "------" until get_device_id answers, then the ID', async () => {
    const answer = deferred<string>();
    installFakeBridge({ get_device_id: () => answer.promise });
    render(<App />);
    expect(idPill().textContent).toBe('Your ID------');
    await act(async () => answer.resolve('223522'));
    expect(idPill().textContent).toBe('Your ID223522');
  });

  it.each([
    ['the command fails', () => Promise.reject('boom')],
    ['the bridge is missing', null],
    ['the answer is not text', () => ({ id: 5 })],
  ])('reads "000000" when %s', async (_, handler) => {
    if (handler) installFakeBridge({ get_device_id: handler });
    render(<App />);
    expect(await within(idPill()).findByText('000000')).toBeTruthy();
  });
});

describe('on mount', () => {
  it('asks for the device ID and the monitors without arguments; the connect form asks for its own ID', () => {
    const { bridge } = installFakeBridge();
    render(<App />);
    expect(bridge.invoke.mock.calls.map((c) => JSON.stringify(c)).sort()).toEqual([
      '["get_device_id",{}]',
      '["get_device_id",{}]',
      '["get_monitors",{}]',
    ]);
  });

  it('logs a failing get_monitors as an error and keeps the list empty', async () => {
    installFakeBridge({ get_device_id: () => '111111', get_monitors: () => Promise.reject('no display') });
    render(<App />);
    await vi.waitFor(() => expect(error).toHaveBeenCalled());
    expect(error.mock.calls[0]).toContain('no display');
    switchMode('host');
    expect(within(mainArea()).getByRole('combobox').children).toHaveLength(0);
  });
});

describe('idle mode', () => {
  it('shows the placeholder in the main area', () => {
    installFakeBridge();
    render(<App />);
    const placeholder = mainArea().querySelector('.viewer-placeholder')!;
    expect([...placeholder.children].map((c) => c.textContent)).toEqual([
      'Ready to connect',
      'Enter a Device ID on the left to control it.',
    ]);
    expect(document.querySelector('.main-content > aside.sidebar + main.viewer-area')).not.toBeNull();
  });
});

describe('mode-change', () => {
  it.each([
    {
      mode: 'host',
      sidebar: ['● SHARING LIVE', 'Remote user is viewing your screen', 'Stop Sharing'],
      main: [
        'Select Monitor to Share',
        'Display 1 (1920x1080)Display 2 (1280x1024)',
        'SHARING ACTIVESession: NoneFrames Sent: 0Last Frame: 0.0 KB',
      ],
    },
    {
      mode: 'controller',
      sidebar: ['Screen SharingFile TransferClipboard', 'Disconnect'],
      main: ['Waiting for stream...Connecting to video stream...'],
    },
    {
      mode: 'idle',
      sidebar: ['Connecting...Connect'],
      main: ['Ready to connectEnter a Device ID on the left to control it.'],
    },
    { mode: 'bogus', sidebar: [], main: [] },
  ])('to "$mode" logs the switch and shows that mode', async ({ mode, sidebar: side, main }) => {
    installFakeBridge({ get_device_id: () => '223522', get_monitors: () => MONITORS });
    render(<App />);
    await screen.findByText('223522');
    switchMode(mode);
    expect(log).toHaveBeenCalledWith('Switching mode to:', mode);
    expect([...sidebar().children].map((c) => c.textContent)).toEqual(side);
    expect([...mainArea().children].map((c) => c.textContent)).toEqual(main);
    // The header stays whatever the mode.
    expect(idPill().textContent).toBe('Your ID223522');
    expect(screen.getByText('Not connected')).toBeTruthy();
  });

  it('each event switches again, including back from host to controller', () => {
    installFakeBridge();
    render(<App />);
    switchMode('host');
    switchMode('controller');
    expect(screen.queryByText('● SHARING LIVE')).toBeNull();
    expect(screen.getByRole('button', { name: 'Disconnect' })).toBeTruthy();
    expect(log.mock.calls.filter((c) => c[0] === 'Switching mode to:')).toEqual([
      ['Switching mode to:', 'host'],
      ['Switching mode to:', 'controller'],
    ]);
  });

  it('is no longer handled after unmount', () => {
    installFakeBridge();
    const { unmount } = render(<App />);
    unmount();
    switchMode('host');
    expect(log.mock.calls.filter((c) => c[0] === 'Switching mode to:')).toEqual([]);
  });
});

describe('host mode', () => {
  it('lists the monitors in order with their index as value, bound to nothing', async () => {
    installFakeBridge({ get_monitors: () => MONITORS });
    render(<App />);
    switchMode('host');
    const select = within(mainArea()).getByRole('combobox') as HTMLSelectElement;
    await vi.waitFor(() => expect(select.options).toHaveLength(2));
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([
      ['0', 'Display 1 (1920x1080)'],
      ['1', 'Display 2 (1280x1024)'],
    ]);
    fireEvent.change(select, { target: { value: '1' } });
    expect(select.value).toBe('1');
    expect(error).not.toHaveBeenCalled();
  });

  it('"Stop Sharing" reloads the page', () => {
    installFakeBridge();
    render(<App />);
    switchMode('host');
    fireEvent.click(screen.getByRole('button', { name: 'Stop Sharing' }));
    expect(reloadPage).toHaveBeenCalledTimes(1);
  });
});

describe('controller mode', () => {
  const activeTabs = () =>
    [...document.querySelectorAll('.feature-tabs > .feature-tab.active')].map((t) => t.textContent);

  it('starts on "Screen Sharing"', () => {
    installFakeBridge();
    render(<App />);
    switchMode('controller');
    expect(document.querySelectorAll('.feature-tabs > button.feature-tab')).toHaveLength(3);
    expect(activeTabs()).toEqual(['Screen Sharing']);
  });

  it.each(['File Transfer', 'Clipboard', 'Screen Sharing'])('clicking "%s" makes it the one active tab', (label) => {
    installFakeBridge();
    render(<App />);
    switchMode('controller');
    fireEvent.click(screen.getByRole('button', { name: 'Clipboard' }));
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(activeTabs()).toEqual([label]);
  });

  it('"Disconnect" reloads the page', () => {
    installFakeBridge();
    render(<App />);
    switchMode('controller');
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    expect(reloadPage).toHaveBeenCalledTimes(1);
  });
});

describe('in a session', () => {
  const pill = () => document.querySelector('.status-indicator') as HTMLElement;

  it('idle to controller through the connect form: the pill names the peer, the field empties', async () => {
    installShell({ get_device_id: () => '222222', get_monitors: () => MONITORS });
    const sockets = installFakeSockets();
    render(<App />);
    await act(async () => {
      await Promise.resolve();
      await Promise.resolve();
    });
    const socket = sockets.latest();
    await act(async () => socket.open());
    await act(async () => socket.receive({ type: 'registered', peerId: '222222' }));
    const field = await screen.findByPlaceholderText('Enter remote ID');
    await vi.waitFor(() => expect((field as HTMLInputElement).disabled).toBe(false));
    fireEvent.change(field, { target: { value: ' 111111 ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(async () => socket.receive({ type: 'connect-pending', peerId: '111111', sessionId: 'S1' }));
    expect(await screen.findByRole('button', { name: 'Screen Sharing' })).toBeTruthy();
    expect(pill().className).toBe('status-indicator connected');
    expect(pill().textContent).toBe('Connected to 111111');
  });

  it('host: after the session ends the header reads "Not connected", the mode stays and no frame is sent', async () => {
    const shell = installShell({ get_device_id: () => '111111', start_screen_capture: () => null });
    const { socket } = await connectedPeer('111111');
    render(<App />);
    acceptAsHost(socket, '222222', 'S1');
    expect(pill().textContent).toBe('Connected to 222222');
    await vi.waitFor(() => expect(shell.listeners('screen-frame')).toHaveLength(1));
    shell.emit('screen-frame', { width: 2, height: 2, data: [1, 2, 3], format: 'jpeg' });
    serverEndsSession(socket, 'S1');
    expect(pill().textContent).toBe('Not connected');
    expect(screen.getByText('● SHARING LIVE')).toBeTruthy();
    shell.emit('screen-frame', { width: 2, height: 2, data: [1, 2, 3], format: 'jpeg' });
    expect(screen.getByText('Frames Sent: 1')).toBeTruthy();
    expect(shell.calls('stop_screen_capture')).toEqual([]);
  });

  it('host: choosing the second monitor leaves capture on display 0', async () => {
    const shell = installShell({ get_monitors: () => MONITORS, start_screen_capture: () => null });
    const { socket } = await connectedPeer('111111');
    render(<App />);
    acceptAsHost(socket, '222222', 'S1');
    const select = within(mainArea()).getByRole('combobox') as HTMLSelectElement;
    await vi.waitFor(() => expect(select.options).toHaveLength(2));
    fireEvent.change(select, { target: { value: '1' } });
    await act(async () => {});
    expect(shell.calls('start_screen_capture')).toEqual([{ displayIndex: 0 }]);
    expect(shell.calls('stop_screen_capture')).toEqual([]);
  });

  it('controller: each tab mounts its own view', async () => {
    installShell();
    const { socket } = await connectedPeer('222222');
    render(<App />);
    await joinAsController(socket, '111111', 'S1');
    switchMode('controller');
    const cases: [string, string][] = [
      ['File Transfer', 'Drag and drop files here to send'],
      ['Clipboard', 'Clipboard Sync'],
      ['Screen Sharing', 'Waiting for stream...'],
    ];
    for (const [tab, text] of cases) {
      fireEvent.click(screen.getByRole('button', { name: tab }));
      expect(within(mainArea()).getByText(text)).toBeTruthy();
      expect(mainArea().children).toHaveLength(1);
    }
  });

  it('controller: leaving the screen tab revokes the image; coming back waits for the next frame', async () => {
    const urls = installObjectUrls();
    try {
      installShell();
      const { socket } = await connectedPeer('222222');
      render(<App />);
      await joinAsController(socket, '111111', 'S1');
      switchMode('controller');
      relay(socket, 'S1', { type: 'video-frame', width: 4, height: 3, data: [255, 216, 255] });
      expect(await screen.findByRole('img', { name: 'Remote Screen' })).toBeTruthy();

      fireEvent.click(screen.getByRole('button', { name: 'File Transfer' }));
      expect(urls.revoked).toEqual([urls.made[0].url]);
      fireEvent.click(screen.getByRole('button', { name: 'Screen Sharing' }));
      expect(screen.getByText('Waiting for stream...')).toBeTruthy();
      expect(screen.getByText('Connecting to video stream...')).toBeTruthy();
      expect(screen.queryByRole('img', { name: 'Remote Screen' })).toBeNull();

      relay(socket, 'S1', { type: 'video-frame', width: 4, height: 3, data: [255, 216, 255] });
      expect(await screen.findByText('Live: 4x3 (0.0 KB)')).toBeTruthy();
    } finally {
      urls.restore();
    }
  });

  it.each(['idle', 'host', 'controller'])('the accept prompt shows over %s mode', (mode) => {
    installShell();
    render(<App />);
    switchMode(mode);
    act(() => useIncomingRequest.setState({ request: { from: '482910', sessionId: 'S7' } }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText(/482910/)).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: 'Accept' })).toBeTruthy();
  });
});
