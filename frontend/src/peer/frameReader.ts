// Frames arrive as JSON text with the JPEG as an array of decimal numbers. JSON.parse of a
// 1080p frame builds a third of a million boxed numbers, which costs the page tens of
// milliseconds before the bytes are even copied out. These readers go from the text straight
// to a Uint8Array in one pass, but only for the exact compact form the host writes; anything
// else answers null, and the caller falls back to JSON.parse, so what is delivered never
// depends on which path read it.

/** A "video-frame" data message whose `data` has already been turned into bytes. */
export interface VideoFrameMessage {
  type: 'video-frame';
  width: number;
  height: number;
  data: Uint8Array;
}

const FRAME_HEAD = '{"type":"video-frame","width":';
// The same message as it stands inside the envelope's payload string: quotes escaped.
const ESCAPED_FRAME_HEAD = '{\\"type\\":\\"video-frame\\",\\"width\\":';
const RELAY_HEAD = '{"type":"relay",';

const COMMA = 44;
const CLOSE_BRACKET = 93;
const CLOSE_BRACE = 125;
const QUOTE = 34;
const BACKSLASH = 92;

/** Where a read stopped, or -1 for text not in the expected form. */
type Pos = number;

/** A JSON natural number (no sign, no leading zero) of at most 9 digits at `pos`; -1 if none. */
function readNatural(text: string, pos: Pos, out: { value: number }): Pos {
  let value = 0;
  let i = pos;
  for (; i < text.length && i - pos < 10; i++) {
    const d = text.charCodeAt(i) - 48;
    if (!(d >= 0 && d <= 9)) break;
    value = value * 10 + d;
  }
  const digits = i - pos;
  if (digits === 0 || digits > 9 || (digits > 1 && text.charCodeAt(pos) === 48)) return -1;
  out.value = value;
  return i;
}

/** The position after `word` at `pos`, or -1. */
function after(text: string, pos: Pos, word: string): Pos {
  return pos >= 0 && text.startsWith(word, pos) ? pos + word.length : -1;
}

/**
 * The numbers 0..255 of a JSON array written without white space, from just after its "["
 * to just after its "]". Null when the text is anything else. One pass: the bytes go into room
 * for the most numbers the rest of the text could hold, and come back as a view of it.
 */
function readByteArray(text: string, pos: Pos): { bytes: Uint8Array; end: Pos } | null {
  if (text.charCodeAt(pos) === CLOSE_BRACKET) return { bytes: new Uint8Array(0), end: pos + 1 };
  // Each number takes at least one digit and one separator.
  const room = new Uint8Array((text.length - pos + 1) >> 1);
  let n = 0;
  let i = pos;
  for (;;) {
    let v = text.charCodeAt(i) - 48;
    if (!(v >= 0 && v <= 9)) return null;
    let d = text.charCodeAt(++i) - 48;
    if (d >= 0 && d <= 9) {
      if (v === 0) return null; // JSON allows no leading zero
      v = v * 10 + d;
      d = text.charCodeAt(++i) - 48;
      if (d >= 0 && d <= 9) {
        v = v * 10 + d;
        if (v > 255) return null;
        ++i;
      }
    }
    room[n++] = v;
    const sep = text.charCodeAt(i++);
    if (sep === COMMA) continue;
    if (sep === CLOSE_BRACKET) break;
    return null;
  }
  return { bytes: room.subarray(0, n), end: i };
}

/** A frame message at `pos`, plain or with its quotes escaped as inside a JSON string. */
function readFrameAt(text: string, pos: Pos, escaped: boolean): { frame: VideoFrameMessage; end: Pos } | null {
  const q = escaped ? '\\"' : '"';
  const num = { value: 0 };
  pos = after(text, pos, escaped ? ESCAPED_FRAME_HEAD : FRAME_HEAD);
  if (pos < 0) return null;
  pos = readNatural(text, pos, num);
  const width = num.value;
  pos = after(text, pos, `,${q}height${q}:`);
  if (pos < 0) return null;
  pos = readNatural(text, pos, num);
  const height = num.value;
  pos = after(text, pos, `,${q}data${q}:[`);
  if (pos < 0) return null;
  const array = readByteArray(text, pos);
  if (!array || text.charCodeAt(array.end) !== CLOSE_BRACE) return null;
  return { frame: { type: 'video-frame', width, height, data: array.bytes }, end: array.end + 1 };
}

/**
 * A data message's JSON text, when it is a "video-frame" exactly as the host writes it:
 * `{"type":"video-frame","width":W,"height":H,"data":[…]}`, compact, keys in that order,
 * sizes natural numbers, bytes 0..255. Null for any other text.
 */
export function readVideoFrame(text: string): VideoFrameMessage | null {
  const read = readFrameAt(text, 0, false);
  return read && read.end === text.length ? read.frame : null;
}

/** A JSON string without escapes at `pos`; its text and the position after it, or null. */
function readPlainString(text: string, pos: Pos): { value: string; end: Pos } | null {
  if (text.charCodeAt(pos) !== QUOTE) return null;
  for (let i = pos + 1; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) return { value: text.slice(pos + 1, i), end: i + 1 };
    if (c === BACKSLASH || c < 0x20) return null;
  }
  return null;
}

/**
 * A whole server message, when it is a "relay" carrying a "video-frame" payload text:
 * `{"type":"relay",` then `"sessionId"` and `"from"` as plain strings in either order, then
 * `"payload":"…"` holding the frame exactly as `readVideoFrame` takes it, and nothing else.
 * Reading the payload in place also spares unescaping a megabyte of text. Null otherwise.
 */
export function readRelayedFrame(text: string): { sessionId: string; data: VideoFrameMessage } | null {
  let pos = after(text, 0, RELAY_HEAD);
  let sessionId: string | undefined;
  let from: string | undefined;
  while (pos >= 0) {
    if (text.startsWith('"payload":"', pos)) break;
    const key = readPlainString(text, pos);
    if (!key || text.charCodeAt(key.end) !== 58 /* : */) return null;
    const value = readPlainString(text, key.end + 1);
    if (!value || text.charCodeAt(value.end) !== COMMA) return null;
    if (key.value === 'sessionId' && sessionId === undefined) sessionId = value.value;
    else if (key.value === 'from' && from === undefined) from = value.value;
    else return null;
    pos = value.end + 1;
  }
  if (pos < 0 || sessionId === undefined) return null;
  const read = readFrameAt(text, pos + '"payload":"'.length, true);
  if (!read || read.end !== text.length - 2 || !text.endsWith('"}')) return null;
  return { sessionId, data: read.frame };
}
