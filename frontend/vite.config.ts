import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    watch: false,
    css: true,
    // Timing is tested with fake timers, so a long limit hides no slowness; it only keeps
    // a loaded build machine from failing the first, cold test of a file.
    testTimeout: 30000,
  },
});
