import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, createEvent, fireEvent, render, screen, within } from '@testing-library/react';
import { FileTransferPanel } from './FileTransferPanel';
import { installShell } from '../test/shellDouble';
import { connectedPeer, joinAsController, relay, resetPage, serverEndsSession } from '../test/peerHarness';
import { MAX_FILE_ENTRIES, useConnectionStore, useFileTransferStore } from '../stores';
import { formatSize } from './formatSize';

// Every drawing of an entry writes its size: the count of calls is the count of drawings.
vi.mock('./formatSize', async (original) => {
  const real = await original<typeof import('./formatSize')>();
  return { formatSize: vi.fn(real.formatSize) };
});
const drawings = vi.mocked(formatSize);

let error: MockInstance<typeof console.error>;

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  resetPage();
  vi.restoreAllMocks();
});

const SIZES: Record<string, number> = { '/home/u/a.txt': 1536, '/home/u/b.bin': 10, '/home/u/c.png': 0 };
const fileInfo = ({ path }: Record<string, unknown>) => {
  const p = path as string;
  return { name: p.split('/').pop(), size: SIZES[p] };
};

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function connectedPanel(handlers: Parameters<typeof installShell>[0] = {}) {
  const shell = installShell({ get_file_info: fileInfo, send_file: () => null, ...handlers });
  const peer = await connectedPeer('222222');
  await joinAsController(peer.socket, '111111', 'S1');
  render(<FileTransferPanel />);
  return { shell, ...peer };
}

const entries = () =>
  [...document.querySelectorAll('.file-list > .file-item')].map((item) => ({
    name: item.querySelector('.name')!.textContent,
    size: item.querySelector('.size')!.textContent,
  }));

/** The list is drawn a moment after a change that follows another closely. */
async function listShows(expected: unknown[], read: () => unknown[] = entries) {
  // React draws what act() held back when each act() ends, so the wait is a row of them.
  await vi.waitFor(async () => {
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(read()).toEqual(expected);
  });
}

