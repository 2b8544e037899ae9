import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, createEvent, fireEvent, render, screen, within } from '@testing-library/react';
import { FileTransferPanel } from './FileTransferPanel';
import { installShell } from '../test/shellDouble';
import { connectedPeer, joinAsController, relay, resetPage, serverEndsSession } from '../test/peerHarness';
import { useFileTransferStore } from '../stores';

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
    expect(entries().map((e) => e.size)).toEqual(sizes);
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
    expect(entries()).toEqual([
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
    fireEvent.click(screen.getByRole('button', { name: 'Clear Completed' }));
    expect(entries().map((e) => e.name)).toEqual(['b']);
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
    expect(entries()).toEqual([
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
