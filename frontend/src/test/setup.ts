import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

// jsdom decodes no images; here every image decodes at once. The viewer's own tests decode
// by hand.
HTMLImageElement.prototype.decode = () => Promise.resolve();

afterEach(() => {
  cleanup();
  delete window.__MURVEX_INTERNALS__;
});
