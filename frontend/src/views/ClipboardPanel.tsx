import { useEffect } from 'react';
import { invoke } from '../api';
import { subscribe } from '../api/subscribe';
import { ClipboardIcon } from '../components/icons';
import { PanelHeader } from '../components/PanelHeader';
import { Placeholder } from '../components/Placeholder';
import { useClipboardStore, useConnectionStore } from '../stores';

const SYNC_MS = 500;

export function ClipboardPanel() {
  const isConnected = useConnectionStore((s) => s.isConnected);
  const { localContent, remoteContent, syncEnabled, setLocalContent, setRemoteContent, toggleSync } =
    useClipboardStore();

  // Auto-sync. Starting again on every change of localContent puts the next read a full
  // period after the change was taken.
  useEffect(() => {
    if (!isConnected || !syncEnabled) return;
    let stopped = false;
    const timer = setInterval(() => {
      invoke<string>('read_clipboard').then(
        (text) => {
          // An answer that arrives after the timer ended belongs to nobody.
          if (stopped || typeof text !== 'string') return;
          if (text === useClipboardStore.getState().localContent) return;
          setLocalContent(text);
          invoke('send_clipboard', { content: text }).catch((err) =>
            console.error('Failed to send clipboard:', err),
          );
        },
        () => {
          // No text on the clipboard is the usual reason; the next read tries again.
        },
      );
    }, SYNC_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [isConnected, syncEnabled, localContent, setLocalContent]);

  useEffect(() => {
    if (!isConnected) return;
    return subscribe<unknown>(
      'clipboard-update',
      ({ payload }) => {
        if (typeof payload !== 'string') return;
        setRemoteContent(payload);
        if (syncEnabled) {
          invoke('write_to_clipboard', { content: payload }).catch((err) =>
            console.error('Failed to write clipboard:', err),
          );
        }
      },
      'Failed to listen for clipboard updates:',
    );
  }, [isConnected, syncEnabled, setRemoteContent]);

  if (!isConnected) {
    return (
      <Placeholder icon={<ClipboardIcon />}>
        <p>Connect to a remote device to share clipboard</p>
      </Placeholder>
    );
  }

  const sendToRemote = async () => {
    try {
      const text = await invoke<string>('read_clipboard');
      setLocalContent(text);
      await invoke('send_clipboard', { content: text });
    } catch (err) {
      console.error('Failed to send clipboard:', err);
    }
  };

  const copyToLocal = async () => {
    const text = remoteContent;
    try {
      await invoke('write_to_clipboard', { content: text });
      setLocalContent(text);
    } catch (err) {
      console.error('Failed to copy to clipboard:', err);
    }
  };

  const column = (title: string, text: string, action: string, onClick: () => void) => (
    <div>
      <h3 style={{ fontSize: '0.9rem', color: 'var(--text-secondary)', marginBottom: 8 }}>{title}</h3>
      <div
        className="clipboard-content"
        role="textbox"
        aria-readonly="true"
        aria-multiline="true"
        aria-label={title}
      >
        {text || '(empty)'}
      </div>
      <div className="clipboard-actions">
        <button type="button" onClick={onClick}>
          {action}
        </button>
      </div>
    </div>
  );

  return (
    <div className="clipboard-panel">
      <PanelHeader title="Clipboard Sync">
        <label style={{ display: 'flex', alignItems: 'center', gap: 8, cursor: 'pointer' }}>
          <input
            type="checkbox"
            checked={syncEnabled}
            onChange={toggleSync}
            style={{ width: 16, height: 16 }}
          />
          Auto-sync
        </label>
      </PanelHeader>
      <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 16 }}>
        {column('Local Clipboard', localContent, 'Send to Remote', () => void sendToRemote())}
        {column('Remote Clipboard', remoteContent, 'Copy to Local', () => void copyToLocal())}
      </div>
    </div>
  );
}
