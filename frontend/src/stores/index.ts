import { useClipboardStore } from './clipboardStore';
import { useConnectionStore } from './connectionStore';
import { useFileTransferStore } from './fileTransferStore';
import { useStreamingStore } from './streamingStore';

export { useConnectionStore, type ConnectionState } from './connectionStore';
export { useStreamingStore, type StreamingState } from './streamingStore';
export {
  useFileTransferStore,
  makeFileId,
  fileEntryKey,
  MAX_FILE_ENTRIES,
  type FileEntry,
  type FileInfo,
  type FileDirection,
  type FileStatus,
  type FileTransferState,
} from './fileTransferStore';
export { useClipboardStore, type ClipboardState } from './clipboardStore';

/** Puts all four stores back to their initial state; for tests, which share one page. */
export function resetStoresForTests(): void {
  for (const store of [useConnectionStore, useStreamingStore, useFileTransferStore, useClipboardStore]) {
    const s = store as unknown as { setState(v: unknown, replace: boolean): void; getInitialState(): unknown };
    s.setState(s.getInitialState(), true);
  }
}
