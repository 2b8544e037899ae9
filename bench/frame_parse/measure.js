// Runs inside the controller's web view. Makes real JPEG frames, writes them as the host
// does (payload text inside a relay envelope), and times the page's way from the message
// text to a Blob and object URL: the old way (two JSON.parse calls and a copy into bytes)
// against the frame reader. window.__frameReader is the reader, put there by the driver.
(function () {
  'use strict';

  function percentile(sorted, p) {
    if (!sorted.length) return NaN;
    return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  }
  function stats(samples) {
    const s = samples.slice().sort(function (a, b) { return a - b; });
    const mean = s.reduce(function (a, b) { return a + b; }, 0) / (s.length || 1);
    return { n: s.length, median: percentile(s, 0.5), p95: percentile(s, 0.95), max: s[s.length - 1], mean: mean };
  }

  // A busy desktop-like picture: panels, noise and text, so that JPEG sizes are realistic.
  function makeJpeg(width, height, quality, variant) {
    const c = document.createElement('canvas');
    c.width = width; c.height = height;
    const g = c.getContext('2d');
    let seed = 12345 + 7919 * variant;
    const rnd = function () { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff; };
    g.fillStyle = '#1e1e2e'; g.fillRect(0, 0, width, height);
    for (let i = 0; i < 400; i++) {
      g.fillStyle = 'hsl(' + Math.floor(rnd() * 360) + ',40%,' + Math.floor(20 + rnd() * 60) + '%)';
      g.fillRect(rnd() * width, rnd() * height, rnd() * width / 4, rnd() * height / 4);
    }
    g.font = Math.max(12, Math.round(height / 70)) + 'px monospace';
    const line = Math.max(14, Math.round(height / 60));
    for (let y = line; y < height; y += line) {
      g.fillStyle = rnd() > 0.5 ? '#e0e0e0' : '#80c0ff';
      let text = '';
      while (text.length < width / 8) text += Math.floor(rnd() * 1e9).toString(36) + ' ';
      g.fillText(text, 4 + rnd() * 20, y);
    }
    return new Promise(function (resolve) {
      c.toBlob(function (blob) {
        blob.arrayBuffer().then(function (b) { resolve(new Uint8Array(b)); });
      }, 'image/jpeg', quality);
    });
  }

  // What the host's page writes: the data message as text, inside the server's envelope.
  function relayText(width, height, jpeg) {
    const payload = JSON.stringify({ type: 'video-frame', width: width, height: height, data: Array.from(jpeg) });
    return JSON.stringify({ type: 'relay', sessionId: 'S1', from: '200002', payload: payload });
  }

  const readers = {
    // The receive path as it was: envelope parse, payload parse, copy into bytes.
    old: function (text) {
      const msg = JSON.parse(text);
      const data = typeof msg.payload === 'string' ? JSON.parse(msg.payload) : msg.payload;
      return { sessionId: msg.sessionId, width: data.width, height: data.height, bytes: new Uint8Array(data.data) };
    },
    reader: function (text) {
      const got = window.__frameReader.readRelayedFrame(text);
      if (!got) throw new Error('the frame reader did not take the frame');
      return { sessionId: got.sessionId, width: got.data.width, height: got.data.height, bytes: got.data.data };
    },
  };

  // The reader moved to a worker: the page hands it the text and gets the bytes back,
  // transferred. Answers arrive in order, one per posted text.
  let worker = null;
  const waiting = [];
  function startWorker() {
    const src = window.__frameReaderSource +
      '\nonmessage = function (e) { var f = __frameReader.readRelayedFrame(e.data);' +
      ' postMessage(f, f ? [f.data.data.buffer] : []); };';
    worker = new Worker(URL.createObjectURL(new Blob([src.replace(/window\.__frameReader/g, 'self.__frameReader')],
      { type: 'text/javascript' })));
    worker.onmessage = function (e) { waiting.shift()(e.data); };
  }
  function viaWorker(text, then) {
    if (!worker) startWorker();
    waiting.push(function (got) {
      then({ sessionId: got.sessionId, width: got.data.width, height: got.data.height, bytes: got.data.data });
    });
    worker.postMessage(text);
  }

  let liveUrl = null;
  function toUrl(frame) {
    const url = URL.createObjectURL(new Blob([frame.bytes], { type: 'image/jpeg' }));
    if (liveUrl) URL.revokeObjectURL(liveUrl);
    liveUrl = url;
    return url;
  }

  // Time from message text to object URL, alternating the readers so neither gets the
  // warmer engine; also the envelope parse and the payload parse on their own.
  function timeReaders(text, rounds) {
    const out = { old: [], reader: [], envelopeParse: [], payloadParse: [], payloadReader: [] };
    const payload = JSON.parse(text).payload;
    for (let i = 0; i < rounds + 5; i++) {
      for (const name of i % 2 ? ['old', 'reader'] : ['reader', 'old']) {
        const t0 = performance.now();
        toUrl(readers[name](text));
        const t1 = performance.now();
        if (i >= 5) out[name].push(t1 - t0);
      }
      let t0 = performance.now();
      JSON.parse(text);
      let t1 = performance.now();
      if (i >= 5) out.envelopeParse.push(t1 - t0);
      t0 = performance.now();
      JSON.parse(payload);
      t1 = performance.now();
      if (i >= 5) out.payloadParse.push(t1 - t0);
      t0 = performance.now();
      window.__frameReader.readVideoFrame(payload);
      t1 = performance.now();
      if (i >= 5) out.payloadReader.push(t1 - t0);
    }
    const res = {};
    for (const k in out) res[k] = stats(out[k]);
    return res;
  }

  // 30 frames a second for `seconds`, each read and made into an object URL; `show` puts
  // them in an <img> as the viewer did ('swap': a new src at once, cancelling the load in
  // progress) or does ('wait': the newest frame waits until the image has loaded), or not
  // at all (null). How busy the script thread was is read from outside, as CPU time.
  function stream(texts, readerName, seconds, show) {
    return new Promise(function (resolve) {
      const img = document.createElement('img');
      img.style.cssText = 'position:fixed;left:0;top:0;z-index:99999';
      if (show) document.body.appendChild(img);
      const total = Math.round(seconds * 30);
      const start = performance.now();
      let sent = 0, handlerMs = 0, painted = 0;
      const arrival = new Map(), latency = [], latencyByHalf = [[], []], readyAt = [];
      let onImage = null, loading = false, waiting = null;
      function put(url) {
        if (onImage) URL.revokeObjectURL(onImage);
        onImage = url;
        loading = true;
        img.src = url;
      }
      img.onload = img.onerror = function () {
        const url = img.src, a = arrival.get(url);
        loading = false;
        requestAnimationFrame(function () {
          requestAnimationFrame(function () {
            if (!a) return;
            const l = performance.now() - a.t0;
            latency.push(l);
            latencyByHalf[a.id < total / 2 ? 0 : 1].push(l);
            painted++;
          });
        });
        if (show === 'wait' && waiting) { const next = waiting; waiting = null; put(next); }
      };
      // The page's own time per frame: all of it when read here, only the answer's
      // handling when a worker read it.
      function showFrame(id, t0, frame, answered) {
        const t1 = performance.now();
        if (!show) toUrl(frame);
        else {
          const url = URL.createObjectURL(new Blob([frame.bytes], { type: 'image/jpeg' }));
          arrival.set(url, { id: id, t0: t0 });
          if (show === 'swap' || !loading) put(url);
          else {
            if (waiting) URL.revokeObjectURL(waiting);
            waiting = url;
          }
        }
        readyAt.push(performance.now() - t0);
        if (answered) handlerMs += performance.now() - t1;
      }
      function tick() {
        const t0 = performance.now();
        const id = sent;
        const text = texts[sent % texts.length];
        if (readerName === 'worker') viaWorker(text, function (f) { showFrame(id, t0, f, true); });
        else showFrame(id, t0, readers[readerName](text), false);
        handlerMs += performance.now() - t0;
        sent++;
        if (sent < total) setTimeout(tick, Math.max(0, start + (sent * 1000) / 30 - performance.now()));
        else setTimeout(finish, 500);
      }
      function finish() {
        const elapsed = performance.now() - start;
        img.remove();
        for (const u of [onImage, waiting]) if (u) URL.revokeObjectURL(u);
        resolve({
          reader: readerName, show: show, frames: sent, seconds: elapsed / 1000, toUrl: stats(readyAt),
          handlerShare: handlerMs / elapsed,
          painted: painted, showLatency: stats(latency),
          showLatencyFirstHalf: stats(latencyByHalf[0]), showLatencySecondHalf: stats(latencyByHalf[1]),
        });
      }
      setTimeout(tick, 0);
    });
  }

  window.__frameBench = {
    prepare: function (width, height, quality, count) {
      const texts = [];
      let sizes = [];
      let p = Promise.resolve();
      for (let i = 0; i < count; i++) {
        p = p.then(function () { return makeJpeg(width, height, quality, texts.length); }).then(function (jpeg) {
          sizes.push(jpeg.length);
          texts.push(relayText(width, height, jpeg));
        });
      }
      return p.then(function () {
        window.__frameBench.texts = texts;
        // The reader must give exactly what the old way gives.
        const a = readers.old(texts[0]), b = readers.reader(texts[0]);
        const same = a.width === b.width && a.height === b.height && a.sessionId === b.sessionId &&
          a.bytes.length === b.bytes.length && a.bytes.every(function (v, i) { return v === b.bytes[i]; });
        return { jpegBytes: sizes, textChars: texts.map(function (t) { return t.length; }), same: same };
      });
    },
    timeReaders: function (rounds) { return timeReaders(window.__frameBench.texts[0], rounds); },
    stream: function (readerName, seconds, show) {
      return stream(window.__frameBench.texts, readerName, seconds, show);
    },
  };
})();
