import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { StatusPill } from './StatusPill';

describe('StatusPill', () => {
  it.each([
    [true, '482910', 'connected', 'Connected to 482910'],
    [false, '482910', 'disconnected', 'Not connected'],
    [false, null, 'disconnected', 'Not connected'],
  ])('isConnected %s, remoteId %s: class %s, text "%s"', (isConnected, remoteId, cls, text) => {
    const { container } = render(<StatusPill isConnected={isConnected} remoteId={remoteId} />);
    const pill = container.firstElementChild!;
    expect(pill.className).toBe(`status-indicator ${cls}`);
    expect(pill.textContent).toBe(text);
    expect(pill.querySelector('.dot')).not.toBeNull();
  });
});
