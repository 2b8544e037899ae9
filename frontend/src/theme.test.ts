import { describe, expect, it } from 'vitest';
import css from './styles.css?raw';

function rules(): CSSStyleRule[] {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
  const list = [...style.sheet!.cssRules] as CSSStyleRule[];
  style.remove();
  return list;
}

const rule = (selector: string) => rules().find((r) => r.selectorText === selector);

describe('theme', () => {
  it.each([
    ['--bg-primary', '#0d1117'],
    ['--bg-secondary', '#161b22'],
    ['--bg-tertiary', '#21262d'],
    ['--text-primary', '#f0f6fc'],
    ['--text-secondary', '#8b949e'],
    ['--accent', '#58a6ff'],
    ['--accent-hover', '#79b8ff'],
    ['--success', '#3fb950'],
    ['--warning', '#d29922'],
    ['--danger', '#f85149'],
    ['--border', '#30363d'],
  ])('defines %s as %s on the document root', (name, value) => {
    expect(rule(':root')!.style.getPropertyValue(name).trim()).toBe(value);
  });

  it('defines exactly the eleven colour variables', () => {
    const root = rule(':root')!.style;
    const names = [...Array(root.length).keys()].map((i) => root.item(i));
    expect(names.filter((n) => n.startsWith('--'))).toHaveLength(11);
  });

  it.each([
    '*',
    'body',
    '#root',
    '.app-container',
    '.header',
    '.header h1',
    '.connection-id',
    '.connection-id .label',
    '.main-content',
    '.sidebar',
    '.connect-form',
    '.connect-form input',
    '.connect-form input:focus',
    '.connect-form button',
    '.connect-form button:hover',
    '.connect-form button:disabled',
    '.feature-tabs',
    '.feature-tab',
    '.feature-tab:hover',
    '.feature-tab.active',
    '.viewer-area',
    '.viewer-placeholder',
    '.viewer-placeholder svg',
    '.file-transfer-panel, .clipboard-panel',
    '.file-list',
    '.file-item',
    '.file-item .icon',
    '.file-item .info',
    '.file-item .name',
    '.file-item .size',
    '.file-item .progress',
    '.file-item .progress-bar',
    '.status-indicator',
    '.status-indicator.connected',
    '.status-indicator.disconnected',
    '.status-indicator .dot',
    '.clipboard-content',
    '.clipboard-actions',
    '.clipboard-actions button',
    '.clipboard-actions button:hover',
  ])('has a rule for %s', (selector) => {
    expect(rule(selector)).toBeDefined();
  });

  it.each([
    ['.status-indicator.connected', 'var(--success)', 'rgba(63, 185, 80, 0.1)'],
    ['.status-indicator.disconnected', 'var(--danger)', 'rgba(248, 81, 73, 0.1)'],
  ])('%s tints its pill with a tenth of its colour', (selector, color, background) => {
    const { style } = rule(selector)!;
    expect(style.getPropertyValue('color')).toBe(color);
    expect(style.getPropertyValue('background')).toBe(background);
  });
});
