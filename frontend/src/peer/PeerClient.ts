// The page's one connection to murvex-signal: registration, lookups, session set-up,
// relayed data, and reconnection after a loss.
import { readRelayedFrame, readVideoFrame } from './frameReader';

/** Any message from the server, as it arrived. */
export interface ServerMessage {
  type: string;
  [key: string]: unknown;
}

export interface LookupResult {
  peerId: string;
  found: boolean;
  online: boolean;
}

export interface ConnectionRequest extends ServerMessage {
  from: string;
  sessionId: string;
}

export interface DataEvent {
  sessionId: string;
  data: unknown;
}

export interface PeerClientEvents {
  registered: ServerMessage;
  'lookup-result': ServerMessage & LookupResult;
  'connection-request': ConnectionRequest;
  'connect-pending': ServerMessage;
  'connect-failed': ServerMessage;
  data: DataEvent;
  'session-ended': ServerMessage;
  error: ServerMessage;
  disconnected: Record<string, never>;
}

export type Handler<T = unknown> = (value: T) => void;

const OPEN = 1; // WebSocket.OPEN, read by number so any socket class will do
// What JSON.stringify would change in a string's text: quotes, backslashes, control characters
// and surrogates (a lone one is escaped; a pair is left, so the test only takes the slow path).
const NEEDS_ESCAPE = /["\\\u0000-\u001f\ud800-\udfff]/;

export const CONNECT_TIMEOUT_MESSAGE = 'Connection request timed out';
export const LOOKUP_TIMEOUT_MS = 5000;
export const CONNECT_TIMEOUT_MS = 15000;

export class PeerClient {
  readonly serverUrl: string;
  readonly peerId: string;
  ws: WebSocket | null = null;
  readonly listeners = new Map<string, Set<Handler<never>>>();
  reconnectAttempts = 0;
  readonly maxReconnectAttempts = 5;
  readonly reconnectDelay = 1000;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(serverUrl: string, peerId: string) {
    this.serverUrl = serverUrl;
    this.peerId = peerId;
  }

  on<K extends keyof PeerClientEvents>(event: K, handler: Handler<PeerClientEvents[K]>): void;
  on(event: string, handler: Handler): void;
  on(event: string, handler: Handler<never>): void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler);
  }

  off<K extends keyof PeerClientEvents>(event: K, handler: Handler<PeerClientEvents[K]>): void;
  off(event: string, handler: Handler): void;
  off(event: string, handler: Handler<never>): void {
    this.listeners.get(event)?.delete(handler);
  }

  emit<K extends keyof PeerClientEvents>(event: K, value: PeerClientEvents[K]): void;
  emit(event: string, value: unknown): void;
  emit(event: string, value: unknown): void {
    const set = this.listeners.get(event);
    if (!set) return;
    // Handlers may unsubscribe during delivery: walk a copy, skip any removed meanwhile.
    for (const handler of [...set]) {
      if (!set.has(handler)) continue;
      try {
        (handler as Handler)(value);
      } catch (err) {
        console.error(`[PeerClient] Error in handler for '${event}':`, err);
      }
    }
  }

  connect(): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      let ws: WebSocket;
      try {
        ws = new WebSocket(this.serverUrl);
      } catch (err) {
        reject(err);
        return;
      }
      this.ws = ws;
      ws.onopen = () => {
        console.log('[PeerClient] Connected to signaling server');
        this.reconnectAttempts = 0;
        this.register();
        resolve();
      };
      ws.onerror = (event) => {
        console.error('[PeerClient] WebSocket error', event);
        // Only the first connection has a caller; later attempts end on the console.
        if (this.reconnectAttempts === 0) reject(event);
      };
      ws.onclose = () => {
        console.log('[PeerClient] Disconnected from signaling server');
        this.emit('disconnected', {});
        this.attemptReconnect();
      };
      ws.onmessage = (event: MessageEvent) => {
        try {
          if (typeof event.data !== 'string') throw new TypeError('binary message');
          // A relayed frame in the host's own form is read in place; anything else is parsed.
          const frame = readRelayedFrame(event.data);
          if (frame) this.emit('data', frame);
          else this.handleMessage(JSON.parse(event.data));
        } catch (err) {
          console.error('[PeerClient] Failed to parse message:', err);
        }
      };
    });
  }

  /** Closes for good: the closed socket is not reopened by the schedule. */
  disconnect(): void {
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    const ws = this.ws;
    if (ws) {
      ws.onopen = ws.onerror = ws.onclose = ws.onmessage = null;
      ws.close();
      this.ws = null;
    }
    this.emit('disconnected', {});
  }

  register(): void {
    this.send({
      type: 'register',
      peerId: this.peerId,
      info: { userAgent: navigator.userAgent, platform: navigator.platform },
    });
  }

  lookup(peerId: string): Promise<LookupResult> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.off('lookup-result', onResult);
        resolve({ peerId, found: false, online: false });
      }, LOOKUP_TIMEOUT_MS);
      const onResult = (result: ServerMessage & LookupResult) => {
        if (result.peerId !== peerId) return;
        this.off('lookup-result', onResult);
        clearTimeout(timer);
        resolve(result);
      };
      this.on('lookup-result', onResult);
      this.send({ type: 'lookup', peerId });
    });
  }

  connectToPeer(peerId: string): Promise<string> {
    return new Promise((resolve, reject) => {
      const done = () => {
        clearTimeout(timer);
        this.off('connect-pending', onPending);
        this.off('connect-failed', onFailed);
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(CONNECT_TIMEOUT_MESSAGE));
      }, CONNECT_TIMEOUT_MS);
      const onPending = (msg: ServerMessage) => {
        if (msg.peerId !== peerId) return;
        done();
        resolve(msg.sessionId as string);
      };
      const onFailed = (msg: ServerMessage) => {
        if (msg.peerId !== peerId) return;
        done();
        reject(new Error(typeof msg.reason === 'string' ? msg.reason : ''));
      };
      this.on('connect-pending', onPending);
      this.on('connect-failed', onFailed);
      this.send({ type: 'connect', from: this.peerId, to: peerId });
    });
  }

  /** True also when the socket is not open and the message was dropped. */
  sendData(sessionId: string, data: unknown): boolean {
    this.send({ type: 'relay', from: this.peerId, sessionId, payload: JSON.stringify(data) });
    return true;
  }

  /**
   * As `sendData`, for a data message already written as JSON text: the text is the pieces
   * joined, split only between whole characters. The "relay" goes out exactly as `sendData`
   * writes it, without parsing or writing the message again. Each piece is escaped on its
   * own, so a long piece with nothing to escape costs one fast scan.
   */
  sendDataText(sessionId: string, ...dataText: string[]): boolean {
    const ws = this.ws;
    if (!ws || ws.readyState !== OPEN) return true;
    // `{...,"payload":""}` without its empty string and brace: the text goes in between.
    const head = JSON.stringify({ type: 'relay', from: this.peerId, sessionId, payload: '' });
    let text = head.slice(0, -3) + '"';
    // A frame's byte array needs no escapes: passed on as it is, not copied a megabyte at a time.
    for (const piece of dataText) text += NEEDS_ESCAPE.test(piece) ? JSON.stringify(piece).slice(1, -1) : piece;
    ws.send(text + '"}');
    return true;
  }

  endSession(sessionId: string): void {
    this.send({ type: 'disconnect', sessionId, from: this.peerId });
  }

  handleMessage(message: unknown): void {
    if (message === null || message === undefined) throw new TypeError(`message is ${message}`);
    const msg = message as ServerMessage;
    switch (msg.type) {
      case 'registered':
      case 'lookup-result':
      case 'connect-pending':
      case 'connect-failed':
      case 'session-ended':
      case 'error':
        this.emit(msg.type, msg);
        break;
      case 'connection-request':
        console.log(`[PeerClient] Incoming connection from ${msg.from}`);
        this.emit('connection-request', msg as ConnectionRequest);
        break;
      case 'relay': {
        let data: unknown = msg.payload;
        if (typeof data === 'string') {
          try {
            data = readVideoFrame(data) ?? JSON.parse(data);
          } catch (err) {
            console.error('[PeerClient] Failed to parse relay payload', err);
            return;
          }
        }
        this.emit('data', { sessionId: msg.sessionId as string, data });
        break;
      }
      default:
        break;
    }
  }

  /** Dropped without a trace while the socket is not open: nothing is queued. */
  send(message: object): void {
    const ws = this.ws;
    if (ws && ws.readyState === OPEN) ws.send(JSON.stringify(message));
  }

  attemptReconnect(): void {
    if (this.reconnectAttempts >= this.maxReconnectAttempts) return;
    this.reconnectAttempts += 1;
    const delay = this.reconnectDelay * 2 ** (this.reconnectAttempts - 1);
    console.log(`[PeerClient] Reconnecting in ${delay}ms...`);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      // A later attempt's failure has no caller; the console and the next close tell it.
      this.connect().catch(() => {});
    }, delay);
  }
}
