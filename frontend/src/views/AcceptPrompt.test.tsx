import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { AcceptPrompt } from './AcceptPrompt';
import { answerRequestsWith, useIncomingRequest } from '../peer/incomingRequest';

afterEach(() => {
  answerRequestsWith(null);
  useIncomingRequest.setState({ request: null });
});

function ask(from: string, sessionId: string) {
  act(() => useIncomingRequest.setState({ request: { from, sessionId } }));
}

describe('AcceptPrompt', () => {
  it('renders nothing without a request', () => {
    const { container } = render(<AcceptPrompt />);
    expect(container.innerHTML).toBe('');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['Accept', 'accept'],
    ['Decline', 'decline'],
  ] as const)('%s answers the request once and closes', (label, answer) => {
    const responder = { accept: vi.fn(), decline: vi.fn() };
    answerRequestsWith(responder);
    render(<AcceptPrompt />);
    ask('482913', 'sess-7');

    const dialog = screen.getByRole('dialog', { name: 'Incoming connection' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(screen.getByText('482913 wants to view your screen.')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Decline' }));

    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(responder[answer]).toHaveBeenCalledExactlyOnceWith({ from: '482913', sessionId: 'sess-7' });
    const other = answer === 'accept' ? responder.decline : responder.accept;
    expect(other).not.toHaveBeenCalled();
  });

  it('closes when the request goes away', () => {
    render(<AcceptPrompt />);
    ask('111111', 's');
    expect(screen.getByRole('dialog')).toBeTruthy();
    act(() => useIncomingRequest.setState({ request: null }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
