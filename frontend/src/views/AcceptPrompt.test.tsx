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

  describe('keeps the keyboard inside while open', () => {
    const focused = () => (document.activeElement as HTMLElement | null)?.textContent ?? null;
    const page = () =>
      render(
        <>
          <button type="button">Behind</button>
          <AcceptPrompt />
        </>,
      );

    it.each<[string, { key: string; shift?: boolean }[], string[]]>([
      ['Tab goes round', [{ key: 'Tab' }, { key: 'Tab' }, { key: 'Tab' }], ['Accept', 'Decline', 'Accept']],
      ['Shift+Tab goes round the other way', [{ key: 'Tab', shift: true }, { key: 'Tab', shift: true }], ['Accept', 'Decline']],
      ['other keys leave the focus', [{ key: 'a' }, { key: 'ArrowRight' }], ['Decline', 'Decline']],
    ])('%s', (_name, keys, after) => {
      page();
      ask('482913', 's');
      expect(focused()).toBe('Decline');
      const seen = keys.map(({ key, shift }) => {
        fireEvent.keyDown(document.activeElement!, { key, shiftKey: shift ?? false });
        return focused();
      });
      expect(seen).toEqual(after);
    });

    it('focus sent to the page behind comes back to Decline, and Tab from outside goes in', () => {
      page();
      ask('482913', 's');
      screen.getByRole('button', { name: 'Behind', hidden: true }).focus();
      expect(focused()).toBe('Decline');
      (document.activeElement as HTMLElement).blur();
      fireEvent.keyDown(document.body, { key: 'Tab' });
      expect(focused()).toBe('Decline');
    });

    it('lets the page have the keyboard again once closed', () => {
      page();
      ask('482913', 's');
      act(() => useIncomingRequest.setState({ request: null }));
      const behind = screen.getByRole('button', { name: 'Behind' });
      behind.focus();
      const tab = fireEvent.keyDown(behind, { key: 'Tab' });
      expect(tab).toBe(true); // not prevented
      expect(document.activeElement).toBe(behind);
    });
  });
});
