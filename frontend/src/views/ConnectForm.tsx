import { useEffect, useRef, useState } from 'react';
import { invoke } from '../api';
import { connectToRemote, disconnectFromRemote, getPeerClient, initPeerClient } from '../peer/peerService';
import { useServerStatus, type ServerStatus } from '../peer/serverStatus';
import { useConnectionStore } from '../stores';

const STATUS: Record<ServerStatus, { dot: string; text: string }> = {
  connecting: { dot: 'var(--warning)', text: 'Connecting...' },
  connected: { dot: 'var(--success)', text: 'Server connected' },
  disconnected: { dot: 'var(--danger)', text: 'Server disconnected' },
};

const SERVER_FAILED = 'Failed to connect to signaling server';

// The server's words for a refused registration, as a user reads them.
const REFUSALS: Record<string, string> = {
  'Peer id is registered by a live connection': 'this device ID is in use by another connection',
};

const refusalText = (said: string) =>
  `${SERVER_FAILED}: ${REFUSALS[said] ?? (said || 'the server refused this device ID')}`;

interface ErrorLine {
  text: string;
  /** About the server link, so it goes once the server registers us. */
  server: boolean;
}

export function ConnectForm() {
  const isConnected = useConnectionStore((s) => s.isConnected);
  const server = useServerStatus();
  const [startFailed, setStartFailed] = useState(false);
  const [typedId, setTypedId] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setErrorLine] = useState<ErrorLine | null>(null);
  // Set before the field is disabled: the blur that disabling causes must not look anything up.
  const connecting = useRef(false);
  const setError = (text: string | null) => setErrorLine(text === null ? null : { text, server: false });

  useEffect(() => {
    (async () => {
      try {
        const deviceId = await invoke<string>('get_device_id');
        await initPeerClient(deviceId);
      } catch (err) {
        console.error('Failed to initialize P2P:', err);
        setStartFailed(true);
        setErrorLine({ text: SERVER_FAILED, server: true });
      }
    })();
  }, []);

  // The line follows the link for the life of the page: a refusal says why, a later
  // registration takes back what was said about the server.
  useEffect(() => {
    if (server.refusal !== null) setErrorLine({ text: refusalText(server.refusal), server: true });
    else if (server.status === 'connected') setErrorLine((e) => (e?.server ? null : e));
  }, [server.status, server.refusal]);

  // A start that failed before a client existed leaves the store "connecting"; only a
  // registration takes a failed start back.
  const serverStatus: ServerStatus = startFailed && server.status !== 'connected' ? 'disconnected' : server.status;

  const connect = async () => {
    const remoteId = typedId.trim();
    if (!remoteId) return;
    connecting.current = true;
    setError(null);
    setBusy(true);
    try {
      await connectToRemote(remoteId);
      setTypedId('');
      window.dispatchEvent(new CustomEvent('mode-change', { detail: 'controller' }));
    } catch (err) {
      console.error(err);
      setError(err instanceof Error ? err.message : 'Connection failed');
    } finally {
      connecting.current = false;
      setBusy(false);
    }
  };

  // Only informs: whatever the answer, the Connect button stays usable.
  const lookup = async () => {
    const remoteId = typedId.trim();
    const client = getPeerClient();
    if (!remoteId || !client || connecting.current) return;
    const result = await client.lookup(remoteId);
    if (result.online) setError(null);
    else if (result.found) setError('Peer is offline');
    else setError('Peer not found');
  };

  const serverReady = serverStatus === 'connected';
  const status = STATUS[serverStatus];

  return (
    <div className="connect-form">
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 8,
          marginBottom: 8,
          fontSize: '0.8rem',
          color: serverReady ? 'var(--success)' : 'var(--text-secondary)',
        }}
      >
        <span style={{ width: 8, height: 8, borderRadius: '50%', background: status.dot }} />
        <span>{status.text}</span>
      </div>

      <input
        type="text"
        placeholder="Enter remote ID"
        value={typedId}
        onChange={(e) => setTypedId(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') void connect();
        }}
        onBlur={() => void lookup()}
        disabled={isConnected || busy || !serverReady}
      />

      {error !== null && (
        <div style={{ color: 'var(--danger)', fontSize: '0.85rem', marginTop: 8 }}>{error.text}</div>
      )}

      <div style={{ marginTop: 12 }}>
        {isConnected ? (
          <button type="button" onClick={disconnectFromRemote}>
            Disconnect
          </button>
        ) : (
          <button type="button" onClick={() => void connect()} disabled={busy || !serverReady}>
            {busy ? 'Connecting...' : 'Connect'}
          </button>
        )}
      </div>
    </div>
  );
}
