import { listen, type Event } from './index';

/**
 * Subscribes to a back-end event for as long as the returned function is not called.
 * The subscription answers asynchronously; one that answers after the stop is ended at
 * once, and no event reaches the handler after the stop.
 */
export function subscribe<T>(event: string, handler: (e: Event<T>) => void, failure: string): () => void {
  let active = true;
  let unlisten: (() => void) | null = null;
  listen<T>(event, (e) => {
    if (active) handler(e);
  })
    .then((stop) => {
      if (active) unlisten = stop;
      else stop();
    })
    .catch((err) => console.error(failure, err));
  return () => {
    active = false;
    unlisten?.();
  };
}
