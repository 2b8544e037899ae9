// A peer announcing files as fast as the server relays them, measured as the page meets it:
// each message in a task of its own, the Files panel open. `npx vitest bench --run`.
import { bench, describe } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { FileTransferPanel } from './FileTransferPanel';
import { connectedPeer, joinAsController, resetPage } from '../test/peerHarness';
import { installShell } from '../test/shellDouble';
import { useConnectionStore, useFileTransferStore } from '../stores';

const COUNT = 10_001;
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const quiet = { time: 0, iterations: 5, warmupIterations: 0, warmupTime: 0 };

describe('10,001 file-starts', () => {
  bench(
    'store alone: addFile',
    () => {
      useFileTransferStore.setState({ files: [] });
      const { addFile } = useFileTransferStore.getState();
      for (let i = 0; i < COUNT; i++) addFile({ name: `f${i}.bin`, size: i, direction: 'download' });
    },
    quiet,
  );

  bench(
    'relayed with the Files panel open, then "session-ended"',
    async () => {
      installShell({});
      useFileTransferStore.setState({ files: [] });
      const { socket } = await connectedPeer('222222');
      await joinAsController(socket, '111111', 'S1');
      render(<FileTransferPanel />);
      // Updates come from socket tasks here, as in the page, not from inside act().
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
      const started = performance.now();
      for (let i = 0; i < COUNT; i++) {
        const payload = JSON.stringify({ type: 'file-start', name: `f${i}.bin`, size: i });
        socket.receive({ type: 'relay', sessionId: 'S1', payload });
        if (i % 16 === 15) await nextTask(); // a socket hands over a few messages per task
      }
      socket.receive({ type: 'session-ended', sessionId: 'S1' });
      const ended = performance.now();
      while (document.querySelector('.file-transfer-panel')) await nextTask();
      const drawn = performance.now();
      console.log(
        `  session-ended handled after ${(ended - started).toFixed(0)} ms, placeholder drawn after ` +
          `${(drawn - started).toFixed(0)} ms; ${useFileTransferStore.getState().files.length} entries kept, ` +
          `connected: ${useConnectionStore.getState().isConnected}`,
      );
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
      await act(async () => cleanup());
      resetPage();
    },
    { ...quiet, iterations: 1 },
  );
});
