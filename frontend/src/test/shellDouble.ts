import { act } from '@testing-library/react';
import { installFakeBridge } from './fakeBridge';

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * The fake bridge with working event subscriptions: `emit` runs the page's live
 * listeners of an event the way the shell does, and `calls` lists what a command was sent.
 */
export function installShell(handlers: Record<string, Handler> = {}) {
  let nextEventId = 1;
  const { bridge, callbacks, withArrayText } = installFakeBridge({
    'plugin:event|listen': () => nextEventId++,
    'plugin:event|unlisten': () => null,
    ...handlers,
  });

  const listeners = (event: string) =>
    bridge.invoke.mock.calls
      .filter(([cmd, args]) => cmd === 'plugin:event|listen' && args?.event === event)
      .map(([, args]) => args!.handler as number)
      .filter((id) => callbacks.has(id));

  return {
    bridge,
    listeners,
    emit(event: string, payload: unknown) {
      act(() => {
        for (const id of listeners(event)) callbacks.get(id)?.({ event, id: 0, payload });
      });
    },
    /** As `emit`, with the payload's `key` array delivered as JSON text, as the shell sends frames. */
    emitWithArrayText(event: string, payload: object, key = 'data') {
      const delivered = withArrayText(payload, key);
      act(() => {
        for (const id of listeners(event)) callbacks.get(id)?.({ event, id: 0, payload: delivered });
      });
      return delivered;
    },
    calls: (cmd: string) => bridge.invoke.mock.calls.filter(([c]) => c === cmd).map(([, args]) => args),
    commands: () => bridge.invoke.mock.calls.map(([c]) => c).filter((c) => !c.startsWith('plugin:event|')),
  };
}
