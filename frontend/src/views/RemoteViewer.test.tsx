import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { RemoteViewer } from './RemoteViewer';
import { connectedPeer, joinAsController, relay, resetPage, serverEndsSession } from '../test/peerHarness';
import { installObjectUrls } from '../test/objectUrls';
import { installFakeSockets } from '../test/fakeSocket';
import { initPeerClient } from '../peer/peerService';
import { useStreamingStore } from '../stores';

let urls: ReturnType<typeof installObjectUrls>;
let error: MockInstance<typeof console.error>;
// Each decode waits here until the test settles it.
const decodeAtOnce = HTMLImageElement.prototype.decode;
let decodes: { src: string | null; settle: (ok: boolean) => void }[];

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
  urls = installObjectUrls();
  decodes = [];
  HTMLImageElement.prototype.decode = function (this: HTMLImageElement) {
    return new Promise<void>((resolve, reject) =>
      decodes.push({
        src: this.getAttribute('src'),
        settle: (ok) => (ok ? resolve() : reject(new DOMException('not an image', 'EncodingError'))),
      }),
    );
  };
});

afterEach(() => {
  resetPage();
  urls.restore();
  HTMLImageElement.prototype.decode = decodeAtOnce;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** The web view finishes decoding every frame it was given (`ok` false: they were no JPEG). */
async function decoded(ok = true) {
  for (const d of decodes.splice(0)) d.settle(ok);
  await act(async () => {});
}

/** A rendering update of the page goes by (the timers are the test's, see `watching`). */
const painted = () => act(() => void vi.advanceTimersByTime(20));

/** A frame arrives and the web view decodes and paints it. */
async function shown(socket: Parameters<typeof relay>[0], payload: unknown) {
  relay(socket, 'S1', payload);
  await decoded();
  await painted();
}

const videoFrame = (bytes: number, width = 1280, height = 720) => ({
  type: 'video-frame',
  width,
  height,
  data: Array.from({ length: bytes }, (_, i) => i % 256),
});

// jsdom's Blob has no arrayBuffer()
const blobBytes = (blob: Blob) =>
  new Promise<Uint8Array>((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.readAsArrayBuffer(blob);
  });

const status = () => document.querySelector('.viewer-status')!.textContent;
const image = () => screen.queryByRole('img', { name: 'Remote Screen' }) as HTMLImageElement | null;

async function watching(sessionId = 'S1') {
  const peer = await connectedPeer('222222');
  await joinAsController(peer.socket, '111111', sessionId);
  const view = render(<RemoteViewer />);
  // Rendering updates come only when the test lets them, however slow the machine.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  return { ...peer, ...view };
}

describe('RemoteViewer', () => {
  it('starts waiting', async () => {
    await watching();
    expect(status()).toBe('Waiting for stream...');
    expect(screen.getByText('Connecting to video stream...')).toBeTruthy();
    expect(image()).toBeNull();
  });

  it('shows a 51200-byte frame of its session as a JPEG at natural size', async () => {
    const { socket } = await watching();
    const f = videoFrame(51200);
    relay(socket, 'S1', f);
    // the visible image never waits on a decode: the frame goes on once it is decoded
    expect(status()).toBe('Waiting for stream...');
    expect(decodes.map((d) => d.src)).toEqual([urls.made[0].url]);
    await decoded();

    expect(status()).toBe('Live: 1280x720 (50.0 KB)');
    expect(screen.queryByText('Connecting to video stream...')).toBeNull();
    const img = image()!;
    expect(img.getAttribute('src')).toBe(urls.made[0].url);
    expect(img.draggable).toBe(false);
    expect(img.style.cursor).toBe('default');
    expect(img.getAttribute('width')).toBeNull();
    expect(img.style.width).toBe('');

    const blob = urls.made[0].blob;
    expect(blob.type).toBe('image/jpeg');
    expect((await blobBytes(blob)).join()).toBe(f.data.join());
  });

  it('shows a frame relayed as an object, its data a list of numbers, the same way', async () => {
    const { socket } = await watching();
    const f = videoFrame(3000, 800, 600);
    act(() => socket.receive({ type: 'relay', sessionId: 'S1', payload: f }));
    await decoded();
    expect(status()).toBe('Live: 800x600 (2.9 KB)');
    expect(image()!.getAttribute('src')).toBe(urls.made[0].url);
    expect((await blobBytes(urls.made[0].blob)).join()).toBe(f.data.join());
  });

  it('holds one object URL at a time: each frame revokes the one before, unmount the last', async () => {
    const { socket, unmount } = await watching();
    await shown(socket, videoFrame(10));
    await shown(socket, videoFrame(20));
    await shown(socket, videoFrame(30, 640, 480));
    expect(urls.revoked).toEqual([urls.made[0].url, urls.made[1].url]);
    expect(urls.live()).toEqual([urls.made[2].url]);
    expect(image()!.getAttribute('src')).toBe(urls.made[2].url);
    expect(status()).toBe('Live: 640x480 (0.0 KB)');
    unmount();
    expect(urls.live()).toEqual([]);
  });

  it('while a frame decodes, the newest waits in place of older ones, with no URL of its own', async () => {
    const { socket, unmount } = await watching();
    relay(socket, 'S1', videoFrame(1024));
    relay(socket, 'S1', videoFrame(2048));
    relay(socket, 'S1', videoFrame(3072, 640, 480));
    // the second was replaced by the third before it was ever made into an image
    expect(urls.made).toHaveLength(1);
    expect(status()).toBe('Waiting for stream...');

    await decoded();
    expect(image()!.getAttribute('src')).toBe(urls.made[0].url);
    expect(status()).toBe('Live: 1280x720 (1.0 KB)');
    // the third decodes while the first is shown, and goes on once decoded: no rendering
    // update is waited for (the test's timers never let one happen here)
    expect(decodes.map((d) => d.src)).toEqual([urls.made[1].url]);
    expect(urls.live()).toEqual([urls.made[0].url, urls.made[1].url]);
    await decoded();
    expect(image()!.getAttribute('src')).toBe(urls.made[1].url);
    expect(status()).toBe('Live: 640x480 (3.0 KB)');
    expect(urls.live()).toEqual([urls.made[1].url]);

    relay(socket, 'S1', videoFrame(4096));
    unmount();
    expect(urls.live()).toEqual([]);
  });

  it('bytes that are no JPEG still replace the image address and the status text', async () => {
    const { socket } = await watching();
    await shown(socket, videoFrame(1024));
    relay(socket, 'S1', videoFrame(2048, 640, 480));
    await decoded(false);
    expect(image()!.getAttribute('src')).toBe(urls.made[1].url);
    expect(status()).toBe('Live: 640x480 (2.0 KB)');
    expect(urls.live()).toEqual([urls.made[1].url]);
    expect(error).not.toHaveBeenCalled();
  });

  it('a decode that never ends holds frames back for a second at most', async () => {
    const { socket } = await watching();
    const now = vi.spyOn(performance, 'now').mockReturnValue(10_000);
    relay(socket, 'S1', videoFrame(1024));
    now.mockReturnValue(11_000);
    relay(socket, 'S1', videoFrame(2048));
    expect(status()).toBe('Waiting for stream...');
    now.mockReturnValue(11_001);
    relay(socket, 'S1', videoFrame(3072));
    // the stalled frame goes on undecoded; the newest is decoded next
    expect(status()).toBe('Live: 1280x720 (1.0 KB)');
    expect(urls.live()).toEqual([urls.made[0].url, urls.made[1].url]);
    expect(urls.made[1].blob.size).toBe(3072);
  });

  it('unmounted while a frame decodes, holds no URL and ignores the late decode', async () => {
    const { socket, unmount } = await watching();
    await shown(socket, videoFrame(1024));
    relay(socket, 'S1', videoFrame(2048));
    relay(socket, 'S1', videoFrame(3072));
    unmount();
    expect(urls.live()).toEqual([]);
    await decoded();
    await painted();
    expect(urls.made).toHaveLength(2);
    expect(error).not.toHaveBeenCalled();
  });

  it.each([
    ['another session', 'S9', videoFrame(10)],
    ['a clipboard message', 'S1', { type: 'clipboard', content: 'x' }],
    ['a file-start message', 'S1', { type: 'file-start', name: 'a', size: 1 }],
    ['a payload that is no object', 'S1', 42],
  ])('leaves image and status alone for %s', async (_, sessionId, payload) => {
    const { socket } = await watching();
    await shown(socket, videoFrame(2048));
    relay(socket, sessionId, payload);
    await decoded();
    await painted();
    expect(status()).toBe('Live: 1280x720 (2.0 KB)');
    expect(urls.made).toHaveLength(1);
  });

  it('after the session ends keeps the last image and ignores later frames', async () => {
    const { socket } = await watching();
    await shown(socket, videoFrame(2048));
    serverEndsSession(socket, 'S1');
    relay(socket, 'S1', videoFrame(4096));
    await decoded();
    expect(status()).toBe('Live: 1280x720 (2.0 KB)');
    expect(image()!.getAttribute('src')).toBe(urls.made[0].url);
    expect(urls.made).toHaveLength(1);
  });

  it('reports a frame that cannot be made into an image and shows the next one', async () => {
    const { socket } = await watching();
    relay(socket, 'S1', { type: 'video-frame', width: 1, height: 1 });
    expect(error.mock.calls.map((c) => c[0])).toEqual(['Frame decode error:']);
    await shown(socket, videoFrame(1024));
    expect(status()).toBe('Live: 1280x720 (1.0 KB)');
    expect(urls.live()).toEqual([urls.made[urls.made.length - 1].url]);
  });

  it('hides the pointer over the image while control is enabled', async () => {
    const { socket } = await watching();
    await shown(socket, videoFrame(10));
    act(() => useStreamingStore.getState().setControlEnabled(true));
    expect(image()!.style.cursor).toBe('none');
  });
});

describe('RemoteViewer looking for the peer client', () => {
  beforeEach(() => vi.useFakeTimers());

  async function clientAppearsAfter(ms: number) {
    const sockets = installFakeSockets();
    render(<RemoteViewer />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    const ready = initPeerClient('222222');
    sockets.latest().open();
    await act(async () => {
      await ready;
    });
    const socket = sockets.latest();
    await joinAsController(socket, '111111', 'S1');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    relay(socket, 'S1', videoFrame(1024));
    for (const d of decodes.splice(0)) d.settle(true);
    await act(async () => {});
  }

  it.each([
    [100, 'Live: 1280x720 (1.0 KB)'],
    [4900, 'Live: 1280x720 (1.0 KB)'],
    // 21 tries over 5 seconds, then the viewer stays waiting.
    [5100, 'Waiting for stream...'],
  ])('a client made %d ms after mount: %s', async (ms, text) => {
    await clientAppearsAfter(ms);
    expect(status()).toBe(text);
  });
});
