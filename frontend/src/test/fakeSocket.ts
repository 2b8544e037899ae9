import { vi } from 'vitest';

/**
 * A scripted stand-in for the page's WebSocket. Each `new WebSocket(url)` made
 * while installed is recorded; the test then plays the server's part on it
 * (open, receive, refuse, drop) and reads what the page sent.
 */
export class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;

  readonly url: string;
  readyState = FakeSocket.CONNECTING;
  /** Every text the page sent, in order. */
  readonly sent: string[] = [];
  onopen: ((ev: Event) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;

  constructor(url: string) {
    this.url = url;
  }

  send(data: string): void {
    if (this.readyState !== FakeSocket.OPEN) throw new Error('FakeSocket: send while not open');
    this.sent.push(data);
  }

  close(): void {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.(new CloseEvent('close', { code: 1000 }));
  }

  // The server's side.

  open(): void {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.(new Event('open'));
  }

  /** Delivers a message: an object is sent as its JSON text, a text or binary value as it is. */
  receive(message: unknown): void {
    const data =
      typeof message === 'string' || message instanceof ArrayBuffer || message instanceof Blob
        ? message
        : JSON.stringify(message);
    this.onmessage?.(new MessageEvent('message', { data }));
  }

  /** A connection attempt that fails: error, then close. */
  refuse(): void {
    this.readyState = FakeSocket.CLOSED;
    this.onerror?.(new Event('error'));
    this.onclose?.(new CloseEvent('close', { code: 1006 }));
  }

  /** The server closes an open connection. */
  drop(code = 1006): void {
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.(new CloseEvent('close', { code }));
  }

  /** What the page sent, parsed. */
  messages(): Record<string, unknown>[] {
    return this.sent.map((s) => JSON.parse(s) as Record<string, unknown>);
  }
}

export interface FakeSockets {
  /** Every socket made since installing, oldest first. */
  sockets: FakeSocket[];
  /** The newest socket; throws when none was made. */
  latest(): FakeSocket;
}

/** Replaces the global WebSocket until `vi.unstubAllGlobals()`. */
export function installFakeSockets(): FakeSockets {
  const sockets: FakeSocket[] = [];
  class Recorded extends FakeSocket {
    constructor(url: string) {
      super(url);
      sockets.push(this);
    }
  }
  vi.stubGlobal('WebSocket', Recorded);
  return {
    sockets,
    latest() {
      const s = sockets[sockets.length - 1];
      if (!s) throw new Error('no WebSocket was made');
      return s;
    },
  };
}
