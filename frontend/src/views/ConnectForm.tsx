import { useEffect, useState } from 'react';
import { invoke } from '../api';
import { connectToRemote, disconnectFromRemote, getPeerClient, initPeerClient } from '../peer/peerService';
import { useConnectionStore } from '../stores';

type ServerStatus = 'connecting' | 'connected' | 'disconnected';

const STATUS: Record<ServerStatus, { dot: string; text: string }> = {
  connecting: { dot: 'var(--warning)', text: 'Connecting...' },
  connected: { dot: 'var(--success)', text: 'Server connected' },
  disconnected: { dot: 'var(--danger)', text: 'Server disconnected' },
};

export function ConnectForm() {
  const isConnected = useConnectionStore((s) => s.isConnected);
  const [serverStatus, setServerStatus] = useState<ServerStatus>('connecting');
  const [typedId, setTypedId] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // The server status is decided once: later socket losses and reconnections do not change it.
  useEffect(() => {
    (async () => {
      try {
        const deviceId = await invoke<string>('get_device_id');
        await initPeerClient(deviceId);
        setServerStatus('connected');
      } catch (err) {
        console.error('Failed to initialize P2P:', err);
        setServerStatus('disconnected');
        setError('Failed to connect to signaling server');
      }
    })();
  }, []);

  const connect = async () => {
    const remoteId = typedId.trim();
    if (!remoteId) return;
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
      setBusy(false);
    }
  };

  // Only informs: whatever the answer, the Connect button stays usable.
  const lookup = async () => {
    const remoteId = typedId.trim();
    const client = getPeerClient();
    if (!remoteId || !client) return;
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
        <div style={{ color: 'var(--danger)', fontSize: '0.85rem', marginTop: 8 }}>{error}</div>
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
