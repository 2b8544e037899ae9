import { useEffect, useState } from 'react';
import { invoke } from './api';
import { reloadPage } from './page';

export interface MonitorInfo {
  id: number;
  x: number;
  y: number;
  width: number;
  height: number;
  is_primary: boolean;
  scale_factor: number;
}

type Tab = 'screen' | 'files' | 'clipboard';

const TABS: { tab: Tab; label: string }[] = [
  { tab: 'screen', label: 'Screen Sharing' },
  { tab: 'files', label: 'File Transfer' },
  { tab: 'clipboard', label: 'Clipboard' },
];

export const PENDING_ID = '------';
export const FAILED_ID = '000000';

export function StatusPill({
  isConnected,
  remoteId,
}: {
  isConnected: boolean;
  remoteId: string | null;
}) {
  return (
    <div className={`status-indicator ${isConnected ? 'connected' : 'disconnected'}`}>
      <span className="dot" />
      <span>{isConnected ? `Connected to ${remoteId}` : 'Not connected'}</span>
    </div>
  );
}

export default function App() {
  // Whatever "mode-change" carries; only the three known modes render anything.
  const [mode, setMode] = useState<unknown>('idle');
  const [activeTab, setActiveTab] = useState<Tab>('screen');
  const [deviceId, setDeviceId] = useState(PENDING_ID);
  const [monitors, setMonitors] = useState<MonitorInfo[]>([]);

  // Slot for ConnectionStore's isConnected and remoteId: until the stores
  // exist nothing can start a session, so the pill always reads "Not connected".
  const isConnected = false;
  const remoteId: string | null = null;

  useEffect(() => {
    invoke('get_device_id')
      .then((id) => setDeviceId(typeof id === 'string' ? id : FAILED_ID))
      .catch(() => setDeviceId(FAILED_ID));

    invoke('get_monitors')
      .then((list) => {
        if (Array.isArray(list)) setMonitors(list as MonitorInfo[]);
        else console.error('Failed to get monitors: unexpected answer', list);
      })
      .catch((err) => console.error('Failed to get monitors:', err));
  }, []);

  useEffect(() => {
    const onModeChange = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      console.log('Switching mode to:', detail);
      setMode(detail);
    };
    window.addEventListener('mode-change', onModeChange);
    return () => window.removeEventListener('mode-change', onModeChange);
  }, []);

  return (
    <div className="app-container">
      <header className="header">
        <h1>Murvex</h1>
        <div className="connection-id">
          <span className="label">Your ID</span>
          <span>{deviceId}</span>
        </div>
        <StatusPill isConnected={isConnected} remoteId={remoteId} />
      </header>

      <div className="main-content">
        <aside className="sidebar">
          {/* idle: ConnectForm mounts here */}

          {mode === 'host' && (
            <>
              <p style={{ color: 'var(--success)', fontWeight: 600 }}>● SHARING LIVE</p>
              <p style={{ color: 'var(--text-secondary)' }}>Remote user is viewing your screen</p>
              <button type="button" onClick={reloadPage}>
                Stop Sharing
              </button>
            </>
          )}

          {mode === 'controller' && (
            <>
              <div className="feature-tabs">
                {TABS.map(({ tab, label }) => (
                  <button
                    key={tab}
                    type="button"
                    className={`feature-tab${tab === activeTab ? ' active' : ''}`}
                    onClick={() => setActiveTab(tab)}
                  >
                    {label}
                  </button>
                ))}
              </div>
              <button type="button" onClick={reloadPage}>
                Disconnect
              </button>
            </>
          )}
        </aside>

        <main className="viewer-area">
          {mode === 'idle' && (
            <div className="viewer-placeholder">
              <p>Ready to connect</p>
              <p>Enter a Device ID on the left to control it.</p>
            </div>
          )}

          {mode === 'host' && (
            <>
              <h2>Select Monitor to Share</h2>
              {/* Deliberately unbound: sharing always captures display 0. */}
              <select>
                {monitors.map((m, i) => (
                  <option key={i} value={i}>
                    {`Display ${i + 1} (${m.width}x${m.height})`}
                  </option>
                ))}
              </select>
              {/* Sharer with displayIndex 0 mounts here */}
            </>
          )}

          {/* controller: the view of activeTab mounts here (RemoteViewer, FileTransferPanel or ClipboardPanel) */}
        </main>
      </div>
    </div>
  );
}