describe('FileTransferPanel', () => {
  it('shows its placeholder without a session', () => {
    installShell();
    render(<FileTransferPanel />);
    expect(screen.getByText('Connect to a remote device to transfer files')).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('in a session shows heading, button, drop zone and the empty line', async () => {
    await connectedPanel();
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('File Transfer');
    expect(screen.getByRole('button', { name: 'Send Files' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Clear Completed' })).toBeNull();
    expect(screen.getByText('Drag and drop files here to send')).toBeTruthy();
    expect(screen.getByText('No files in transfer queue')).toBeTruthy();
  });

  it.each([
    ['several paths', ['/home/u/a.txt', '/home/u/c.png'], ['1.5 KB • 0%', '0 B • 0%']],
    ['a single path', '/home/u/a.txt', ['1.5 KB • 0%']],
  ])('the dialog with %s lists and sends each in order', async (_, answer, sizes) => {
    const { shell } = await connectedPanel({ 'plugin:dialog|open': () => answer });
    fireEvent.click(screen.getByRole('button', { name: 'Send Files' }));
    await settle();
    expect(shell.calls('plugin:dialog|open')).toEqual([{ options: { multiple: true, directory: false } }]);
    await listShows(sizes, () => entries().map((e) => e.size));
    const files = useFileTransferStore.getState().files;
    const paths = Array.isArray(answer) ? answer : [answer];
    expect(shell.calls('send_file')).toEqual(files.map((f, i) => ({ fileId: f.id, path: paths[i] })));
    expect(files.every((f) => f.direction === 'upload')).toBe(true);
    expect(screen.getAllByRole('img', { name: 'Upload' })).toHaveLength(paths.length);
  });

  it('three files where the second cannot be read: only the first is listed and sent', async () => {
    const { shell } = await connectedPanel({
      'plugin:dialog|open': () => ['/home/u/a.txt', '/gone', '/home/u/b.bin'],
      get_file_info: (args) => (args.path === '/gone' ? Promise.reject('File not found: /gone') : fileInfo(args)),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Send Files' }));
    await settle();
    expect(entries()).toEqual([{ name: 'a.txt', size: '1.5 KB • 0%' }]);
    expect(shell.calls('get_file_info')).toEqual([{ path: '/home/u/a.txt' }, { path: '/gone' }]);
    expect(shell.calls('send_file')).toEqual([{ fileId: useFileTransferStore.getState().files[0].id, path: '/home/u/a.txt' }]);
    expect(error.mock.calls).toEqual([['File selection error:', 'File not found: /gone']]);
  });

  it.each([
    ['cancelled', () => null, 0],
    ['failing', () => Promise.reject('no dialog'), 1],
  ])('a %s dialog lists nothing', async (_, dialog, errors) => {
    const { shell } = await connectedPanel({ 'plugin:dialog|open': dialog });
    fireEvent.click(screen.getByRole('button', { name: 'Send Files' }));
    await settle();
    expect(screen.getByText('No files in transfer queue')).toBeTruthy();
    expect(shell.calls('get_file_info')).toEqual([]);
    expect(error).toHaveBeenCalledTimes(errors);
  });

  it('a failing send_file is a console error; the entry stays as it is', async () => {
    await connectedPanel({
      'plugin:dialog|open': () => ['/home/u/b.bin'],
      send_file: () => Promise.reject('peer gone'),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Send Files' }));
    await settle();
    expect(entries()).toEqual([{ name: 'b.bin', size: '10 B • 0%' }]);
    expect(error.mock.calls[0][1]).toBe('peer gone');
  });

  it('an entry shows its state; only transferring ones have a progress bar', async () => {
    await connectedPanel();
    const store = useFileTransferStore.getState();
    let ids: string[] = [];
    act(() => {
      ids = [
        store.addFile({ name: 'empty.txt', size: 0, direction: 'upload' }),
        store.addFile({ name: 'half.iso', size: 1234567, direction: 'download' }),
        store.addFile({ name: 'done.txt', size: 1024, direction: 'upload' }),
        store.addFile({ name: 'bad.txt', size: 1048575, direction: 'upload' }),
      ];
    });
    act(() => {
      useFileTransferStore.getState().updateFileProgress(ids[1], 42);
      useFileTransferStore.getState().completeFile(ids[2]);
      useFileTransferStore.getState().failFile(ids[3]);
    });
    await listShows([
      { name: 'empty.txt', size: '0 B • 0%' },
      { name: 'half.iso', size: '1.18 MB • 42%' },
      { name: 'done.txt', size: '1 KB • Complete' },
      { name: 'bad.txt', size: '1024 KB • Failed' },
    ]);
    const bars = screen.getAllByRole('progressbar');
    expect(bars.map((b) => (b.firstElementChild as HTMLElement).style.width)).toEqual(['0%', '42%']);
    const items = document.querySelectorAll('.file-item');
    expect(within(items[1] as HTMLElement).getByRole('img', { name: 'Download' })).toBeTruthy();
  });

  it('"Clear Completed" shows only while something is completed and removes those', async () => {
    await connectedPanel();
    let ids: string[] = [];
    act(() => {
      ids = [
        useFileTransferStore.getState().addFile({ name: 'a', size: 1, direction: 'upload' }),
        useFileTransferStore.getState().addFile({ name: 'b', size: 2, direction: 'upload' }),
      ];
    });
    expect(screen.queryByRole('button', { name: 'Clear Completed' })).toBeNull();
    act(() => useFileTransferStore.getState().completeFile(ids[0]));
    fireEvent.click(await screen.findByRole('button', { name: 'Clear Completed' }));
    await listShows(['b'], () => entries().map((e) => e.name));
    expect(screen.queryByRole('button', { name: 'Clear Completed' })).toBeNull();
  });

  it('lists a download announced by the peer', async () => {
    const { socket } = await connectedPanel();
    relay(socket, 'S1', { type: 'file-start', name: 'report.pdf', size: 2048 });
    expect(entries()).toEqual([{ name: 'report.pdf', size: '2 KB • 0%' }]);
  });

  it('drops: entries for every file, sent only when the file knows its path', async () => {
    const { shell } = await connectedPanel();
    const panel = document.querySelector('.file-transfer-panel')!;
    const plain = new File(['abc'], 'notes.txt');
    const withPath = Object.assign(new File(['x'.repeat(2048)], 'pic.png'), { path: '/home/u/pic.png' });

    const over = createEvent.dragOver(panel);
    fireEvent(panel, over);
    expect(over.defaultPrevented).toBe(true);

    const drop = createEvent.drop(panel, { dataTransfer: { files: [plain, withPath] } });
    const outside = vi.fn();
    document.body.addEventListener('drop', outside);
    fireEvent(panel, drop);
    document.body.removeEventListener('drop', outside);

    expect(drop.defaultPrevented).toBe(true);
    expect(outside).not.toHaveBeenCalled();
    await listShows([
      { name: 'notes.txt', size: '3 B • 0%' },
      { name: 'pic.png', size: '2 KB • 0%' },
    ]);
    const files = useFileTransferStore.getState().files;
    expect(shell.calls('send_file')).toEqual([{ fileId: files[1].id, path: '/home/u/pic.png' }]);
  });

  it('turns to its placeholder when the session ends; the entries stay in the store', async () => {
    const { socket } = await connectedPanel();
    act(() => void useFileTransferStore.getState().addFile({ name: 'a', size: 1, direction: 'upload' }));
    serverEndsSession(socket, 'S1');
    expect(screen.getByText('Connect to a remote device to transfer files')).toBeTruthy();
    expect(useFileTransferStore.getState().files).toHaveLength(1);
  });
});

describe('FileTransferPanel under many entries', () => {
  it('a new entry is drawn alone; the listed ones are not drawn again', async () => {
    await connectedPanel();
    act(() => {
      for (let i = 0; i < 50; i++) useFileTransferStore.getState().addFile({ name: `f${i}`, size: i, direction: 'upload' });
    });
    await listShows(Array.from({ length: 50 }, (_, i) => `f${i}`), () => entries().map((e) => e.name));
    drawings.mockClear();
    act(() => void useFileTransferStore.getState().addFile({ name: 'last', size: 1, direction: 'upload' }));
    await listShows([...Array.from({ length: 50 }, (_, i) => `f${i}`), 'last'], () => entries().map((e) => e.name));
    expect(drawings).toHaveBeenCalledTimes(1);
  });

  it('10,001 announced files: the newest are listed, drawn a few times, and the session end still comes through', async () => {
    const { socket } = await connectedPanel();
    drawings.mockClear();
    const COUNT = 10_001;
    for (let i = 0; i < COUNT; i++) relay(socket, 'S1', { type: 'file-start', name: `f${i}`, size: i });
    const newest = Array.from({ length: MAX_FILE_ENTRIES }, (_, i) => `f${COUNT - MAX_FILE_ENTRIES + i}`);
    await listShows(newest, () => entries().map((e) => e.name));
    expect(useFileTransferStore.getState().files).toHaveLength(MAX_FILE_ENTRIES);
    // Old code drew every listed entry again per message: tens of millions of drawings.
    expect(drawings.mock.calls.length).toBeLessThan(3 * MAX_FILE_ENTRIES);
    serverEndsSession(socket, 'S1');
    expect(useConnectionStore.getState().isConnected).toBe(false);
    expect(screen.getByText('Connect to a remote device to transfer files')).toBeTruthy();
  });
});
