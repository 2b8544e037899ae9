import { create } from 'zustand';

export interface IncomingRequest {
  from: string;
  sessionId: string;
}

export interface Responder {
  accept(request: IncomingRequest): void;
  decline(request: IncomingRequest): void;
}

export interface IncomingRequestState {
  /** The request the host user is being asked about; one at a time. */
  request: IncomingRequest | null;
  accept(): void;
  decline(): void;
}

// The peer service answers; this module only holds the question, so it imports nothing above it.
let responder: Responder | null = null;

export function answerRequestsWith(r: Responder | null): void {
  responder = r;
}

export const useIncomingRequest = create<IncomingRequestState>()((set, get) => {
  const answer = (accepted: boolean) => {
    const request = get().request;
    if (request === null) return;
    set({ request: null });
    if (accepted) responder?.accept(request);
    else responder?.decline(request);
  };
  return {
    request: null,
    accept: () => answer(true),
    decline: () => answer(false),
  };
});
