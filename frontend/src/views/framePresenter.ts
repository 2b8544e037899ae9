// Puts received frames on the viewer's image without making the visible image wait.
//
// A new address on a visible <img> throws away its load in progress, and an image that has
// loaded is still not decoded: WebKit decodes it only when it comes to paint it. Frames coming
// at the rate the web view decodes them would therefore be replaced before they were ever
// painted. So each frame is first decoded off the page, and a decoded frame becomes the image's
// address at once (the same address, so the decoded picture is reused); a frame that fails to
// decode still becomes the address, as bytes that are no JPEG must. One frame decodes at a
// time; meanwhile the newest frame waits, as bytes with no object URL, in place of any older
// one: the image's address and the frame being decoded are the only URLs alive. Nothing waits
// for a rendering update: under slow compositing that wait cost a whole update per frame, and
// a frame replaced before it was painted only means the newer one is painted instead.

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
  now(): number;
  onError(err: unknown): void;
}

// A decode that never settles holds frames back no longer than this.
export const DECODE_STALLED_MS = 1000;

interface Decoding {
  url: string;
  status: string;
  since: number;
  drop(): void;
}

export class FramePresenter {
  private shown: string | null = null;
  private shownDecoder: (() => void) | null = null;
  private decoding: Decoding | null = null;
  private waiting: IncomingFrame | null = null;
  private closed = false;

  constructor(private readonly hooks: PresenterHooks) {}

  push(frame: IncomingFrame): void {
    if (this.closed) return;
    const d = this.decoding;
    if (d && this.hooks.now() - d.since > DECODE_STALLED_MS) {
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
    const d: Decoding = { url, status: frame.status, since: this.hooks.now(), drop };
    this.decoding = d;
    const settle = () => {
      if (this.decoding !== d) return;
      this.decoding = null;
      this.present(d);
      const w = this.waiting;
      this.waiting = null;
      if (w) this.start(w);
    };
    done.then(settle, settle);
  }

  private present(d: Decoding): void {
    const before = this.shown;
    this.shown = d.url;
    this.hooks.show(d.url, d.status);
    if (before) URL.revokeObjectURL(before);
    // A frame's off-page image is kept while the frame is shown, so its picture stays decoded.
    this.shownDecoder?.();
    this.shownDecoder = d.drop;
  }
}

/** The web view's own decoding. */
export const pageHooks: Omit<PresenterHooks, 'show' | 'onError'> = {
  decode(url) {
    const img = new Image();
    img.src = url;
    return { done: img.decode(), drop: () => img.removeAttribute('src') };
  },
  now: () => performance.now(),
};
