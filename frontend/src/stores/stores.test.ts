import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  fileEntryKey,
  makeFileId,
  MAX_FILE_ENTRIES,
  resetStoresForTests,
  useClipboardStore,
  useConnectionStore,
  useFileTransferStore,
  useStreamingStore,
} from '.';
import type { PeerClient } from '../peer/PeerClient';

beforeEach(() => {
  resetStoresForTests();
  vi.restoreAllMocks();
});

describe('ConnectionStore.setConnected', () => {
  type Call = [boolean, (string | null)?, (string | null)?];
  const before = { isConnected: true, remoteId: 'old', currentSessionId: 's-old' };
  it.each<[string, Call, object]>([
    ['false without ids keeps both ids', [false], { isConnected: false, remoteId: 'old', currentSessionId: 's-old' }],
    ['null ids keep both ids', [true, null, null], { isConnected: true, remoteId: 'old', currentSessionId: 's-old' }],
    ['new ids replace', [true, 'new', 's-new'], { isConnected: true, remoteId: 'new', currentSessionId: 's-new' }],
    ['an empty remote id replaces', [true, '', 's-new'], { isConnected: true, remoteId: '', currentSessionId: 's-new' }],
    ['an empty session id replaces', [false, undefined, ''], { isConnected: false, remoteId: 'old', currentSessionId: '' }],
  ])('%s', (_name, call, after) => {
    useConnectionStore.setState(before);
    useConnectionStore.getState().setConnected(...call);
    expect(useConnectionStore.getState()).toMatchObject(after);
  });

  it('starts with nothing set', () => {
    expect(useConnectionStore.getState()).toMatchObject({
      isConnected: false,
      remoteId: null,
      currentSessionId: null,
      connection: null,
    });
  });
});

describe('ConnectionStore.sendData', () => {
  function fakeClient() {
    const sendData = vi.fn(() => true);
    return { client: { sendData } as unknown as PeerClient, sendData };
  }

  it('sends on a stale session id after the session ended', () => {
    const { client, sendData } = fakeClient();
    useConnectionStore.getState().setConnection(client);
    useConnectionStore.getState().setConnected(true, 'peer', 'sess-1');
    useConnectionStore.getState().setConnected(false);
    expect(useConnectionStore.getState().sendData({ type: 'message', text: 'hi' })).toBe(true);
    expect(sendData).toHaveBeenCalledWith('sess-1', { type: 'message', text: 'hi' });
  });

  it.each([
    ['no client', false, 'sess-1'],
    ['no session id', true, null],
  ])('answers false with %s and sends nothing', (_name, withClient, sessionId) => {
    const { client, sendData } = fakeClient();
    if (withClient) useConnectionStore.getState().setConnection(client);
    useConnectionStore.setState({ currentSessionId: sessionId });
    expect(useConnectionStore.getState().sendData({})).toBe(false);
    expect(sendData).not.toHaveBeenCalled();
  });
});

describe('StreamingStore', () => {
  it('sets each flag alone', () => {
    const s = useStreamingStore.getState();
    expect(s).toMatchObject({ isStreaming: false, isControlEnabled: false });
    s.setControlEnabled(true);
    expect(useStreamingStore.getState()).toMatchObject({ isStreaming: false, isControlEnabled: true });
    s.setStreaming(true);
    s.setControlEnabled(false);
    expect(useStreamingStore.getState()).toMatchObject({ isStreaming: true, isControlEnabled: false });
  });
});

describe('FileTransferStore', () => {
  it.each([
    [0.123456789, (0.123456789).toString(36).slice(7)],
    [0.5, ''], // "0.i": nothing left after seven characters
    [0, ''],
  ])('id of random %d drops the first seven base-36 characters', (r, id) => {
    expect(makeFileId(() => r)).toBe(id);
  });

  it('adds entries in order, same name twice giving two entries', () => {
    const { addFile } = useFileTransferStore.getState();
    const a = addFile({ name: 'a.txt', size: 10, direction: 'upload' });
    const b = addFile({ name: 'a.txt', size: 10, direction: 'upload' });
    expect(a).not.toBe(b);
    expect(useFileTransferStore.getState().files).toEqual([
      { name: 'a.txt', size: 10, direction: 'upload', id: a, status: 'transferring', progress: 0 },
      { name: 'a.txt', size: 10, direction: 'upload', id: b, status: 'transferring', progress: 0 },
    ]);
    expect(Object.keys(useFileTransferStore.getState().files[0])).toEqual([
      'name', 'size', 'direction', 'id', 'status', 'progress',
    ]);
  });

  const seed = () =>
    useFileTransferStore.setState({
      files: [
        { name: 'x', size: 1, direction: 'upload', id: 'dup', status: 'transferring', progress: 30 },
        { name: 'y', size: 2, direction: 'download', id: 'other', status: 'transferring', progress: 5 },
        { name: 'z', size: 3, direction: 'upload', id: 'dup', status: 'transferring', progress: 40 },
      ],
    });
  const summary = () => useFileTransferStore.getState().files.map((f) => [f.name, f.status, f.progress]);

  it.each<[string, () => void, unknown[]]>([
    ['updateFileProgress changes every entry of the id', () => useFileTransferStore.getState().updateFileProgress('dup', 70),
      [['x', 'transferring', 70], ['y', 'transferring', 5], ['z', 'transferring', 70]]],
    ['completeFile sets completed at 100', () => useFileTransferStore.getState().completeFile('dup'),
      [['x', 'completed', 100], ['y', 'transferring', 5], ['z', 'completed', 100]]],
    ['failFile keeps the progress', () => useFileTransferStore.getState().failFile('dup'),
      [['x', 'error', 30], ['y', 'transferring', 5], ['z', 'error', 40]]],
    ['an unknown id changes nothing', () => useFileTransferStore.getState().completeFile('nope'),
      [['x', 'transferring', 30], ['y', 'transferring', 5], ['z', 'transferring', 40]]],
    ['clearCompleted without completed entries keeps the list', () => useFileTransferStore.getState().clearCompleted(),
      [['x', 'transferring', 30], ['y', 'transferring', 5], ['z', 'transferring', 40]]],
  ])('%s', (_name, act, after) => {
    seed();
    act();
    expect(summary()).toEqual(after);
  });

  it('clearCompleted removes completed entries and keeps the order of the rest', () => {
    seed();
    const s = useFileTransferStore.getState();
    s.completeFile('other');
    s.failFile('dup');
    s.clearCompleted();
    expect(summary()).toEqual([['x', 'error', 30], ['z', 'error', 40]]);
  });
});

