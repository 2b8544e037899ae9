import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import App, { StatusPill } from './App';
import { installFakeBridge } from './test/fakeBridge';
import { reloadPage } from './page';

vi.mock('./page', () => ({ reloadPage: vi.fn() }));

const MONITORS = [
  { id: 1, x: 0, y: 0, width: 1920, height: 1080, is_primary: true, scale_factor: 1 },
  { id: 2, x: 1920, y: 0, width: 1280, height: 1024, is_primary: false, scale_factor: 1.5 },
];

let log: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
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

describe('StatusPill', () => {
  it.each([
    [true, '482910', 'connected', 'Connected to 482910'],
    [false, '482910', 'disconnected', 'Not connected'],
    [false, null, 'disconnected', 'Not connected'],
  ])('isConnected %s, remoteId %s: class %s, text "%s"', (isConnected, remoteId, cls, text) => {
    const { container } = render(<StatusPill isConnected={isConnected} remoteId={remoteId} />);
    const pill = container.firstElementChild!;
    expect(pill.className).toBe(`status-indicator ${cls}`);
    expect(pill.textContent).toBe(text);
  });
});

describe('on mount', () => {
  it('asks for the device ID and the monitors, once each, without arguments', () => {
    const { bridge } = installFakeBridge();
    render(<App />);
    expect(bridge.invoke.mock.calls).toEqual([
      ['get_device_id', {}],
      ['get_monitors', {}],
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
      main: ['Select Monitor to Share', 'Display 1 (1920x1080)Display 2 (1280x1024)'],
    },
    {
      mode: 'controller',
      sidebar: ['Screen SharingFile TransferClipboard', 'Disconnect'],
      main: [],
    },
    { mode: 'idle', sidebar: [], main: ['Ready to connectEnter a Device ID on the left to control it.'] },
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
    expect(log.mock.calls).toEqual([
      ['Switching mode to:', 'host'],
      ['Switching mode to:', 'controller'],
    ]);
  });

  it('is no longer handled after unmount', () => {
    installFakeBridge();
    const { unmount } = render(<App />);
    unmount();
    switchMode('host');
    expect(log).not.toHaveBeenCalled();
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
