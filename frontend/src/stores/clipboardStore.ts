import { create } from 'zustand';

export interface ClipboardState {
  localContent: string;
  remoteContent: string;
  syncEnabled: boolean;
  setLocalContent(text: string): void;
  setRemoteContent(text: string): void;
  toggleSync(): void;
}

export const useClipboardStore = create<ClipboardState>()((set) => ({
  localContent: '',
  remoteContent: '',
  syncEnabled: false,
  setLocalContent: (text) => set({ localContent: text }),
  setRemoteContent: (text) => set({ remoteContent: text }),
  toggleSync: () => set((s) => ({ syncEnabled: !s.syncEnabled })),
}));
