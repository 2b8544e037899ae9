import { describe, expect, it } from 'vitest';
import html from '../index.html?raw';
import icon from '../public/vite.svg?raw';

describe('index.html', () => {
  const doc = new DOMParser().parseFromString(html, 'text/html');

  it('declares language, character set, viewport and title', () => {
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.characterSet).toBe('UTF-8');
    expect(doc.querySelector('meta[name=viewport]')!.getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0',
    );
    expect(doc.title).toBe('Murvex - Remote Desktop');
  });

  it('links the SVG page icon by its asset path', () => {
    const link = doc.querySelector('link[rel=icon]')!;
    expect(link.getAttribute('type')).toBe('image/svg+xml');
    expect(link.getAttribute('href')).toBe('/vite.svg');
  });

  it('resets margins and keeps the page from scrolling as a whole', () => {
    const style = doc.createElement('style');
    style.textContent = doc.head.querySelector('style')!.textContent;
    document.head.appendChild(style);
    const rules = [...style.sheet!.cssRules] as CSSStyleRule[];
    style.remove();
    const decl = (sel: string, prop: string) =>
      rules.find((r) => r.selectorText === sel)!.style.getPropertyValue(prop);
    expect(['margin', 'padding', 'box-sizing'].map((p) => decl('*', p))).toEqual(['0px', '0px', 'border-box']);
    expect(['height', 'width', 'overflow'].map((p) => decl('html, body, #root', p))).toEqual([
      '100%',
      '100%',
      'hidden',
    ]);
  });

  it('has one empty #root as the whole body', () => {
    expect(doc.body.children).toHaveLength(1);
    expect(doc.body.firstElementChild!.outerHTML).toBe('<div id="root"></div>');
  });
});

describe('page icon', () => {
  const svg = new DOMParser().parseFromString(icon, 'image/svg+xml').documentElement;

  it('is a 100 by 100 drawing of five shapes', () => {
    expect(svg.getAttribute('viewBox')).toBe('0 0 100 100');
    expect([...svg.children].map((c) => c.tagName)).toEqual(['rect', 'rect', 'rect', 'circle', 'line']);
  });

  it.each([
    [0, 'screen', { x: '10', y: '15', width: '80', height: '55', rx: '5', fill: '#21262d', stroke: '#58a6ff', 'stroke-width': '3' }],
    [1, 'neck', { x: '35', y: '70', width: '30', height: '5', fill: '#58a6ff' }],
    [2, 'foot', { x: '40', y: '75', width: '20', height: '10', fill: '#58a6ff' }],
    [3, 'lens', { cx: '50', cy: '42', r: '15', fill: 'none', stroke: '#3fb950', 'stroke-width': '3' }],
    [4, 'handle', { x1: '60', y1: '52', x2: '70', y2: '62', stroke: '#3fb950', 'stroke-width': '3', 'stroke-linecap': 'round' }],
  ])('shape %i (%s) has its geometry and paint', (index, _, attrs) => {
    const shape = svg.children[index];
    const actual = Object.fromEntries([...shape.attributes].map((a) => [a.name, a.value]));
    expect(actual).toEqual(attrs);
  });
});
