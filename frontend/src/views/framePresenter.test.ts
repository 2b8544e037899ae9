import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DECODE_STALLED_MS, FramePresenter, pageHooks, type PresenterHooks } from './framePresenter';
import { installObjectUrls } from '../test/objectUrls';

let urls: ReturnType<typeof installObjectUrls>;
beforeEach(() => {
  urls = installObjectUrls();
});
afterEach(() => {
  urls.restore();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** A presenter whose decodes and rendering updates the test drives by hand. */
function presenter() {
  const decodes: { url: string; resolve: () => void; dropped: boolean }[] = [];
  const paints: (() => void)[] = [];
  const shown: string[] = [];
  const hooks: PresenterHooks = {
    show: (url) => shown.push(url),
    decode(url) {
      const d = { url, resolve: () => {}, dropped: false };
      const done = new Promise<void>((resolve) => (d.resolve = resolve));
      decodes.push(d);
      return { done, drop: () => (d.dropped = true) };
    },
    afterPaint(callback) {
      paints.push(callback);
      return () => paints.splice(paints.indexOf(callback), 1);
    },
    now: () => 0,
    onError: vi.fn(),
  };
  let clock = 0;
  hooks.now = () => clock;
  const p = new FramePresenter(hooks);
  const push = (n: number) => p.push({ bytes: new Uint8Array(n), status: `${n}` });
  const settle = async (i: number) => {
    decodes[i].resolve();
    await Promise.resolve();
    await Promise.resolve();
  };
  const paint = () => paints.shift()?.();
  const advance = (ms: number) => (clock += ms);
  return { p, push, settle, paint, advance, decodes, shown, hooks };
}

describe('FramePresenter', () => {
  it('lets go of a frame off-page image once the next frame is shown, and of all at close', async () => {
    const t = presenter();
    t.push(1);
    await t.settle(0);
    t.paint();
    t.push(2);
    await t.settle(1);
    expect(t.shown).toEqual([t.decodes[0].url, t.decodes[1].url]);
    // the shown frame keeps its image, so its picture stays decoded
    expect(t.decodes.map((d) => d.dropped)).toEqual([true, false]);
    t.push(3);
    t.p.close();
    expect(t.decodes.map((d) => d.dropped)).toEqual([true, true, true]);
    expect(urls.live()).toEqual([]);
  });

  it('past a stalled decode the newest frame goes on and an older waiting one is never shown', async () => {
    const t = presenter();
    t.push(1); // its decode never settles
    t.push(2); // waits behind it
    t.advance(DECODE_STALLED_MS + 1);
    t.push(3);
    expect(t.shown).toEqual([t.decodes[0].url]);
    expect(t.decodes).toHaveLength(2);
    t.paint();
    await t.settle(1);
    t.paint();
    await Promise.resolve();
    // frame 3 is the last shown and nothing older is decoded after it
    expect(t.shown).toEqual([t.decodes[0].url, t.decodes[1].url]);
    expect(t.decodes).toHaveLength(2);
  });

  it('a frame whose blob cannot be made is reported and the next one still comes', async () => {
    const t = presenter();
    const create = URL.createObjectURL;
    URL.createObjectURL = () => {
      throw new Error('no room');
    };
    t.push(1);
    URL.createObjectURL = create;
    expect(t.hooks.onError).toHaveBeenCalledTimes(1);
    t.push(2);
    await t.settle(0);
    expect(t.shown).toEqual([urls.made[0].url]);
  });
});

describe('the page hooks', () => {
  it.each([
    ['after the animation frame and the task behind it', true, 16, 1],
    ['by a fallback timer when no animation frame comes (a hidden window)', false, 100, 1],
  ])('a rendering update is reported %s', (_, frames, ms, calls) => {
    vi.useFakeTimers();
    if (!frames) vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0);
    const done = vi.fn();
    pageHooks.afterPaint(done);
    vi.advanceTimersByTime(ms - 1);
    expect(done).not.toHaveBeenCalled();
    vi.advanceTimersByTime(10);
    expect(done).toHaveBeenCalledTimes(calls);
    vi.advanceTimersByTime(1000);
    expect(done).toHaveBeenCalledTimes(calls);
  });

  it('a cancelled wait never calls back', () => {
    vi.useFakeTimers();
    const done = vi.fn();
    pageHooks.afterPaint(done)();
    vi.advanceTimersByTime(1000);
    expect(done).not.toHaveBeenCalled();
  });
});
