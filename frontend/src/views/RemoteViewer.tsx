import { useEffect, useState } from 'react';
import type { PeerClient } from '../peer/PeerClient';
import { getPeerClient } from '../peer/peerService';
import { useConnectionStore, useStreamingStore } from '../stores';

const RETRY_MS = 250;
const MAX_RETRIES = 20;

interface VideoFrame {
  type: 'video-frame';
  width: number;
  height: number;
  data: number[];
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
    // Held here as well as in state so that each frame can revoke the one before it.
    let url: string | null = null;

    const onData = (event: unknown) => {
      const { sessionId, data } = (event ?? {}) as { sessionId?: unknown; data?: unknown };
      const { isConnected, currentSessionId } = useConnectionStore.getState();
      if (!isConnected || sessionId !== currentSessionId || !isVideoFrame(data)) return;
      try {
        const blob = new Blob([new Uint8Array(data.data)], { type: 'image/jpeg' });
        const next = URL.createObjectURL(blob);
        if (url) URL.revokeObjectURL(url);
        url = next;
        setImageUrl(next);
        setStatus(`Live: ${data.width}x${data.height} (${(data.data.length / 1024).toFixed(1)} KB)`);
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
      if (url) URL.revokeObjectURL(url);
      url = null;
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
