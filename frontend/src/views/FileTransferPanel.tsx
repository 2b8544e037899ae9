import { memo, useEffect, useRef, useState, type DragEvent } from 'react';
import { invoke, open } from '../api';
import { DocumentIcon, DownloadIcon, UploadIcon } from '../components/icons';
import { PanelHeader } from '../components/PanelHeader';
import { Placeholder } from '../components/Placeholder';
import { fileEntryKey, useConnectionStore, useFileTransferStore, type FileEntry } from '../stores';
import { formatSize } from './formatSize';

interface FileInfo {
  name: string;
  size: number;
}

async function fileInfo(path: string): Promise<FileInfo> {
  const info = await invoke<Partial<FileInfo> | null>('get_file_info', { path });
  if (typeof info?.name !== 'string' || typeof info.size !== 'number') {
    throw new Error(`unexpected file information for ${path}`);
  }
  return { name: info.name, size: info.size };
}

function sendFile(fileId: string, path: string) {
  invoke('send_file', { fileId, path }).catch((err) => console.error('Failed to send file:', err));
}

function stateText(file: FileEntry) {
  if (file.status === 'completed') return 'Complete';
  if (file.status === 'error') return 'Failed';
  return `${file.progress}%`;
}

// An entry is drawn again only when it changes: a list of many must not cost them all per add.
const FileItem = memo(function FileItem({ file }: { file: FileEntry }) {
  return (
    <div className="file-item">
      <div className="icon">
        {file.direction === 'upload' ? (
          <UploadIcon size={20} label="Upload" />
        ) : (
          <DownloadIcon size={20} label="Download" />
        )}
      </div>
      <div className="info">
        <div className="name" title={file.name}>
          {file.name}
        </div>
        <div className="size">{`${formatSize(file.size)} • ${stateText(file)}`}</div>
        {file.status === 'transferring' && (
          <div className="progress" role="progressbar" aria-valuenow={file.progress}>
            <div className="progress-bar" style={{ width: `${file.progress}%` }} />
          </div>
        )}
      </div>
    </div>
  );
});

const FileList = memo(function FileList({ files }: { files: FileEntry[] }) {
  if (files.length === 0) {
    return <p style={{ textAlign: 'center', color: 'var(--text-secondary)' }}>No files in transfer queue</p>;
  }
  return (
    <div className="file-list">
      {files.map((file) => (
        <FileItem key={fileEntryKey(file)} file={file} />
      ))}
    </div>
  );
});

// The least time between two drawings of the list while the peer keeps announcing files.
const LIST_SPACING_MS = 100;

/**
 * The store's list, taken at once when it changes after a quiet spell. In a burst, one drawing
 * at a time: the next take waits until the last drawing is on the page and then as long again
 * as it took (at least LIST_SPACING_MS). A flood of announcements so costs a few drawings, not
 * one per message, and the page's other messages keep flowing however slow a drawing is.
 */
function useSpacedFiles(): FileEntry[] {
  const [files, setFiles] = useState(() => useFileTransferStore.getState().files);
  const link = useRef({
    shown: files,
    drawing: false,
    pending: false,
    takenAt: 0,
    nextAt: -Infinity,
    timer: null as ReturnType<typeof setTimeout> | null,
    take: () => {},
  });

  useEffect(() => {
    const l = link.current;
    const schedule = () => {
      if (l.drawing || l.timer !== null) return;
      const wait = l.nextAt - performance.now();
      if (wait <= 0) l.take();
      else l.timer = setTimeout(l.take, wait);
    };
    l.take = () => {
      l.timer = null;
      l.pending = false;
      const latest = useFileTransferStore.getState().files;
      if (latest === l.shown) return;
      l.shown = latest;
      l.drawing = true;
      l.takenAt = performance.now();
      setFiles(latest);
    };
    l.take(); // what changed before the subscription
    const unsubscribe = useFileTransferStore.subscribe(() => {
      l.pending = true;
      schedule();
    });
    return () => {
      unsubscribe();
      if (l.timer !== null) clearTimeout(l.timer);
      l.timer = null;
    };
  }, []);

  useEffect(() => {
    // The taken list is on the page.
    const l = link.current;
    if (!l.drawing) return;
    l.drawing = false;
    const now = performance.now();
    l.nextAt = now + Math.max(LIST_SPACING_MS, now - l.takenAt);
    if (l.pending && l.timer === null) l.timer = setTimeout(l.take, l.nextAt - now);
  }, [files]);

  return files;
}

const buttonBase = { padding: '8px 16px', borderRadius: 6, cursor: 'pointer' } as const;

export function FileTransferPanel() {
  const isConnected = useConnectionStore((s) => s.isConnected);
  const files = useSpacedFiles();
  const addFile = useFileTransferStore((s) => s.addFile);
  const clearCompleted = useFileTransferStore((s) => s.clearCompleted);

  if (!isConnected) {
    return (
      <Placeholder icon={<DocumentIcon />}>
        <p>Connect to a remote device to transfer files</p>
      </Placeholder>
    );
  }

  // One failing path stops the rest of the choice; entries added before it stay.
  const sendFiles = async () => {
    try {
      const chosen = await open({ multiple: true, directory: false });
      if (!chosen) return;
      const paths = Array.isArray(chosen) ? chosen : [chosen];
      for (const path of paths) {
        const info = await fileInfo(path);
        sendFile(addFile({ name: info.name, size: info.size, direction: 'upload' }), path);
      }
    } catch (err) {
      console.error('File selection error:', err);
    }
  };

  const stop = (e: DragEvent) => {
    e.preventDefault();
    e.stopPropagation();
  };

  const onDrop = (e: DragEvent) => {
    stop(e);
    for (const file of Array.from(e.dataTransfer.files)) {
      const id = addFile({ name: file.name, size: file.size, direction: 'upload' });
      // Only a file object that knows its place on disk can be sent; the web view's do not.
      const path = (file as File & { path?: unknown }).path;
      if (typeof path === 'string' && path) sendFile(id, path);
    }
  };

  const anyCompleted = files.some((f) => f.status === 'completed');

  return (
    <div className="file-transfer-panel" onDragOver={stop} onDrop={onDrop}>
      <PanelHeader title="File Transfer">
        <div style={{ display: 'flex', gap: 8 }}>
          <button
            type="button"
            onClick={() => void sendFiles()}
            style={{
              ...buttonBase,
              background: 'var(--accent)',
              color: 'var(--bg-primary)',
              border: 'none',
              fontWeight: 600,
            }}
          >
            Send Files
          </button>
          {anyCompleted && (
            <button
              type="button"
              onClick={clearCompleted}
              style={{
                ...buttonBase,
                background: 'var(--bg-tertiary)',
                color: 'var(--text-secondary)',
                border: '1px solid var(--border)',
              }}
            >
              Clear Completed
            </button>
          )}
        </div>
      </PanelHeader>

      <div
        style={{
          border: '2px dashed var(--border)',
          borderRadius: 8,
          padding: 32,
          textAlign: 'center',
          color: 'var(--text-secondary)',
          marginBottom: 16,
        }}
      >
        Drag and drop files here to send
      </div>

      <FileList files={files} />
    </div>
  );
}
