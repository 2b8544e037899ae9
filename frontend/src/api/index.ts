// The page's only door to the shell. Views import from here and never touch
// window.__MURVEX_INTERNALS__ themselves.

export interface MurvexInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(cb: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, data: unknown): void;
  /** The JSON text of a payload's array that the shell delivered as text, until it is read. */
  arrayText?(payload: unknown, key: string): ArrayText | undefined;
}

/** An array as the shell wrote it: its JSON text and its number of elements. */
export interface ArrayText {
  json: string;
  length: number;
}

declare global {
  interface Window {
    __MURVEX_INTERNALS__?: MurvexInternals;
  }
}

export const BRIDGE_MISSING =
  'Murvex bridge unavailable: this page only works inside the Murvex window';

function internals(): MurvexInternals {
  const bridge = window.__MURVEX_INTERNALS__;
  if (!bridge) throw BRIDGE_MISSING;
  return bridge;
}

/** Calls a back-end or plug-in command; rejects with the shell's error text. */
export async function invoke<T = unknown>(
  cmd: string,
  args?: Record<string, unknown>,
): Promise<T> {
  return (await internals().invoke(cmd, args ?? {})) as T;
}

export interface Event<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

/** Subscribes to a back-end event; resolves with the function that ends the subscription. */
export async function listen<T>(
  event: string,
  handler: (e: Event<T>) => void,
): Promise<UnlistenFn> {
  const bridge = internals();
  const handlerId = bridge.transformCallback(handler as (data: unknown) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: handlerId,
    });
  } catch (err) {
    // The shell never registered it: drop the page-side callback too.
    bridge.unregisterCallback(handlerId);
    throw err;
  }

  let done = false;
  return () => {
    if (done) return;
    done = true;
    invoke('plugin:event|unlisten', { event, eventId }).catch((err) => {
      console.error(`Failed to stop listening to ${event}:`, err);
    });
    bridge.unregisterCallback(handlerId);
  };
}

/**
 * The JSON text of `payload[key]` when the shell delivered that array as text and nothing has
 * read it yet: a page that only passes the array on can pass the text on instead and skip the
 * parse. Reading `payload[key]` parses it as usual; undefined whenever there is no such text.
 */
export function arrayText(payload: unknown, key: string): ArrayText | undefined {
  return window.__MURVEX_INTERNALS__?.arrayText?.(payload, key);
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

/** The native open dialog: one path, several paths, or null when cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}
