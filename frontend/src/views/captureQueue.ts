import { invoke } from '../api';

// Capture starts and stops go to the back end one at a time, each after the previous one
// answered, so a restart (stop, then start) always ends with the start's capture running.
let tail: Promise<unknown> = Promise.resolve();

export function queueCaptureCommand(
  cmd: 'start_screen_capture' | 'stop_screen_capture',
  args?: Record<string, unknown>,
) {
  const run = tail.then(() => invoke(cmd, args));
  tail = run.catch(() => {});
  return run;
}

/** Forgets commands still waiting; only tests need this, between cases. */
export function resetCaptureQueue() {
  tail = Promise.resolve();
}
