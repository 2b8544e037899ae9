// Owns the page's one PeerClient and the session this front end is in, and turns the
// client's events into store changes and mode switches.
import { useClipboardStore } from '../stores/clipboardStore';
import { useConnectionStore } from '../stores/connectionStore';
import { useFileTransferStore } from '../stores/fileTransferStore';
import { defaultSignalingUrl } from './config';
import { answerRequestsWith, useIncomingRequest, type IncomingRequest } from './incomingRequest';
import { useServerStatus } from './serverStatus';
import { PeerClient, type ConnectionRequest, type DataEvent, type ServerMessage } from './PeerClient';

export const NOT_INITIALIZED_MESSAGE = 'Peer client not initialized';

let client: PeerClient | null = null;
let activeSessionId: string | null = null;
// Every socket starts with "register": its first answer tells whether the server took it.
let awaitingRegistration = true;

function dispatchMode(mode: string): void {
  window.dispatchEvent(new CustomEvent('mode-change', { detail: mode }));
}

function accept(request: IncomingRequest): void {
  // A session already running is replaced, not ended.
  activeSessionId = request.sessionId;
  useConnectionStore.getState().setConnected(true, request.from, request.sessionId);
  dispatchMode('host');
}

function decline(request: IncomingRequest): void {
  // Ending the offered session tells the requester, who would otherwise wait for frames forever.
  client?.endSession(request.sessionId);
}

answerRequestsWith({ accept, decline });

function onConnectionRequest(msg: ConnectionRequest): void {
  console.log(`[Peer] Incoming connection from ${msg.from}`);
  if (typeof msg.from !== 'string' || typeof msg.sessionId !== 'string') return;
  const request = { from: msg.from, sessionId: msg.sessionId };
  if (useIncomingRequest.getState().request !== null) {
    decline(request); // one question at a time
    return;
  }
  useIncomingRequest.setState({ request });
}

function onSessionEnded(msg: ServerMessage): void {
  console.log('[Peer] Session ended');
  // Only the end of our own session leaves it: a stale end or a requester giving up
  // must not drop a host that is still being watched.
  if (activeSessionId !== null && msg.sessionId === activeSessionId) clearSession();
  if (useIncomingRequest.getState().request?.sessionId === msg.sessionId) {
    useIncomingRequest.setState({ request: null });
  }
}

function onRegistered(): void {
  awaitingRegistration = false;
  useServerStatus.setState({ status: 'connected', refusal: null });
}

function onServerError(msg: ServerMessage): void {
  // "register" is the first message on every socket and the server answers in order, so an
  // error before "registered" is its refusal. Any other error stays without effect.
  if (!awaitingRegistration) return;
  awaitingRegistration = false;
  const message = typeof msg.message === 'string' ? msg.message : '';
  useServerStatus.setState({ status: 'disconnected', refusal: message });
}

function onDisconnected(): void {
  awaitingRegistration = true;
  // The server ends every session of a socket that closes, and a request it offered on that
  // socket with it: nothing is left to tell it.
  useServerStatus.setState({ status: 'disconnected' });
  if (activeSessionId !== null) clearSession();
  if (useIncomingRequest.getState().request !== null) useIncomingRequest.setState({ request: null });
}

function onData(event: DataEvent): void {
  if (activeSessionId === null || event.sessionId !== activeSessionId) return;
  handleDataMessage(event.data);
}

export async function initPeerClient(deviceId: string): Promise<PeerClient> {
  if (client) return client;
  const created = new PeerClient(defaultSignalingUrl, deviceId);
  client = created;
  created.on('connection-request', onConnectionRequest);
  created.on('session-ended', onSessionEnded);
  created.on('data', onData);
  created.on('registered', onRegistered);
  created.on('error', onServerError);
  created.on('disconnected', onDisconnected);
  // A failed first connect goes to the caller; the client and its reconnection schedule stay.
  await created.connect();
  useConnectionStore.getState().setConnection(created);
  return created;
}

export function getPeerClient(): PeerClient | null {
  return client;
}

export async function connectToRemote(remoteId: string): Promise<string> {
  if (!client) throw new Error(NOT_INITIALIZED_MESSAGE);
  const sessionId = await client.connectToPeer(remoteId);
  activeSessionId = sessionId;
  useConnectionStore.getState().setConnected(true, remoteId, sessionId);
  return sessionId;
}

export function disconnectFromRemote(): void {
  if (!client || activeSessionId === null) return;
  client.endSession(activeSessionId);
  clearSession();
}

/** Leaves the session; the store keeps the ended session's ids. */
export function clearSession(): void {
  activeSessionId = null;
  useConnectionStore.getState().setConnected(false);
}

export function getActiveSessionId(): string | null {
  return activeSessionId;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function isByteCount(v: unknown): v is number {
  return Number.isSafeInteger(v) && (v as number) >= 0;
}

export function handleDataMessage(message: unknown): void {
  if (!isObject(message)) return;
  switch (message.type) {
    case 'input':
      console.log('[Peer] Received input event:', message);
      break;
    case 'clipboard':
      if (typeof message.content === 'string' && message.content !== '') {
        useClipboardStore.getState().setRemoteContent(message.content);
      }
      break;
    case 'file-start':
      // The file panel renders these fields: a peer's malformed announcement is not listed.
      // A size is a count of bytes that a number holds exactly.
      if (typeof message.name === 'string' && isByteCount(message.size)) {
        useFileTransferStore
          .getState()
          .addFile({ name: message.name, size: message.size, direction: 'download' });
      }
      break;
    case 'message':
      console.log('[Peer] Message:', message.text);
      break;
    default:
      // frames are the viewer's; file chunks and ends carry nothing here
      break;
  }
}

/** Forgets client, session and question, closing the client; tests share one page. */
export function resetPeerServiceForTests(): void {
  client?.disconnect();
  client = null;
  activeSessionId = null;
  awaitingRegistration = true;
  useIncomingRequest.setState({ request: null });
  useServerStatus.setState(useServerStatus.getInitialState(), true);
}
