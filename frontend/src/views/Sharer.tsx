import { useEffect, useRef, useState } from 'react';
import { arrayText } from '../api';
import { subscribe } from '../api/subscribe';
import { getPeerClient } from '../peer/peerService';
import { useConnectionStore } from '../stores';
import { queueCaptureCommand } from './captureQueue';

export interface ScreenFramePayload {
  width: number;
  height: number;
  data: number[];
  format: string;
}

const kb = (bytes: number) => (bytes / 1024).toFixed(1);

// Every change on screen costs a repaint, and without compositing a repaint of these lines cost
// the host page about 14 ms and the shell 8 ms: as much as the frame's own road through them.
// So the counters show their latest values at most this often, the first frame's at once.
export const COUNTERS_MS = 250;

interface Counters {
  sent: number;
  lastSize: number;
}

/** The "video-frame" message's JSON text up to its array: `{"type":...,"data":`. */
const videoFrameHead = (width: number, height: number) =>
  JSON.stringify({ type: 'video-frame', width, height }).slice(0, -1) + ',"data":';

export function Sharer({ displayIndex }: { displayIndex: number }) {
  const currentSessionId = useConnectionStore((s) => s.currentSessionId);
  const [{ sent, lastSize }, setShown] = useState<Counters>({ sent: 0, lastSize: 0 });
  const counters = useRef<Counters>({ sent: 0, lastSize: 0 });
  const display = useRef<{ at: number; timer?: ReturnType<typeof setTimeout> }>({ at: -Infinity });

  useEffect(() => {
    const d = display.current;
    return () => clearTimeout(d.timer);
  }, []);

  useEffect(() => {
    console.log(`[Sharer] Initializing for display ${displayIndex}`);
    queueCaptureCommand('start_screen_capture', { displayIndex }).catch((err) =>
      console.error('[Sharer] Failed to start capture:', err),
    );

    const show = () => {
      const d = display.current;
      d.at = Date.now();
      d.timer = undefined;
      setShown({ ...counters.current });
    };
    const count = (bytes: number) => {
      counters.current = { sent: counters.current.sent + 1, lastSize: bytes };
      const d = display.current;
      if (d.timer !== undefined) return; // the latest values go with the update already due
      // Bounded: a clock set back must not hold the counters.
      const wait = Math.min(COUNTERS_MS, d.at + COUNTERS_MS - Date.now());
      if (wait <= 0) show();
      else d.timer = setTimeout(show, wait);
    };

    let ended = false;
    const onFrame = ({ payload }: { payload: ScreenFramePayload }) => {
      // The shell may hand the bytes over as JSON text: passed on as it is, never parsed here.
      const text = payload ? arrayText(payload, 'data') : undefined;
      if (!payload || (!text && !Array.isArray(payload.data))) {
        console.warn('[Sharer] Ignoring a frame without image bytes');
        return;
      }
      const { width, height } = payload;
      const bytes = text ? text.length : payload.data.length;
      const client = getPeerClient();
      if (Math.random() > 0.98) {
        console.log(`[Sharer] Frame ${width}x${height}, ${bytes} bytes`);
      }
      if (!client || !currentSessionId) {
        console.warn('[Sharer] Cannot send: No PeerClient or SessionID');
        return;
      }
      // The server has thrown an ended session away: its frames would only cost the upload.
      // The capture goes on, and a new session restarts this start with its own id.
      const { isConnected, currentSessionId: activeId } = useConnectionStore.getState();
      if (!isConnected || activeId !== currentSessionId) {
        if (!ended) console.log(`[Sharer] Session ${currentSessionId} ended; frames are no longer sent`);
        ended = true;
        return;
      }
      // The byte array goes on exactly as the back end sent it.
      const sent = text
        ? client.sendDataText(currentSessionId, videoFrameHead(width, height), text.json, '}')
        : client.sendData(currentSessionId, { type: 'video-frame', width, height, data: payload.data });
      if (sent) count(bytes);
      else console.warn('[Sharer] Failed to send frame (Channel closed?)');
    };

    const unsubscribe = subscribe<ScreenFramePayload>(
      'screen-frame',
      onFrame,
      '[Sharer] Failed to listen for frames:',
    );

    return () => {
      queueCaptureCommand('stop_screen_capture').catch((err) =>
        console.error('[Sharer] Failed to stop capture:', err),
      );
      unsubscribe();
    };
  }, [displayIndex, currentSessionId]);

  return (
    <div className="sharer">
      <h3>SHARING ACTIVE</h3>
      <p>Session: {currentSessionId ?? 'None'}</p>
      <p>Frames Sent: {sent}</p>
      <p>Last Frame: {kb(lastSize)} KB</p>
    </div>
  );
}
