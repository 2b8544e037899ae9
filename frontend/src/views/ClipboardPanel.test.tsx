import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { ClipboardPanel } from './ClipboardPanel';
import { installShell } from '../test/shellDouble';
import { connectedPeer, joinAsController, relay, resetPage, serverEndsSession } from '../test/peerHarness';
import { useClipboardStore } from '../stores';

let error: MockInstance<typeof console.error>;

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  resetPage();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

/** A system clipboard that the test can change, and the panel in a session. */
async function connectedPanel(handlers: Parameters<typeof installShell>[0] = {}) {
  const clipboard = { text: '' as string | null };
  const shell = installShell({
    read_clipboard: () => (clipboard.text === null ? Promise.reject('Clipboard access failed') : clipboard.text),
    write_to_clipboard: ({ content }) => void (clipboard.text = content as string),
    send_clipboard: () => null,
    ...handlers,
  });
  const peer = await connectedPeer('222222');
  await joinAsController(peer.socket, '111111', 'S1');
  const view = render(<ClipboardPanel />);
  return { shell, clipboard, ...peer, ...view };
}

const box = (name: string) => screen.getByRole('textbox', { name }).textContent;
const local = () => box('Local Clipboard');
const remote = () => box('Remote Clipboard');
const checkbox = () => screen.getByRole('checkbox', { name: 'Auto-sync' }) as HTMLInputElement;

describe('ClipboardPanel', () => {
  it('shows its placeholder without a session', () => {
    installShell();
    render(<ClipboardPanel />);
    expect(screen.getByText('Connect to a remote device to share clipboard')).toBeTruthy();
  });

  it('shows both boxes "(empty)" at first, auto-sync off', async () => {
    await connectedPanel();
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Clipboard Sync');
    expect([local(), remote()]).toEqual(['(empty)', '(empty)']);
    expect(checkbox().checked).toBe(false);
  });

  it('shows a text the peer relayed on the right', async () => {
    const { socket } = await connectedPanel();
    relay(socket, 'S1', { type: 'clipboard', content: 'from afar' });
    expect(remote()).toBe('from afar');
  });

  it('"Send to Remote" reads the clipboard, shows it on the left and sends it', async () => {
    const { shell, clipboard } = await connectedPanel();
    clipboard.text = 'hello';
    fireEvent.click(screen.getByRole('button', { name: 'Send to Remote' }));
    await settle();
    expect(local()).toBe('hello');
    expect(shell.calls('send_clipboard')).toEqual([{ content: 'hello' }]);
  });

  it.each([
    ['the read', { read_clipboard: () => Promise.reject('no text') }, 0],
    ['the send', { send_clipboard: () => Promise.reject('peer gone') }, 1],
  ])('"Send to Remote" when %s fails writes one error', async (_, handlers, sends) => {
    const { shell } = await connectedPanel(handlers);
    fireEvent.click(screen.getByRole('button', { name: 'Send to Remote' }));
    await settle();
    expect(error.mock.calls.map((c) => c[0])).toEqual(['Failed to send clipboard:']);
    expect(shell.calls('send_clipboard')).toHaveLength(sends);
  });

  it('"Copy to Local" of "(empty)" writes an empty text and the left box turns "(empty)"', async () => {
    const { shell } = await connectedPanel();
    act(() => useClipboardStore.getState().setLocalContent('old'));
    fireEvent.click(screen.getByRole('button', { name: 'Copy to Local' }));
    await settle();
    expect(shell.calls('write_to_clipboard')).toEqual([{ content: '' }]);
    expect(local()).toBe('(empty)');
  });

  it('"Copy to Local" that fails keeps the left box', async () => {
    await connectedPanel({ write_to_clipboard: () => Promise.reject('denied') });
    act(() => {
      useClipboardStore.getState().setLocalContent('mine');
      useClipboardStore.getState().setRemoteContent('theirs');
    });
    fireEvent.click(screen.getByRole('button', { name: 'Copy to Local' }));
    await settle();
    expect(local()).toBe('mine');
    expect(error.mock.calls).toEqual([['Failed to copy to clipboard:', 'denied']]);
  });

  it('keeps texts and check box over an unmount and a new mount', async () => {
    const { unmount } = await connectedPanel();
    act(() => {
      useClipboardStore.getState().setLocalContent('a');
      useClipboardStore.getState().setRemoteContent('b');
    });
    fireEvent.click(checkbox());
    unmount();
    render(<ClipboardPanel />);
    expect([local(), remote(), checkbox().checked]).toEqual(['a', 'b', true]);
  });
});

