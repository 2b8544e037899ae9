import { useIncomingRequest } from '../peer/incomingRequest';
import './AcceptPrompt.css';

/** Asks the host user about an incoming connection, over whatever the page shows. */
export function AcceptPrompt() {
  const request = useIncomingRequest((s) => s.request);
  const accept = useIncomingRequest((s) => s.accept);
  const decline = useIncomingRequest((s) => s.decline);
  if (request === null) return null;
  return (
    <div className="accept-backdrop">
      <div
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
