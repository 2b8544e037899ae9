import { describe, expect, it } from 'vitest';
import { formatSize } from './formatSize';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024 KB'],
    [1234567, '1.18 MB'],
    [1024 ** 4, '1 TB'],
    // Past TB the unit list ends: the value grows instead of the unit running out.
    [1024 ** 5, '1024 TB'],
  ])('%d bytes -> "%s"', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
