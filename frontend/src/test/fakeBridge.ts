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
  const arrayTexts = new WeakMap<object, Map<string, { json: string; length: number }>>();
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
    arrayText: vi.fn((payload: unknown, key: string) =>
      payload !== null && typeof payload === 'object' ? arrayTexts.get(payload)?.get(key) : undefined,
    ),
  } satisfies MurvexInternals;

  /**
   * A copy of `payload` as the shell delivers a frame: `payload[key]` (an array) comes as its
   * JSON text, parsed on the first read, and its text is at hand until then.
   */
  function withArrayText<T extends object>(payload: T, key: string): T {
    const json = JSON.stringify((payload as Record<string, unknown>)[key]);
    const copy = { ...payload } as Record<string, unknown>;
    const texts = new Map([[key, { json, length: (JSON.parse(json) as unknown[]).length }]]);
    arrayTexts.set(copy, texts);
    let value: unknown;
    let parsed = false;
    Object.defineProperty(copy, key, {
      get() {
        if (!parsed) {
          value = JSON.parse(json);
          parsed = true;
          texts.delete(key);
        }
        return value;
      },
      enumerable: true,
    });
    return copy as T;
  }

  window.__MURVEX_INTERNALS__ = bridge;
  return { bridge, callbacks, withArrayText };
}