describe('FileTransferStore bound', () => {
  const add = (name: string) =>
    useFileTransferStore.getState().addFile({ name, size: 1, direction: 'download' });
  const names = () => useFileTransferStore.getState().files.map((f) => f.name);

  it.each<[string, (ids: string[]) => void, string[]]>([
    // Entries n0..n999 fill the list; then one more comes.
    ['all transferring: the oldest goes', () => {}, ['n0']],
    ['a completed one goes first', (ids) => useFileTransferStore.getState().completeFile(ids[500]), ['n500']],
    ['a failed one goes first', (ids) => useFileTransferStore.getState().failFile(ids[700]), ['n700']],
    ['of finished ones the oldest', (ids) => {
      useFileTransferStore.getState().failFile(ids[900]);
      useFileTransferStore.getState().completeFile(ids[300]);
    }, ['n300']],
  ])('past MAX_FILE_ENTRIES, %s', (_name, finish, gone) => {
    let n = 0;
    vi.spyOn(Math, 'random').mockImplementation(() => (n++ + 1) / 1e6 + 0.1); // distinct ids
    const ids = Array.from({ length: MAX_FILE_ENTRIES }, (_, i) => add(`n${i}`));
    finish(ids);
    add('new');
    const expected = [...Array.from({ length: MAX_FILE_ENTRIES }, (_, i) => `n${i}`), 'new'].filter((x) => !gone.includes(x));
    expect(names()).toEqual(expected);
    // Every further add keeps the list at the bound.
    for (let i = 0; i < 2500; i++) add(`more${i}`);
    expect(names()).toHaveLength(MAX_FILE_ENTRIES);
    expect(names()[MAX_FILE_ENTRIES - 1]).toBe('more2499');
  });

  it('an entry keeps its key through its updates; entries sharing an id have their own', () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.123456789);
    add('a');
    add('b');
    const [a, b] = useFileTransferStore.getState().files;
    expect(a.id).toBe(b.id);
    expect(fileEntryKey(a)).not.toBe(fileEntryKey(b));
    useFileTransferStore.getState().completeFile(a.id);
    const [a2, b2] = useFileTransferStore.getState().files;
    expect(a2).not.toBe(a);
    expect([fileEntryKey(a2), fileEntryKey(b2)]).toEqual([fileEntryKey(a), fileEntryKey(b)]);
  });
});

describe('ClipboardStore', () => {
  it('an empty text replaces, and toggleSync twice returns to false', () => {
    const s = useClipboardStore.getState();
    s.setLocalContent('local');
    s.setRemoteContent('remote');
    s.setRemoteContent('');
    expect(useClipboardStore.getState()).toMatchObject({ localContent: 'local', remoteContent: '' });
    s.toggleSync();
    expect(useClipboardStore.getState().syncEnabled).toBe(true);
    s.toggleSync();
    expect(useClipboardStore.getState().syncEnabled).toBe(false);
  });
});

it('resetStoresForTests restores every initial value', () => {
  useConnectionStore.getState().setConnected(true, 'r', 's');
  useStreamingStore.getState().setStreaming(true);
  useFileTransferStore.getState().addFile({ name: 'f', size: 1, direction: 'upload' });
  useClipboardStore.getState().toggleSync();
  resetStoresForTests();
  expect(useConnectionStore.getState().isConnected).toBe(false);
  expect(useConnectionStore.getState().remoteId).toBeNull();
  expect(useStreamingStore.getState().isStreaming).toBe(false);
  expect(useFileTransferStore.getState().files).toEqual([]);
  expect(useClipboardStore.getState().syncEnabled).toBe(false);
  // actions survive the reset
  useClipboardStore.getState().toggleSync();
  expect(useClipboardStore.getState().syncEnabled).toBe(true);
});
