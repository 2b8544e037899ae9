import { vi } from 'vitest';
import type { MurvexInternals } from '../api';

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * Stands in for the shell's injected bridge. Commands answer through `handlers`
 * (a thrown value or rejected promise becomes the call's rejection); commands
 * without a handler stay pending, like a shell that has not answered yet.
 */
export function installFakeBridge(handlers: Record<string, Handler> = {}) {
  const callbacks = new Map<number, (data: unknown) => void>();
  let nextId = 1;

  const bridge = {
    invoke: vi.fn((cmd: string, args?: Record<string, unknown>) => {
      const handler = handlers[cmd];
      if (!handler) return new Promise<unknown>(() => {});
      try {
        return Promise.resolve(handler(args ?? {}));
      } catch (err) {
        return Promise.reject(err);
      }
    }),
    transformCallback: vi.fn((cb: (data: unknown) => void) => {
      const id = nextId++;
      callbacks.set(id, cb);
      return id;
    }),
    unregisterCallback: vi.fn((id: number) => {
      callbacks.delete(id);
    }),
    runCallback: vi.fn((id: number, data: unknown) => {
      callbacks.get(id)?.(data);
    }),
  } satisfies MurvexInternals;

  window.__MURVEX_INTERNALS__ = bridge;
  return { bridge, callbacks };
}
