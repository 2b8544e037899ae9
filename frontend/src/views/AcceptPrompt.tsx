import { useEffect, useRef } from 'react';
import { useIncomingRequest } from '../peer/incomingRequest';
import './AcceptPrompt.css';

/** Asks the host user about an incoming connection, over whatever the page shows. */
export function AcceptPrompt() {
  const request = useIncomingRequest((s) => s.request);
  const accept = useIncomingRequest((s) => s.accept);
  const decline = useIncomingRequest((s) => s.decline);
  const dialog = useRef<HTMLDivElement>(null);
  const open = request !== null;

  // While it asks, the keyboard stays in the prompt: Tab and Shift+Tab go round its buttons,
  // and focus that lands on the page behind comes back to Decline.
  useEffect(() => {
    if (!open) return;
    const buttons = () => [...(dialog.current?.querySelectorAll<HTMLElement>('button:not([disabled])') ?? [])];
    const inside = (node: EventTarget | null) => node instanceof Node && !!dialog.current?.contains(node);
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== 'Tab') return;
      const list = buttons();
      if (list.length === 0) return;
      e.preventDefault();
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = at < 0 ? 0 : (at + (e.shiftKey ? -1 : 1) + list.length) % list.length;
      list[next].focus();
    };
    const onFocusIn = (e: FocusEvent) => {
      if (!inside(e.target)) buttons()[0]?.focus();
    };
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn);
    };
  }, [open]);

  if (request === null) return null;
  return (
    <div className="accept-backdrop">
      <div
        ref={dialog}
        className="accept-prompt"
        role="dialog"
        aria-modal="true"
        aria-labelledby="accept-prompt-title"
        aria-describedby="accept-prompt-text"
      >
        <h2 id="accept-prompt-title">Incoming connection</h2>
        <p id="accept-prompt-text">{request.from} wants to view your screen.</p>
        <div className="accept-actions">
          {/* Focus starts on Decline: a stray Enter must not share the screen. */}
          <button type="button" className="accept-decline" onClick={decline} autoFocus>
            Decline
          </button>
          <button type="button" className="accept-accept" onClick={accept}>
            Accept
          </button>
        </div>
      </div>
    </div>
  );
}
