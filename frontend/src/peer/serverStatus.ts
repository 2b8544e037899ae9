import { create } from 'zustand';

export type ServerStatus = 'connecting' | 'connected' | 'disconnected';

export interface ServerStatusState {
  /** "connected" only while the server has accepted our registration on the open socket. */
  status: ServerStatus;
  /** What the server said when it refused our registration; kept until it accepts one. */
  refusal: string | null;
}

// Written by the peer service only; this module imports nothing above it.
export const useServerStatus = create<ServerStatusState>()(() => ({
  status: 'connecting',
  refusal: null,
}));
