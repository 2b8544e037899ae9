import { afterEach, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

it.each([
  ['unset', undefined, 'ws://127.0.0.1:9090'],
  ['empty', '', 'ws://127.0.0.1:9090'],
  ['set by the build', 'ws://signal.example.org:9090', 'ws://signal.example.org:9090'],
])('the signaling address when the build value is %s', async (_name, value, expected) => {
  vi.resetModules();
  vi.stubEnv('VITE_MURVEX_SIGNALING_URL', value);
  const { defaultSignalingUrl } = await import('./config');
  expect(defaultSignalingUrl).toBe(expected);
});
