import { create } from 'zustand';
import type { PeerClient } from '../peer/PeerClient';

export interface ConnectionState {
  isConnected: boolean;
  remoteId: string | null;
  currentSessionId: string | null;
  connection: PeerClient | null;
  /** Absent or null ids keep the stored ones, so no call can clear them. */
  setConnected(connected: boolean, remoteId?: string | null, sessionId?: string | null): void;
  setConnection(client: PeerClient | null): void;
  /** Sends on the stored session even after it ended; false without client or session id. */
  sendData(data: unknown): boolean;
}

export const useConnectionStore = create<ConnectionState>()((set, get) => ({
  isConnected: false,
  remoteId: null,
  currentSessionId: null,
  connection: null,
  setConnected: (connected, remoteId, sessionId) =>
    set((s) => ({
      isConnected: connected,
      remoteId: remoteId ?? s.remoteId,
      currentSessionId: sessionId ?? s.currentSessionId,
    })),
  setConnection: (client) => set({ connection: client }),
  sendData: (data) => {
    const { connection, currentSessionId } = get();
    if (!connection || currentSessionId === null) return false;
    return connection.sendData(currentSessionId, data);
  },
}));
