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

export const useFileTransferStore = create<FileTransferState>()((set) => {
  const update = (id: string, change: Partial<FileEntry>) =>
    set((s) => ({ files: s.files.map((f) => (f.id === id ? { ...f, ...change } : f)) }));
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
      set((s) => ({ files: [...s.files, entry] }));
      return id;
    },
    updateFileProgress: (id, progress) => update(id, { progress }),
    completeFile: (id) => update(id, { status: 'completed', progress: 100 }),
    failFile: (id) => update(id, { status: 'error' }),
    clearCompleted: () => set((s) => ({ files: s.files.filter((f) => f.status !== 'completed') })),
  };
});
