import { create } from 'zustand';

export interface StreamingState {
  isStreaming: boolean;
  isControlEnabled: boolean;
  setStreaming(value: boolean): void;
  setControlEnabled(value: boolean): void;
}

export const useStreamingStore = create<StreamingState>()((set) => ({
  isStreaming: false,
  isControlEnabled: false,
  setStreaming: (value) => set({ isStreaming: value }),
  setControlEnabled: (value) => set({ isControlEnabled: value }),
}));
