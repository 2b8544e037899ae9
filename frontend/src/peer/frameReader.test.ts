import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PeerClient, type DataEvent } from './PeerClient';
import { installFakeSockets, type FakeSockets } from '../test/fakeSocket';

// A relayed payload must reach the listeners exactly as JSON.parse would give it, whichever
// reader took it; only a frame's `data` may come as bytes instead of numbers.

let net: FakeSockets;
let error: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  net = installFakeSockets();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function openClient() {
  const client = new PeerClient('ws://127.0.0.1:9090', '123456');
  const connected = client.connect();
  net.latest().open();
  await connected;
  const got: DataEvent[] = [];
  client.on('data', (e) => got.push(e));
  return { client, got };
}

const frame = (width: number, height: number, data: number[]) =>
  `{"type":"video-frame","width":${width},"height":${height},"data":[${data.join(',')}]}`;

const noisy = Array.from({ length: 100_000 }, (_, i) => (i * 7919 + (i >> 3)) % 256);

// The three envelopes a payload text may come in: the server's key order, the sender's key
// order, and one that only a full parse of the envelope can read.
const envelopes: [string, (payload: string) => string][] = [
  ['sessionId first', (p) => `{"type":"relay","sessionId":"s9","from":"x","payload":${JSON.stringify(p)}}`],
  ['from first', (p) => `{"type":"relay","from":"x","sessionId":"s9","payload":${JSON.stringify(p)}}`],
  ['with an extra key', (p) => `{"type":"relay","sessionId":"s9","from":"x","payload":${JSON.stringify(p)},"hop":1}`],
];

/** What the listeners must get for a payload text that JSON.parse reads. */
function parsedWithBytes(payload: string, asBytes: boolean) {
  const data = JSON.parse(payload) as Record<string, unknown>;
  return asBytes ? { ...data, data: Uint8Array.from(data.data as number[]) } : data;
}

describe.each(envelopes)('a relayed payload text, envelope %s', (_name, envelope) => {
  it.each<[string, string]>([
    ['every digit count at its bounds', frame(2, 1, [0, 9, 10, 99, 100, 199, 200, 249, 250, 255])],
    ['an empty image', frame(0, 0, [])],
    ['nine-digit sizes', frame(123456789, 987654321, [1])],
    ['a large frame', frame(1920, 1080, noisy)],
  ])('a frame with %s arrives as bytes', async (_case, payload) => {
    const { got } = await openClient();
    net.latest().receive(envelope(payload));
    expect(got).toEqual([{ sessionId: 's9', data: parsedWithBytes(payload, true) }]);
    expect((got[0].data as { data: unknown }).data).toBeInstanceOf(Uint8Array);
    expect(error).not.toHaveBeenCalled();
  });

  it.each<[string, string]>([
    ['keys in another order', '{"type":"video-frame","height":1,"width":2,"data":[1]}'],
    ['a space after a colon', '{"type":"video-frame","width": 2,"height":1,"data":[1]}'],
    ['a space in the list', '{"type":"video-frame","width":2,"height":1,"data":[1, 2]}'],
    ['white space at the end', `${frame(2, 1, [1])}\n`],
    ['white space at the start', ` ${frame(2, 1, [1])}`],
    ['a number above 255', frame(2, 1, [1, 256])],
    ['a four-digit number', frame(2, 1, [1000])],
    ['a negative number', frame(2, 1, [-1])],
    ['a fraction', '{"type":"video-frame","width":2,"height":1,"data":[1.5]}'],
    ['an exponent', '{"type":"video-frame","width":2,"height":1,"data":[1e2]}'],
    ['a null in the list', '{"type":"video-frame","width":2,"height":1,"data":[null]}'],
    ['a list in the list', '{"type":"video-frame","width":2,"height":1,"data":[[1]]}'],
    ['data as text', '{"type":"video-frame","width":2,"height":1,"data":"AQI="}'],
    ['no data', '{"type":"video-frame","width":2,"height":1}'],
    ['an extra key', '{"type":"video-frame","width":2,"height":1,"data":[1],"format":"jpeg"}'],
    ['a width as text', '{"type":"video-frame","width":"2","height":1,"data":[1]}'],
    ['a fractional width', '{"type":"video-frame","width":2.0,"height":1,"data":[1]}'],
    ['a negative height', '{"type":"video-frame","width":2,"height":-1,"data":[1]}'],
    ['a ten-digit width', frame(1234567890, 1, [1])],
    ['another type', '{"type":"video-frames","width":2,"height":1,"data":[1]}'],
    ['an escaped type', '{"type":"video\\u002dframe","width":2,"height":1,"data":[1]}'],
    ['a clipboard message', '{"type":"clipboard","content":"[1,2]"}'],
    ['a list', '[255,216]'],
    ['a number', '5'],
  ])('%s goes through JSON.parse unchanged', async (_case, payload) => {
    const { got } = await openClient();
    net.latest().receive(envelope(payload));
    expect(got).toEqual([{ sessionId: 's9', data: parsedWithBytes(payload, false) }]);
    expect(error).not.toHaveBeenCalled();
  });

  it.each<[string, string]>([
    ['a leading zero in the list', '{"type":"video-frame","width":2,"height":1,"data":[01]}'],
    ['a leading zero in a size', '{"type":"video-frame","width":02,"height":1,"data":[1]}'],
    ['a trailing comma', '{"type":"video-frame","width":2,"height":1,"data":[1,2,]}'],
    ['an empty place', '{"type":"video-frame","width":2,"height":1,"data":[1,,2]}'],
    ['an unclosed list', '{"type":"video-frame","width":2,"height":1,"data":[1,2'],
    ['an unclosed object', '{"type":"video-frame","width":2,"height":1,"data":[1,2]'],
    ['a second closing brace', '{"type":"video-frame","width":2,"height":1,"data":[1,2]}}'],
    ['a missing size', '{"type":"video-frame","width":,"height":1,"data":[1]}'],
  ])('%s is dropped with the payload error', async (_case, payload) => {
    const { got } = await openClient();
    net.latest().receive(envelope(payload));
    expect(got).toEqual([]);
    expect(error.mock.calls.map((c: unknown[]) => c[0])).toEqual(['[PeerClient] Failed to parse relay payload']);
    expect(error.mock.calls[0][1]).toBeInstanceOf(SyntaxError);
  });
});

