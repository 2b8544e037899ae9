// Puts received frames on the viewer's image without making the visible image wait.
//
// A new address on a visible <img> throws away its load in progress, and an image that has
// loaded is still not decoded: WebKit decodes it only when it comes to paint it. Frames coming
// at the rate the web view decodes them would therefore be replaced before they were ever
// painted. So each frame is first decoded off the page, and only a decoded frame becomes the
// image's address (the same address, so the decoded picture is reused); a frame that fails to
// decode still becomes the address, as bytes that are no JPEG must. The next one goes on only
// after a rendering update has shown the one before. Meanwhile the newest frame waits, as bytes
// with no object URL, in place of any older one: the image's address and the frame being
// decoded are the only URLs alive.

/** A frame as it arrived: its bytes and the status line that goes with it. */
export interface IncomingFrame {
  bytes: Uint8Array;
  status: string;
}

export interface PresenterHooks {
  /** Makes `url` the visible image's address and `status` the status line. */
  show(url: string, status: string): void;
  /** Settles once the image at `url` is decoded, or could not be; `drop` lets go of it. */
  decode(url: string): { done: Promise<unknown>; drop(): void };
  /** Calls back once the page has had a rendering update; answers a cancel. */
  afterPaint(callback: () => void): () => void;
  now(): number;
  onError(err: unknown): void;
}

// A decode that never settles holds frames back no longer than this.
export const DECODE_STALLED_MS = 1000;

interface Decoding {
  url: string;
  status: string;
  since: number;
  settled: boolean;
  drop(): void;
}

export class FramePresenter {
  private shown: string | null = null;
  private shownDecoder: (() => void) | null = null;
  private decoding: Decoding | null = null;
  private waiting: IncomingFrame | null = null;
  private cancelPaint: (() => void) | null = null;
  private closed = false;

  constructor(private readonly hooks: PresenterHooks) {}

  push(frame: IncomingFrame): void {
    if (this.closed) return;
    const d = this.decoding;
    if (d && !d.settled && this.hooks.now() - d.since > DECODE_STALLED_MS) {
      // Shown undecoded, as a load that never ended was before; this frame is newer than any
      // waiting one.
      this.decoding = null;
      this.waiting = null;
      this.present(d);
      this.start(frame);
      return;
    }
    if (d) this.waiting = frame;
    else this.start(frame);
  }

  /** Revokes every URL still held; late decodes change nothing after this. */
  close(): void {
    this.closed = true;
    this.cancelPaint?.();
    this.cancelPaint = null;
    this.shownDecoder?.();
    this.shownDecoder = null;
    this.decoding?.drop();
    for (const url of [this.shown, this.decoding?.url]) if (url) URL.revokeObjectURL(url);
    this.shown = null;
    this.decoding = null;
    this.waiting = null;
  }

  private start(frame: IncomingFrame): void {
    let url: string | null = null;
    let decoder: ReturnType<PresenterHooks['decode']>;
    try {
      url = URL.createObjectURL(new Blob([frame.bytes as Uint8Array<ArrayBuffer>], { type: 'image/jpeg' }));
      decoder = this.hooks.decode(url);
    } catch (err) {
      if (url) URL.revokeObjectURL(url);
      this.hooks.onError(err);
      return;
    }
    const { done, drop } = decoder;
    const d: Decoding = { url, status: frame.status, since: this.hooks.now(), settled: false, drop };
    this.decoding = d;
    const settle = () => {
      if (this.decoding !== d) return;
      d.settled = true;
      this.next();
    };
    done.then(settle, settle);
  }

  /** Shows the decoded frame if the one before has been painted, then decodes the waiting one. */
  private next(): void {
    const d = this.decoding;
    if (!d?.settled || this.cancelPaint) return;
    this.decoding = null;
    this.present(d);
    const w = this.waiting;
    this.waiting = null;
    if (w) this.start(w);
  }

  private present(d: Decoding): void {
    const before = this.shown;
    this.shown = d.url;
    this.hooks.show(d.url, d.status);
    if (before) URL.revokeObjectURL(before);
    // A frame's off-page image is kept while the frame is shown, so its picture stays decoded.
    this.shownDecoder?.();
    this.shownDecoder = d.drop;
    this.cancelPaint?.();
    this.cancelPaint = this.hooks.afterPaint(() => {
      this.cancelPaint = null;
      this.next();
    });
  }
}

// Without an animation frame (a hidden window) the next frame still goes on, later.
const PAINT_FALLBACK_MS = 100;

/** The web view's own decoding and rendering updates. */
export const pageHooks: Omit<PresenterHooks, 'show' | 'onError'> = {
  decode(url) {
    const img = new Image();
    img.src = url;
    return { done: img.decode(), drop: () => img.removeAttribute('src') };
  },
  afterPaint(callback) {
    let fired = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const once = () => {
      if (fired) return;
      fired = true;
      clearTimeout(timer);
      cancelAnimationFrame(raf);
      callback();
    };
    // The animation frame runs just before the rendering update; the task after it, after.
    const raf = requestAnimationFrame(() => setTimeout(once, 0));
    timer = setTimeout(once, PAINT_FALLBACK_MS);
    return () => {
      fired = true;
      clearTimeout(timer);
      cancelAnimationFrame(raf);
    };
  },
  now: () => performance.now(),
};
