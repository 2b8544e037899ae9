import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DECODE_STALLED_MS, FramePresenter, type PresenterHooks } from './framePresenter';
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

/** A presenter whose decodes the test drives by hand. */
function presenter() {
  const decodes: { url: string; resolve: () => void; dropped: boolean }[] = [];
  const shown: string[] = [];
  let clock = 0;
  const hooks: PresenterHooks = {
    show: (url) => shown.push(url),
    decode(url) {
      const d = { url, resolve: () => {}, dropped: false };
      const done = new Promise<void>((resolve) => (d.resolve = resolve));
      decodes.push(d);
      return { done, drop: () => (d.dropped = true) };
    },
    now: () => clock,
    onError: vi.fn(),
  };
  const p = new FramePresenter(hooks);
  const push = (n: number) => p.push({ bytes: new Uint8Array(n), status: `${n}` });
  const settle = async (i: number) => {
    decodes[i].resolve();
    await Promise.resolve();
    await Promise.resolve();
  };
  const advance = (ms: number) => (clock += ms);
  return { p, push, settle, advance, decodes, shown, hooks };
}

describe('FramePresenter', () => {
  it('shows each frame as soon as it is decoded, one decode at a time, the newest waiting', async () => {
    const t = presenter();
    t.push(1);
    t.push(2);
    t.push(3); // replaces 2, which never becomes a blob
    expect(t.decodes).toHaveLength(1);
    expect(urls.made).toHaveLength(1);
    await t.settle(0);
    // shown at once, and the newest starts decoding right away
    expect(t.shown).toEqual([t.decodes[0].url]);
    expect(t.decodes).toHaveLength(2);
    expect(urls.made.map((m) => m.blob.size)).toEqual([1, 3]);
    expect(urls.live()).toEqual([t.decodes[0].url, t.decodes[1].url]);
    await t.settle(1);
    expect(t.shown).toEqual([t.decodes[0].url, t.decodes[1].url]);
    expect(urls.live()).toEqual([t.decodes[1].url]);
    // with nothing decoding, the next frame decodes at once
    t.push(4);
    expect(t.decodes).toHaveLength(3);
    expect(urls.live()).toHaveLength(2);
  });

  it('lets go of a frame off-page image once the next frame is shown, and of all at close', async () => {
    const t = presenter();
    t.push(1);
    await t.settle(0);
    t.push(2);
    await t.settle(1);
    expect(t.shown).toEqual([t.decodes[0].url, t.decodes[1].url]);
    // the shown frame keeps its image, so its picture stays decoded
    expect(t.decodes.map((d) => d.dropped)).toEqual([true, false]);
    t.push(3);
    t.p.close();
    expect(t.decodes.map((d) => d.dropped)).toEqual([true, true, true]);
    expect(urls.live()).toEqual([]);
    await t.settle(2);
    expect(t.shown).toHaveLength(2);
  });

  it('past a stalled decode the newest frame goes on and an older waiting one is never shown', async () => {
    const t = presenter();
    t.push(1); // its decode never settles
    t.push(2); // waits behind it
    t.advance(DECODE_STALLED_MS + 1);
    t.push(3);
    expect(t.shown).toEqual([t.decodes[0].url]);
    expect(t.decodes).toHaveLength(2);
    await t.settle(1);
    // frame 3 is the last shown and nothing older is decoded after it
    expect(t.shown).toEqual([t.decodes[0].url, t.decodes[1].url]);
    expect(t.decodes).toHaveLength(2);
    expect(urls.made.map((m) => m.blob.size)).toEqual([1, 3]);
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
