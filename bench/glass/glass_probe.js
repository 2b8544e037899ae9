// Installed into a Murvex page by glass_bench.py (WebDriver execute_script); it stamps a
// frame at each step the page can see and keeps the stamps until the bench collects them.
// Nothing here changes what the page does with a frame.
//
// Frames are matched across the two pages by a fingerprint of the JPEG: a hash of the
// bytes just after its start-of-scan header. The frame code sits in the image's top rows,
// so those bytes differ from one code to the next; only a few kilobytes are ever read.
//
// install({role: 'host'}) or install({role: 'controller', code: {x, y, block, screenWidth}})
(function () {
  if (window.__glassProbe) return;
  var now = function () { return performance.timeOrigin + performance.now(); };
  var BIG = 20000; // shorter socket messages are signaling, not frames
  var HEAD_BYTES = 4096;

  // The fingerprint hashes the decimal text ("255,218,...,") of SCAN_NUMBERS bytes from the
  // JPEG's start-of-scan marker on: the form the bytes take in a message, so a message is
  // hashed where it lies, without parsing, and bytes are hashed by writing them out.
  var SCAN_NUMBERS = 320;
  var COMMA = 44;
  var mix = function (h, c) { return Math.imul(h ^ c, 16777619) >>> 0; };

  function fingerprintBytes(bytes, count) {
    for (var i = 0; i + 1 < count; ++i) {
      if (bytes[i] !== 255 || bytes[i + 1] !== 218) continue;
      if (i + SCAN_NUMBERS > count) return null;
      var h = 2166136261;
      for (var j = i; j < i + SCAN_NUMBERS; ++j) {
        var b = bytes[j];
        if (b >= 100) h = mix(h, 48 + ((b / 100) | 0));
        if (b >= 10) h = mix(h, 48 + (((b / 10) | 0) % 10));
        h = mix(mix(h, 48 + b % 10), COMMA);
      }
      return h;
    }
    return null;
  }

  // A message or payload holding the JPEG as a JSON array of numbers.
  function fingerprintText(text) {
    var array = text.indexOf('[255,216,');
    if (array < 0) return null;
    var at = text.indexOf(',255,218,', array);
    if (at < 0 || at - array > HEAD_BYTES * 4) return null;
    var h = 2166136261, numbers = 0;
    for (var i = at + 1; i < text.length && numbers < SCAN_NUMBERS; ++i) {
      var c = text.charCodeAt(i);
      if (c === 93) return null; // the array ended first
      h = mix(h, c);
      if (c === COMMA) numbers += 1;
    }
    return numbers === SCAN_NUMBERS ? h : null;
  }

  function fingerprintAny(data) {
    if (data == null) return null;
    if (typeof data === 'string') return fingerprintText(data);
    if (typeof data.length === 'number') return fingerprintBytes(data, Math.min(data.length, HEAD_BYTES));
    return null;
  }

  var crc8 = function (counter) {
    var crc = 0;
    for (var i = 0; i < 3; ++i) {
      crc ^= (counter >>> (8 * i)) & 255;
      for (var b = 0; b < 8; ++b) crc = crc & 128 ? ((crc << 1) ^ 7) & 255 : (crc << 1) & 255;
    }
    return crc;
  };
  var CODE_BLOCKS = 32;

  var P = {
    role: null,
    sockets: 0,
    // host
    events: [], // [t, fingerprint]
    sends: [], // [t before send, t after send, fingerprint, bufferedAmount after, length]
    // controller
    messages: [], // [t, fingerprint, length]
    blobs: {}, // url -> [t, fingerprint, size]
    frames: [], // [url, t src set, t decoded, t painted, painted, code, phase]
    liveUrls: 0,
    kept: [],
    keep: 0,
    phase: 'live',
    // both
    samples: [], // [t, Date.now() - now(), bufferedAmount, live object URLs]
    errors: [],
    // The probe's own time on the page's thread (in whole-ms ticks, so only an estimate).
    cost: 0,
    costFrames: 0,
    costBy: {},
  };
  var since = function (t0, what) {
    var d = performance.now() - t0;
    P.cost += d;
    P.costBy[what] = (P.costBy[what] || 0) + d;
  };
  window.__glassProbe = P;
  // For the reference pages, which stamp their frames the same way.
  P.fingerprintText = fingerprintText;
  P.fingerprintBytes = fingerprintBytes;

  function watchSockets(onSocket) {
    var Native = window.WebSocket;
    // Sockets opened from now on: the bench restarts the server, so the page reconnects
    // through this class.
    window.WebSocket = class extends Native {
      constructor(url, protocols) {
        super(url, protocols);
        P.sockets += 1;
        P.socket = this;
        onSocket(this);
      }
    };
    return Native;
  }

  function installHost() {
    var proto = watchSockets(function () {}).prototype;
    var send = proto.send;
    // Sockets opened before the probe send through here as well.
    proto.send = function (data) {
      var t0 = now();
      var r = send.call(this, data);
      if (typeof data === 'string' && data.length > BIG) {
        var t1 = now(), c0 = performance.now();
        P.socket = this;
        P.sends.push([t0, t1, fingerprintText(data), this.bufferedAmount, data.length]);
        P.costFrames += 1;
        since(c0, 'send');
      }
      return r;
    };
    var I = window.__MURVEX_INTERNALS__;
    var id = I.transformCallback(function (e) {
      var t = now(), c0 = performance.now();
      var payload = e && e.payload;
      // Bytes that came as text stay unread, or the page's own handler would lose the text.
      var text = I.arrayText && payload ? I.arrayText(payload, 'data') : undefined;
      P.events.push([t, text ? fingerprintText(text.json) : fingerprintAny(payload && payload.data)]);
      since(c0, 'event');
    });
    // Registered before the page's own listener (the host accepts after this), so the shell
    // calls it first: its stamp is the event's arrival in the page.
    return I.invoke('plugin:event|listen', { event: 'screen-frame', target: { kind: 'Any' }, handler: id });
  }

  function readCode(img, code) {
    var scale = img.naturalWidth / code.screenWidth;
    var b = code.block * scale;
    // Only the three rows through the blocks' centres.
    var w = Math.ceil(CODE_BLOCKS * b), h = 3;
    var c = P.canvas || (P.canvas = document.createElement('canvas'));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    var g = P.ctx || (P.ctx = c.getContext('2d', { willReadFrequently: true }));
    g.drawImage(img, code.x * scale, code.y * scale + Math.floor(b / 2) - 1, w, h, 0, 0, w, h);
    var d = g.getImageData(0, 0, w, h).data;
    var bits = [];
    var cy = 1;
    for (var i = 0; i < CODE_BLOCKS; ++i) {
      var cx = Math.floor((i + 0.5) * b), sum = 0;
      for (var dy = -1; dy <= 1; ++dy)
        for (var dx = -1; dx <= 1; ++dx) {
          var k = ((cy + dy) * w + cx + dx) * 4;
          sum += d[k] * 0.299 + d[k + 1] * 0.587 + d[k + 2] * 0.114;
        }
      bits.push(sum / 9 > 128 ? 1 : 0);
    }
    if (bits[0] !== 1 || bits[1] !== 0 || bits[30] !== 0 || bits[31] !== 1) return -1;
    var counter = 0, crc = 0;
    for (var n = 0; n < 20; ++n) counter |= bits[2 + n] << n;
    for (var m = 0; m < 8; ++m) crc |= bits[22 + m] << m;
    return crc === crc8(counter) ? counter : -1;
  }

  function installController(code) {
    watchSockets(function (ws) {
      // Added before the client sets its handler, so it runs first.
      ws.addEventListener('message', function (e) {
        if (typeof e.data !== 'string' || e.data.length <= BIG) return;
        var t = now(), c0 = performance.now();
        P.messages.push([t, fingerprintText(e.data), e.data.length]);
        P.costFrames += 1;
        since(c0, 'message');
      });
    });
    var create = URL.createObjectURL, revoke = URL.revokeObjectURL, live = new Set();
    // The bytes are hashed and counted as the page makes its blob: reading a blob back, even
    // its size, costs a synchronous round trip to the network process (9-24 ms a frame).
    var NativeBlob = window.Blob, blobPrints = new WeakMap();
    window.Blob = class extends NativeBlob {
      constructor(parts, options) {
        super(parts, options);
        var first = parts && parts[0];
        if (options && options.type === 'image/jpeg' && first) {
          var c0 = performance.now();
          var bytes = first instanceof ArrayBuffer ? new Uint8Array(first)
            : ArrayBuffer.isView(first) ? new Uint8Array(first.buffer, first.byteOffset, first.byteLength)
              : null;
          if (bytes) blobPrints.set(this, [fingerprintBytes(bytes, Math.min(bytes.length, HEAD_BYTES)), bytes.length]);
          since(c0, 'blob');
        }
      }
    };
    URL.createObjectURL = function (obj) {
      var t = now();
      var url = create.call(URL, obj);
      var c0 = performance.now();
      live.add(url);
      P.liveUrls = live.size;
      if (obj instanceof Blob && obj.type === 'image/jpeg') {
        var print = blobPrints.get(obj) || [null, null];
        P.blobs[url] = [t, print[0], print[1]];
        if (P.keep > 0) { P.keep -= 1; P.kept.push(obj); }
      }
      since(c0, 'object URL');
      return url;
    };
    URL.revokeObjectURL = function (url) {
      live.delete(url);
      P.liveUrls = live.size;
      return revoke.call(URL, url);
    };

    var lastSrc = null;
    function look() {
      var c0 = performance.now();
      try { lookNow(); } finally { since(c0, 'src seen'); }
    }
    function lookNow() {
      var img = document.querySelector('img[alt="Remote Screen"]');
      if (!img || !img.src || img.src === lastSrc) return;
      var url = lastSrc = img.src;
      var t = now(), phase = P.phase;
      var row = [url, t, null, null, false, null, phase];
      P.frames.push(row);
      img.decode().then(function () {
        row[2] = now();
        requestAnimationFrame(function () {
          row[3] = now();
          // Painted only if no newer image replaced it before this frame.
          row[4] = img.src === url && img.isConnected;
          if (row[4]) {
            var c0 = performance.now();
            try { row[5] = readCode(img, code); } catch (err) { P.errors.push(String(err)); }
            since(c0, 'code read');
          }
        });
      }, function () { /* replaced before it was decoded */ });
    }
    new MutationObserver(look).observe(document.body, {
      subtree: true, childList: true, attributes: true, attributeFilter: ['src'],
    });
  }

  // Replays the kept frames into the viewer's image, one offered every 1/fps s for `seconds`:
  // what this web view paints of a perfect local stream at best. Every image shown is painted:
  // the next one goes on only once it is decoded (off the page, one decode at a time, the
  // newest frame waiting) and a rendering update has shown the one before; a new src before
  // that would only replace an image that was never painted.
  P.replay = function (fps, seconds, done) {
    var img = document.querySelector('img[alt="Remote Screen"]');
    if (!img || P.kept.length === 0) { done({ error: 'nothing to replay', kept: P.kept.length }); return; }
    P.phase = 'ceiling';
    var period = 1000 / fps, total = Math.round(fps * seconds), k = 0, offered = 0, shown = 0;
    var t0 = now() + 50, finished = false;
    var waiting = null, decoding = null, ready = null, painted = true, current = null, keptImage = null;
    function decode(url) {
      var off = new Image();
      off.src = url;
      decoding = { url: url, image: off };
      var settled = function () {
        var d = decoding;
        decoding = null;
        if (ready) URL.revokeObjectURL(ready.url);
        ready = d;
        if (waiting && !finished) { var next = waiting; waiting = null; decode(next); }
        show();
      };
      off.decode().then(settled, settled);
    }
    function show() {
      if (!ready || !painted || finished) return;
      var r = ready;
      ready = null;
      painted = false;
      shown += 1;
      img.src = r.url;
      if (current) URL.revokeObjectURL(current);
      current = r.url;
      if (keptImage) keptImage.removeAttribute('src');
      keptImage = r.image; // keeps the picture decoded while it is shown
      // Painted as the probe sees it: decoded on the page, then the task after the animation
      // frame, which runs after the rendering update.
      var after = function () {
        requestAnimationFrame(function () {
          setTimeout(function () { painted = true; show(); }, 0);
        });
      };
      img.decode().then(after, after);
    }
    function tick() {
      var url = URL.createObjectURL(P.kept[k % P.kept.length]);
      offered += 1;
      if (!decoding) decode(url);
      else { if (waiting) URL.revokeObjectURL(waiting); waiting = url; }
      // A late page skips the slots it missed instead of catching up in a burst.
      k = Math.max(k + 1, Math.floor((now() - t0) / period) + 1);
      if (k >= total) {
        setTimeout(function () {
          finished = true;
          for (var u of [waiting, ready && ready.url]) if (u) URL.revokeObjectURL(u);
          waiting = ready = null;
          done({ offered: offered, shown: shown, slots: total, started: t0, ended: now() });
        }, 500);
        return;
      }
      setTimeout(tick, Math.max(0, t0 + k * period - now()));
    }
    setTimeout(tick, Math.max(0, t0 - now()));
  };

  P.install = function (options) {
    P.role = options.role;
    setInterval(function () {
      var s = P.socket;
      P.samples.push([now(), Date.now() - now(), s ? s.bufferedAmount : null, P.liveUrls]);
    }, 1000);
    if (options.role === 'host') return installHost();
    installController(options.code);
    return Promise.resolve(0);
  };

  P.dump = function () {
    var blobs = P.blobs;
    return {
      role: P.role, sockets: P.sockets, events: P.events, sends: P.sends, messages: P.messages,
      frames: P.frames.map(function (f) {
        var b = blobs[f[0]] || [null, null, null];
        return [b[0], b[1], b[2]].concat(f.slice(1));
      }),
      samples: P.samples, errors: P.errors.slice(0, 20), kept: P.kept.length, now: now(),
      cost_ms: P.cost, cost_frames: P.costFrames, cost_by: P.costBy,
    };
  };
})();
