import { useEffect, useState } from 'react';
import { flushSync } from 'react-dom';
import type { PeerClient } from '../peer/PeerClient';
import { getPeerClient } from '../peer/peerService';
import { useConnectionStore, useStreamingStore } from '../stores';
import { FramePresenter, pageHooks } from './framePresenter';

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

export function RemoteViewer() {
  const isControlEnabled = useStreamingStore((s) => s.isControlEnabled);
  const [imageUrl, setImageUrl] = useState<string | null>(null);
  const [status, setStatus] = useState('Waiting for stream...');

  useEffect(() => {
    let client: PeerClient | null = null;
    let retries = 0;
    let retryTimer: ReturnType<typeof setTimeout> | undefined;
    const presenter = new FramePresenter({
      ...pageHooks,
      // At once, not at React's next turn: the decoded picture goes into this rendering update.
      show: (url, text) =>
        flushSync(() => {
          setImageUrl(url);
          setStatus(text);
        }),
      onError: (err) => console.error('Frame decode error:', err),
    });

    const onData = (event: unknown) => {
      const { sessionId, data } = (event ?? {}) as { sessionId?: unknown; data?: unknown };
      const { isConnected, currentSessionId } = useConnectionStore.getState();
      if (!isConnected || sessionId !== currentSessionId || !isVideoFrame(data)) return;
      try {
        const bytes = frameBytes(data.data);
        presenter.push({
          bytes,
          status: `Live: ${data.width}x${data.height} (${(bytes.length / 1024).toFixed(1)} KB)`,
        });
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
      presenter.close();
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
          style={{ display: 'block', cursor: isControlEnabled ? 'none' : 'default' }}
        />
      ) : (
        <p>Connecting to video stream...</p>
      )}
    </div>
  );
}
