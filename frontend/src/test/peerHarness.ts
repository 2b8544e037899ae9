import { act, cleanup } from '@testing-library/react';
import { vi } from 'vitest';
import { useIncomingRequest } from '../peer/incomingRequest';
import { connectToRemote, getPeerClient, initPeerClient, resetPeerServiceForTests } from '../peer/peerService';
import { resetStoresForTests } from '../stores';
import { resetCaptureQueue } from '../views/captureQueue';
import { installFakeSockets, type FakeSocket } from './fakeSocket';

/**
 * Puts the page's module state back to a fresh load; tests share one page. Views unmount
 * first, so their clean-ups cannot leave commands waiting for the next test.
 */
export function resetPage(): void {
  cleanup();
  resetPeerServiceForTests();
  resetStoresForTests();
  resetCaptureQueue();
  vi.unstubAllGlobals();
}

/** The peer client as the connect form leaves it: created, connected to the fake server and registered. */
export async function connectedPeer(deviceId = '111111') {
  const sockets = installFakeSockets();
  const ready = initPeerClient(deviceId);
  const socket = sockets.latest();
  socket.open();
  await ready;
  return { socket, client: getPeerClient()!, sockets };
}

/** This side connects to `remoteId` and the server gives the session. */
export async function joinAsController(socket: FakeSocket, remoteId: string, sessionId: string) {
  await act(async () => {
    const joined = connectToRemote(remoteId);
    socket.receive({ type: 'connect-pending', peerId: remoteId, sessionId });
    await joined;
  });
}

/** Another peer asks for a session and the host user accepts it. */
export function acceptAsHost(socket: FakeSocket, from: string, sessionId: string): void {
  act(() => {
    socket.receive({ type: 'connection-request', from, sessionId });
    useIncomingRequest.getState().accept();
  });
}

export function serverEndsSession(socket: FakeSocket, sessionId: string): void {
  act(() => socket.receive({ type: 'session-ended', sessionId }));
}

/** The server relays a data message of a session to this side. */
export function relay(socket: FakeSocket, sessionId: string, payload: unknown): void {
  act(() => socket.receive({ type: 'relay', sessionId, payload: JSON.stringify(payload) }));
}

/** What this side relayed, with each payload parsed back. */
export function relayedPayloads(socket: FakeSocket) {
  return socket
    .messages()
    .filter((m) => m.type === 'relay')
    .map((m) => ({ sessionId: m.sessionId, payload: JSON.parse(m.payload as string) as Record<string, unknown> }));
}
