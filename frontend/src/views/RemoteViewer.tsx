import { useEffect, useRef, useState } from 'react';
import type { PeerClient } from '../peer/PeerClient';
import { getPeerClient } from '../peer/peerService';
import { useConnectionStore, useStreamingStore } from '../stores';

const RETRY_MS = 250;
const MAX_RETRIES = 20;

interface VideoFrame {
  type: 'video-frame';
  width: number;
  height: number;
  // bytes when the peer client read the frame itself, numbers when JSON.parse did
  data: Uint8Array | number[];
}

/** The frame's bytes, copied only when they came as a list of numbers. */
function frameBytes(data: unknown): Uint8Array {
  if (data instanceof Uint8Array) return data;
  if (Array.isArray(data)) return new Uint8Array(data);
  throw new TypeError('video-frame without a data array');
}

function isVideoFrame(data: unknown): data is VideoFrame {
  return typeof data === 'object' && data !== null && (data as { type?: unknown }).type === 'video-frame';
}

/** A frame made into an object URL, with the status line that goes with it. */
interface ReadyFrame {
  url: string;
  status: string;
}

// A new src cancels the image's load in progress, so frames coming faster than the web view
// loads them would leave it showing almost none. A frame therefore goes onto the image only
// once the one before has loaded (or failed); meanwhile the newest waits in place of any older
// one. A load that never ends holds frames back no longer than this.
const LOAD_STALLED_MS = 1000;

export function RemoteViewer() {
  const isControlEnabled = useStreamingStore((s) => s.isControlEnabled);
  const [imageUrl, setImageUrl] = useState<string | null>(null);
  const [status, setStatus] = useState('Waiting for stream...');
  const imageSettled = useRef<() => void>(() => {});

  useEffect(() => {
    let client: PeerClient | null = null;
    let retries = 0;
    let retryTimer: ReturnType<typeof setTimeout> | undefined;
    // Held here as well as in state so that each frame can revoke the one before it.
    let url: string | null = null;
    let waiting: ReadyFrame | null = null;
    let loadingSince: number | null = null;

    const show = (frame: ReadyFrame) => {
      if (url) URL.revokeObjectURL(url);
      url = frame.url;
      loadingSince = performance.now();
      setImageUrl(frame.url);
      setStatus(frame.status);
    };

    imageSettled.current = () => {
      loadingSince = null;
      if (waiting) {
        const next = waiting;
        waiting = null;
        show(next);
      }
    };

    const onData = (event: unknown) => {
      const { sessionId, data } = (event ?? {}) as { sessionId?: unknown; data?: unknown };
      const { isConnected, currentSessionId } = useConnectionStore.getState();
      if (!isConnected || sessionId !== currentSessionId || !isVideoFrame(data)) return;
      try {
        const bytes = frameBytes(data.data);
        const blob = new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'image/jpeg' });
        const frame = {
          url: URL.createObjectURL(blob),
          status: `Live: ${data.width}x${data.height} (${(bytes.length / 1024).toFixed(1)} KB)`,
        };
        if (waiting) URL.revokeObjectURL(waiting.url);
        waiting = null;
        if (loadingSince === null || performance.now() - loadingSince > LOAD_STALLED_MS) show(frame);
        else waiting = frame;
      } catch (err) {
        console.error('Frame decode error:', err);
      }
    };

    const attach = () => {
      client = getPeerClient();
      if (client) client.on('data', onData);
      else if (retries < MAX_RETRIES) {
        retries += 1;
        retryTimer = setTimeout(attach, RETRY_MS);
      }
    };
    attach();

    return () => {
      clearTimeout(retryTimer);
      client?.off('data', onData);
      imageSettled.current = () => {};
      for (const left of [url, waiting?.url]) if (left) URL.revokeObjectURL(left);
      url = null;
      waiting = null;
      setImageUrl(null);
    };
  }, []);

  return (
    <div className="remote-viewer">
      <div className="viewer-status">{status}</div>
      {imageUrl ? (
        <img
          src={imageUrl}
          alt="Remote Screen"
          draggable={false}
          onLoad={() => imageSettled.current()}
          onError={() => imageSettled.current()}
          style={{ display: 'block', cursor: isControlEnabled ? 'none' : 'default' }}
        />
      ) : (
        <p>Connecting to video stream...</p>
      )}
    </div>
  );
}
