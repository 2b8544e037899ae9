/// <reference types="node" />
// Our client against our server: two pages' peer services meeting through a real
// murvex-signal on loopback. When either side changes, this says whether they still meet.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { createElement } from 'react';
import { render, screen } from '@testing-library/react';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { WebSocket as NodeWebSocket } from 'ws';
import type { DataEvent, PeerClient } from './PeerClient';
import { installFakeBridge } from '../test/fakeBridge';

const SIGNAL_BIN =
  process.env.MURVEX_SIGNAL_BIN ?? resolve(__dirname, '../../../build/bin/murvex-signal');

interface Server {
  proc: ChildProcess;
  port: number;
  exited: Promise<void>;
}

/** Starts the server and answers once it listens; port 0 lets it pick a free one. */
function startServer(port: number, args: string[] = []): Promise<Server> {
  return new Promise((ok, fail) => {
    const proc = spawn(SIGNAL_BIN, ['--listen', `127.0.0.1:${port}`, ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const exited = new Promise<void>((done) => proc.once('exit', () => done()));
    let out = '';
    const timer = setTimeout(() => fail(new Error(`murvex-signal did not start:\n${out}`)), 10000);
    proc.stdout!.setEncoding('utf8');
    proc.stderr!.setEncoding('utf8');
    proc.stderr!.on('data', (d: string) => (out += d));
    proc.stdout!.on('data', (d: string) => {
      out += d;
      const m = /listening on [^\s]+:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({ proc, port: Number(m[1]), exited });
      }
    });
    proc.once('error', (err) => {
      clearTimeout(timer);
      fail(err);
    });
    void exited.then(() => {
      clearTimeout(timer);
      fail(new Error(`murvex-signal exited before listening:\n${out}`));
    });
  });
}

async function stopServer(server: Server): Promise<void> {
  server.proc.kill('SIGTERM');
  await server.exited;
}

/** One page: its own module instances of the service, stores and question. */
async function loadPage(id: string) {
  vi.resetModules();
  const service = await import('./peerService');
  const stores = await import('../stores');
  const incoming = await import('./incomingRequest');
  const client = await service.initPeerClient(id);
  const frames: DataEvent[] = [];
  client.on('data', (e) => frames.push(e));
  return { id, service, stores, incoming, client, frames };
}
type Page = Awaited<ReturnType<typeof loadPage>>;

/** A page as a user opens it: the connect form, with `id` as the device ID. */
async function loadForm(id: string) {
  vi.resetModules();
  installFakeBridge({ get_device_id: () => id });
  const { ConnectForm } = await import('../views/ConnectForm');
  const service = await import('./peerService');
  const incoming = await import('./incomingRequest');
  render(createElement(ConnectForm));
  return { id, service, incoming };
}

/** A client of the test's own from `address`, which the server tells apart from the pages'. */
function rawClient(url: string, address: string) {
  const ws = new NodeWebSocket(url, { localAddress: address });
  const got: Array<Record<string, unknown>> = [];
  ws.on('message', (d) => got.push(JSON.parse(String(d)) as Record<string, unknown>));
  const opened = new Promise<void>((ok, fail) => {
    ws.once('open', () => ok());
    ws.once('error', fail);
  });
  return { ws, got, opened };
}

const connection = (p: Page) => {
  const { isConnected, remoteId, currentSessionId } = p.stores.useConnectionStore.getState();
  return { isConnected, remoteId, currentSessionId };
};

function nextEvent(client: PeerClient, event: 'registered' | 'session-ended'): Promise<unknown> {
  return new Promise((done) => {
    const h = (v: unknown) => {
      client.off(event, h);
      done(v);
    };
    client.on(event, h);
  });
}

const wait = { timeout: 5000, interval: 20 };

/** The pages' sockets as a browser has them, and their console lines silenced. */
function quietBrowserSockets(): void {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  // Node 20 has no WebSocket of its own. A browser drops the error of a socket closed while
  // connecting once its handler is gone; ws would throw it as an unhandled 'error' event.
  class BrowserLikeWebSocket extends NodeWebSocket {
    constructor(...args: ConstructorParameters<typeof NodeWebSocket>) {
      super(...args);
      this.on('error', () => {});
    }
  }
  vi.stubGlobal('WebSocket', BrowserLikeWebSocket);
}

describe('against murvex-signal', () => {
  let server: Server;
  let url: string;
  const pages: Page[] = [];
  const resets: Array<() => void> = [];
  const modes: unknown[] = [];
  const onMode = (e: Event) => modes.push((e as CustomEvent).detail);

  beforeAll(async () => {
    if (!existsSync(SIGNAL_BIN)) {
      throw new Error(
        `murvex-signal not found at ${SIGNAL_BIN}: build it (cmake --build --preset release) ` +
          'or point MURVEX_SIGNAL_BIN at it',
      );
    }
    quietBrowserSockets();
    server = await startServer(0);
    url = `ws://127.0.0.1:${server.port}`;
    vi.stubEnv('VITE_MURVEX_SIGNALING_URL', url);
    window.addEventListener('mode-change', onMode);
  });

  afterAll(async () => {
    window.removeEventListener('mode-change', onMode);
    for (const p of pages) p.service.resetPeerServiceForTests();
    for (const reset of resets) reset();
    if (server) await stopServer(server);
    vi.unstubAllEnvs();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  let host: Page;
  let viewer: Page;
  let sessionId: string;

  it('registers two pages and answers lookups of online, offline and unknown ids', async () => {
    host = await loadPage('200002');
    viewer = await loadPage('100001');
    pages.push(host, viewer);
    expect(host.client.serverUrl).toBe(url);
    expect(viewer.stores.useConnectionStore.getState().connection).toBe(viewer.client);
    expect(host.stores.useConnectionStore).not.toBe(viewer.stores.useConnectionStore);

    // a third copy that comes and goes leaves a known but offline id
    const gone = await loadPage('300003');
    gone.service.resetPeerServiceForTests();

    await expect(viewer.client.lookup('200002')).resolves.toMatchObject({
      peerId: '200002',
      found: true,
      online: true,
    });
    await expect(viewer.client.lookup('999999')).resolves.toMatchObject({
      peerId: '999999',
      found: false,
      online: false,
    });
    await vi.waitFor(async () => {
      expect(await viewer.client.lookup('300003')).toMatchObject({ found: true, online: false });
    }, { timeout: 5000, interval: 200 });
  });

  it('connects, asks the host, and the accepted session carries frames in both payload forms', async () => {
    sessionId = await viewer.service.connectToRemote('200002');
    expect(typeof sessionId).toBe('string');
    expect(connection(viewer)).toEqual({ isConnected: true, remoteId: '200002', currentSessionId: sessionId });

    await vi.waitFor(() => {
      expect(host.incoming.useIncomingRequest.getState().request).toEqual({ from: '100001', sessionId });
    }, wait);
    expect(connection(host).isConnected).toBe(false);
    host.incoming.useIncomingRequest.getState().accept();
    expect(connection(host)).toEqual({ isConnected: true, remoteId: '100001', currentSessionId: sessionId });
    expect(modes).toEqual(['host']);

    const frame = { type: 'video-frame', width: 2, height: 1, data: [255, 216, 255, 224, 0, 16] };
    expect(host.client.sendData(sessionId, frame)).toBe(true);
    host.client.send({ type: 'relay', from: '200002', sessionId, payload: frame });
    await vi.waitFor(() => expect(viewer.frames).toHaveLength(2), wait);
    // the text the host wrote is read straight into bytes; an object comes as it was sent
    expect(viewer.frames).toEqual([
      { sessionId, data: { ...frame, data: Uint8Array.from(frame.data) } },
      { sessionId, data: frame },
    ]);

    // the other way, and into the receiving service's stores
    expect(viewer.client.sendData(sessionId, { type: 'clipboard', content: 'from the viewer' })).toBe(true);
    await vi.waitFor(() => {
      expect(host.stores.useClipboardStore.getState().remoteContent).toBe('from the viewer');
    }, wait);
  });

  it('a declined request ends the requester\'s session and leaves the host\'s own', async () => {
    const third = await loadPage('400004');
    pages.push(third);
    const asked = await third.service.connectToRemote('200002');
    await vi.waitFor(() => expect(host.incoming.useIncomingRequest.getState().request?.sessionId).toBe(asked), wait);
    const ended = nextEvent(third.client, 'session-ended');
    host.incoming.useIncomingRequest.getState().decline();
    await expect(ended).resolves.toMatchObject({ sessionId: asked });
    expect(connection(third).isConnected).toBe(false);
    expect(connection(host)).toEqual({ isConnected: true, remoteId: '100001', currentSessionId: sessionId });

    // a requester that gives up closes the host's prompt, and only that
    const again = await third.service.connectToRemote('200002');
    await vi.waitFor(() => expect(host.incoming.useIncomingRequest.getState().request?.sessionId).toBe(again), wait);
    third.service.disconnectFromRemote();
    await vi.waitFor(() => expect(host.incoming.useIncomingRequest.getState().request).toBeNull(), wait);
    expect(connection(host).isConnected).toBe(true);
    expect(host.service.getActiveSessionId()).toBe(sessionId);
  });

  it('a server restart during a session ends it on both sides and closes an open prompt', async () => {
    const third = pages.find((p) => p.id === '400004')!;
    const asked = await third.service.connectToRemote('200002');
    await vi.waitFor(() => expect(host.incoming.useIncomingRequest.getState().request?.sessionId).toBe(asked), wait);
    expect([host, viewer, third].map((p) => connection(p).isConnected)).toEqual([true, true, true]);

    const registered = [host, viewer, third].map((p) => nextEvent(p.client, 'registered'));
    await stopServer(server);
    // The server that held the sessions is gone: each page leaves its own at once.
    await vi.waitFor(() => {
      expect([host, viewer, third].map((p) => connection(p).isConnected)).toEqual([false, false, false]);
      expect(host.incoming.useIncomingRequest.getState().request).toBeNull();
    }, wait);
    server = await startServer(server.port);
    await Promise.all(registered);
    // Registered again, and nothing of the old sessions comes back with it.
    expect([host, viewer, third].map((p) => p.service.getActiveSessionId())).toEqual([null, null, null]);
    expect([host, viewer, third].map((p) => connection(p).isConnected)).toEqual([false, false, false]);
  }, 20000);

  it('after a server restart both pages register again within the schedule', async () => {
    const registered = [host, viewer].map((p) => nextEvent(p.client, 'registered'));
    await stopServer(server);
    server = await startServer(server.port);
    await Promise.all(registered);
    expect(host.client.reconnectAttempts).toBe(0);
    await expect(viewer.client.lookup('200002')).resolves.toMatchObject({ found: true, online: true });
  }, 20000);

  it('a device ID held by a live client on another address: the form says why, and the holder keeps it', async () => {
    const holder = rawClient(url, '127.0.0.2');
    resets.push(() => holder.ws.close());
    await holder.opened;
    holder.ws.send(JSON.stringify({ type: 'register', peerId: '500005', info: { userAgent: 'test', platform: 'test' } }));
    await vi.waitFor(() => expect(holder.got).toContainEqual(expect.objectContaining({ type: 'registered' })), wait);

    const form = await loadForm('500005');
    resets.push(form.service.resetPeerServiceForTests);
    // The error line may come a render after the status line.
    await vi.waitFor(() => {
      expect(screen.getByText(/^Failed to connect to signaling server/).textContent).toMatch(
        /in use by another connection/,
      );
    }, wait);
    expect(screen.getByText('Server disconnected')).toBeTruthy();
    expect(screen.queryByText('Server connected')).toBeNull();
    expect((screen.getByPlaceholderText('Enter remote ID') as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Connect' }) as HTMLButtonElement).disabled).toBe(true);

    // A connect to that ID reaches the holder, not the refused page.
    const sessionOfHolder = await viewer.service.connectToRemote('500005');
    await vi.waitFor(() => {
      expect(holder.got).toContainEqual({ type: 'connection-request', from: '100001', sessionId: sessionOfHolder });
    }, wait);
    expect(form.incoming.useIncomingRequest.getState().request).toBeNull();
    viewer.service.disconnectFromRemote();
  });
});

describe('against murvex-signal with low request limits', () => {
  let limited: Server;
  let asker: Page;
  let target: Page;

  beforeAll(async () => {
    quietBrowserSockets();
    limited = await startServer(0, ['--request-rate', '1', '--request-burst', '2']);
    vi.stubEnv('VITE_MURVEX_SIGNALING_URL', `ws://127.0.0.1:${limited.port}`);
    asker = await loadPage('610001');
    target = await loadPage('620002');
  });

  afterAll(async () => {
    for (const p of [asker, target]) p?.service.resetPeerServiceForTests();
    if (limited) await stopServer(limited);
    vi.unstubAllEnvs();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('a connect over the limit fails at once with the reason, and asks nobody', async () => {
    // The burst: two requests, each answered on its merits.
    for (const id of ['699991', '699992']) {
      await expect(asker.service.connectToRemote(id)).rejects.toThrow('Peer not found');
    }
    const start = Date.now();
    await expect(asker.service.connectToRemote('620002')).rejects.toThrow('Too many requests; try again later');
    expect(Date.now() - start).toBeLessThan(1000);
    expect(connection(asker).isConnected).toBe(false);
    expect(target.incoming.useIncomingRequest.getState().request).toBeNull();
  });

  it('lookups over the limit still find an online peer online', async () => {
    // One after the other, as a single answer completes every pending lookup of an id; the
    // bucket holds two, so the third at the latest is over the limit. Unanswered, a lookup
    // ends after 5 s as not found.
    for (let i = 0; i < 3; i++) {
      await expect(asker.client.lookup('620002')).resolves.toMatchObject({ peerId: '620002', found: true, online: true });
    }
  }, 20000);
});
