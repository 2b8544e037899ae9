import { create } from 'zustand';

export type FileDirection = 'upload' | 'download';
export type FileStatus = 'transferring' | 'completed' | 'error';

export interface FileInfo {
  name: string;
  size: number;
  direction: FileDirection;
}

export interface FileEntry extends FileInfo {
  id: string;
  status: FileStatus;
  progress: number;
}

export interface FileTransferState {
  files: FileEntry[];
  addFile(info: FileInfo): string;
  updateFileProgress(id: string, progress: number): void;
  completeFile(id: string): void;
  failFile(id: string): void;
  clearCompleted(): void;
}

/**
 * A random number in base 36 without its "0." and first five digits. Not checked
 * against the list: ids may repeat or be empty, and every action touches all
 * entries that share one.
 */
export function makeFileId(random: () => number = Math.random): string {
  return random().toString(36).substring(7);
}

/** The list holds at most this many entries; the oldest finished ones make room first. */
export const MAX_FILE_ENTRIES = 1000;

// A key per entry that outlives its updates, for lists drawn from the store: ids may repeat,
// and positions shift when the oldest entries go.
const entryKeys = new WeakMap<FileEntry, number>();
let nextEntryKey = 0;

export function fileEntryKey(entry: FileEntry): number {
  let key = entryKeys.get(entry);
  if (key === undefined) {
    key = nextEntryKey++;
    entryKeys.set(entry, key);
  }
  return key;
}

const finished = (f: FileEntry) => f.status === 'completed' || f.status === 'error';

/** A copy of the list with room for one more: at the bound, the oldest finished entry, or else the oldest, goes. */
function withRoom(files: FileEntry[]): FileEntry[] {
  if (files.length < MAX_FILE_ENTRIES) return files.slice();
  const drop = Math.max(0, files.findIndex(finished));
  const kept = drop === 0 ? files.slice(1) : files.slice(0, drop).concat(files.slice(drop + 1));
  // A list set to more than the bound from outside shrinks back to it.
  return kept.length < MAX_FILE_ENTRIES ? kept : kept.slice(kept.length - MAX_FILE_ENTRIES + 1);
}

export const useFileTransferStore = create<FileTransferState>()((set) => {
  const update = (id: string, change: Partial<FileEntry>) =>
    set((s) => ({
      files: s.files.map((f) => {
        if (f.id !== id) return f;
        const changed = { ...f, ...change };
        entryKeys.set(changed, fileEntryKey(f));
        return changed;
      }),
    }));
  return {
    files: [],
    addFile: (info) => {
      const id = makeFileId();
      const entry: FileEntry = {
        name: info.name,
        size: info.size,
        direction: info.direction,
        id,
        status: 'transferring',
        progress: 0,
      };
      // Copying at most the bound keeps each add to a fixed cost, however many come.
      set((s) => {
        const files = withRoom(s.files);
        files.push(entry);
        return { files };
      });
      return id;
    },
    updateFileProgress: (id, progress) => update(id, { progress }),
    completeFile: (id) => update(id, { status: 'completed', progress: 100 }),
    failFile: (id) => update(id, { status: 'error' }),
    clearCompleted: () => set((s) => ({ files: s.files.filter((f) => f.status !== 'completed') })),
  };
});