describe('the envelope around a frame', () => {
  const payload = frame(4, 3, [255, 216, 255]);
  const text = JSON.stringify(payload);

  it.each<[string, string]>([
    ['an escaped session id', `{"type":"relay","sessionId":"s\\"9","from":"x","payload":${text}}`],
    ['a session id as a number', `{"type":"relay","sessionId":9,"from":"x","payload":${text}}`],
    ['no session id', `{"type":"relay","from":"x","payload":${text}}`],
    ['no sender', `{"type":"relay","sessionId":"s9","payload":${text}}`],
    ['a repeated session id', `{"type":"relay","sessionId":"s1","sessionId":"s9","from":"x","payload":${text}}`],
    ['white space', `{"type":"relay", "sessionId":"s9","from":"x","payload":${text}}`],
    ['the type last', `{"sessionId":"s9","from":"x","payload":${text},"type":"relay"}`],
    ['a payload escaped otherwise', `{"type":"relay","sessionId":"s9","payload":${text.replace('video', '\\u0076ideo')}}`],
  ])('with %s is delivered as a full parse reads it', async (_case, message) => {
    const { got } = await openClient();
    net.latest().receive(message);
    const parsed = JSON.parse(message) as { sessionId: unknown };
    expect(got).toEqual([{ sessionId: parsed.sessionId, data: parsedWithBytes(payload, true) }]);
  });

  it.each<[string, string]>([
    ['cut short', `{"type":"relay","sessionId":"s9","from":"x","payload":${text}`],
    ['followed by more', `{"type":"relay","sessionId":"s9","from":"x","payload":${text}}x`],
    ['with an unclosed session id', `{"type":"relay","sessionId":"s9,"from":"x","payload":${text}}`],
  ])('%s is dropped with the message error', async (_case, message) => {
    const { got } = await openClient();
    net.latest().receive(message);
    expect(got).toEqual([]);
    expect(error.mock.calls.map((c: unknown[]) => c[0])).toEqual(['[PeerClient] Failed to parse message:']);
  });

  it('a frame given as an object is delivered as it is', async () => {
    const { got } = await openClient();
    const data = { type: 'video-frame', width: 2, height: 1, data: [255, 216] };
    net.latest().receive({ type: 'relay', sessionId: 's9', from: 'x', payload: data });
    expect(got).toEqual([{ sessionId: 's9', data }]);
  });
});