describe('Auto-sync', () => {
  beforeEach(() => vi.useFakeTimers());

  const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  it('reads every 500 ms and sends each change once', async () => {
    const { shell, clipboard } = await connectedPanel();
    fireEvent.click(checkbox());
    expect(useClipboardStore.getState().syncEnabled).toBe(true);

    await tick(499);
    expect(shell.calls('read_clipboard')).toHaveLength(0);
    await tick(1);
    expect(shell.calls('read_clipboard')).toHaveLength(1);
    await tick(1000);
    expect(shell.calls('send_clipboard')).toEqual([]);

    clipboard.text = 'copied';
    await tick(500);
    expect(local()).toBe('copied');
    await tick(2000);
    expect(shell.calls('send_clipboard')).toEqual([{ content: 'copied' }]);
    expect(shell.calls('read_clipboard')).toHaveLength(8);
  });

  // The timer starts again whenever localContent changes, so the next read is a full period
  // after the change, wherever in the period it came.
  it.each<[string, (clipboard: { text: string | null }) => void | Promise<void>]>([
    ['"Send to Remote"', (clipboard) => {
      clipboard.text = 'sent';
      fireEvent.click(screen.getByRole('button', { name: 'Send to Remote' }));
    }],
    ['"Copy to Local"', () => fireEvent.click(screen.getByRole('button', { name: 'Copy to Local' }))],
    ['a read that answers late', () => {}],
  ])('after a change of the local text by %s, the next read is 500 ms later', async (name, change) => {
    let slow: ((text: string) => void) | null = null;
    const late = name === 'a read that answers late';
    const { shell, clipboard, socket } = await connectedPanel(
      late ? { read_clipboard: () => new Promise<string>((r) => (slow = r)) } : {},
    );
    relay(socket, 'S1', { type: 'clipboard', content: 'from peer' });
    fireEvent.click(checkbox());
    await tick(500); // the first read
    const reads = () => shell.calls('read_clipboard').length;
    expect(reads()).toBe(1);
    await tick(200); // 700 ms: the change comes 200 ms into the period
    if (late) await act(async () => slow!('answered'));
    else await act(async () => change(clipboard));
    await settle();
    expect(local()).not.toBe('(empty)');
    const before = reads();
    await tick(499); // 1199 ms: a timer left running would have read at 1000 ms
    expect(reads()).toBe(before);
    await tick(1);
    expect(reads()).toBe(before + 1);
  });

  it('skips failed reads without a trace and goes on', async () => {
    const { shell, clipboard } = await connectedPanel();
    clipboard.text = null;
    fireEvent.click(checkbox());
    await tick(1500);
    clipboard.text = 'back';
    await tick(500);
    expect(error).not.toHaveBeenCalled();
    expect(shell.calls('send_clipboard')).toEqual([{ content: 'back' }]);
  });

  it.each([
    ['sync is switched off', () => fireEvent.click(checkbox()), false],
    ['the session ends', (s: Parameters<typeof serverEndsSession>[0]) => serverEndsSession(s, 'S1'), true],
  ])('stops when %s', async (_, stop, stillEnabled) => {
    const { shell, socket } = await connectedPanel();
    fireEvent.click(checkbox());
    await tick(500);
    stop(socket);
    const reads = shell.calls('read_clipboard').length;
    await tick(5000);
    expect(shell.calls('read_clipboard')).toHaveLength(reads);
    expect(useClipboardStore.getState().syncEnabled).toBe(stillEnabled);
  });

  it('ignores a read that answers after the panel went away', async () => {
    let answer!: (text: string) => void;
    const { shell, unmount } = await connectedPanel({ read_clipboard: () => new Promise((r) => (answer = r)) });
    fireEvent.click(checkbox());
    await tick(500);
    unmount();
    await act(async () => answer('late'));
    expect(useClipboardStore.getState().localContent).toBe('');
    expect(shell.calls('send_clipboard')).toEqual([]);
  });
});

describe('"clipboard-update"', () => {
  it.each([
    [false, []],
    [true, [{ content: 'pushed' }]],
  ])('sets the right box; with auto-sync %s writes %o to the clipboard', async (sync, writes) => {
    const { shell } = await connectedPanel();
    if (sync) fireEvent.click(checkbox());
    await settle();
    expect(shell.listeners('clipboard-update')).toHaveLength(1);
    shell.emit('clipboard-update', 'pushed');
    expect(remote()).toBe('pushed');
    expect(shell.calls('write_to_clipboard')).toEqual(writes);
  });

  it('is no longer heard after the session ends', async () => {
    const { shell, socket } = await connectedPanel();
    await settle();
    serverEndsSession(socket, 'S1');
    await settle();
    expect(shell.listeners('clipboard-update')).toEqual([]);
  });
});
