import { useEffect, useState } from 'react';
import { invoke } from './api';
import { Placeholder } from './components/Placeholder';
import { StatusPill } from './components/StatusPill';
import { reloadPage } from './page';
import { useConnectionStore } from './stores';
import { AcceptPrompt } from './views/AcceptPrompt';
import { ClipboardPanel } from './views/ClipboardPanel';
import { ConnectForm } from './views/ConnectForm';
import { FileTransferPanel } from './views/FileTransferPanel';
import { RemoteViewer } from './views/RemoteViewer';
import { Sharer } from './views/Sharer';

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

export default function App() {
  // Whatever "mode-change" carries; only the three known modes render anything.
  const [mode, setMode] = useState<unknown>('idle');
  const [activeTab, setActiveTab] = useState<Tab>('screen');
  const [deviceId, setDeviceId] = useState(PENDING_ID);
  const [monitors, setMonitors] = useState<MonitorInfo[]>([]);

  const isConnected = useConnectionStore((s) => s.isConnected);
  const remoteId = useConnectionStore((s) => s.remoteId);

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
          {mode === 'idle' && <ConnectForm />}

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
            <Placeholder>
              <p>Ready to connect</p>
              <p>Enter a Device ID on the left to control it.</p>
            </Placeholder>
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
              <Sharer displayIndex={0} />
            </>
          )}

          {/* Only the active tab's view is mounted: a switch runs the previous one's clean-up. */}
          {mode === 'controller' && activeTab === 'screen' && <RemoteViewer />}
          {mode === 'controller' && activeTab === 'files' && <FileTransferPanel />}
          {mode === 'controller' && activeTab === 'clipboard' && <ClipboardPanel />}
        </main>
      </div>

      <AcceptPrompt />
    </div>
  );
}
