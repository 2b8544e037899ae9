import { vi } from 'vitest';

/**
 * jsdom has no object URLs: this records every one made (with its blob) and every
 * revocation, until the returned `restore`.
 */
export function installObjectUrls() {
  const made: { url: string; blob: Blob }[] = [];
  const revoked: string[] = [];
  const create = vi.fn((blob: Blob) => {
    const url = `blob:murvex/${made.length + 1}`;
    made.push({ url, blob });
    return url;
  });
  const revoke = vi.fn((url: string) => {
    revoked.push(url);
  });
  const saved = { create: URL.createObjectURL, revoke: URL.revokeObjectURL };
  URL.createObjectURL = create;
  URL.revokeObjectURL = revoke;
  return {
    made,
    revoked,
    /** URLs made and not yet revoked. */
    live: () => made.map((m) => m.url).filter((u) => !revoked.includes(u)),
    restore() {
      URL.createObjectURL = saved.create;
      URL.revokeObjectURL = saved.revoke;
    },
  };
}
