// @vitest-environment node
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Window } from 'happy-dom';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

// The built index page is served under a policy without inline script or style.
describe('built page', () => {
  const out = mkdtempSync(join(tmpdir(), 'pmf-ui-build-'));
  let html = '';
  let assets: string[] = [];

  beforeAll(async () => {
    await build({
      root: resolve(__dirname, '..'),
      logLevel: 'silent',
      build: { outDir: out, emptyOutDir: true },
    });
    html = readFileSync(join(out, 'index.html'), 'utf8');
    assets = readdirSync(join(out, 'assets'));
  }, 60_000);

  afterAll(() => rmSync(out, { recursive: true, force: true }));

  it('has the fixed shape of the index page', () => {
    expect(html.trimStart().toLowerCase().startsWith('<!doctype html>')).toBe(true);
    const doc = new Window().document;
    doc.write(html);
    const root = doc.documentElement;
    expect(root.getAttribute('lang')).toBe('en');
    expect(root.getAttribute('class')).toBe('dark');
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')).toBe('UTF-8');
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0',
    );
    expect(doc.title).toBe('Plover Mantic');

    const scripts = [...doc.querySelectorAll('script')];
    expect(scripts).toHaveLength(1);
    const script = scripts[0]!;
    expect(script.getAttribute('type')).toBe('module');
    expect(script.hasAttribute('crossorigin')).toBe(true);
    expect(script.getAttribute('src')).toMatch(/^\/assets\/main-[0-9a-z]{8}\.js$/);
    expect(script.textContent).toBe('');

    const links = [...doc.querySelectorAll('link')];
    expect(links).toHaveLength(1);
    expect(links[0]!.getAttribute('rel')).toBe('stylesheet');
    expect(links[0]!.hasAttribute('crossorigin')).toBe(true);
    expect(links[0]!.getAttribute('href')).toMatch(/^\/assets\/main-[0-9a-z]{8}\.css$/);

    expect(doc.querySelectorAll('style, [style]')).toHaveLength(0);
    expect(doc.body.children).toHaveLength(1);
    const mount = doc.body.children[0]!;
    expect(mount.outerHTML).toBe('<div id="root"></div>');

    for (const ref of [script.getAttribute('src')!, links[0]!.getAttribute('href')!]) {
      expect(assets).toContain(ref.slice('/assets/'.length));
    }
  });

  // A rule left open swallows every rule after it as nested ones: they style nothing.
  it('keeps every rule of the style sheet at the top level or inside an at-rule', () => {
    const css = readFileSync(resolve(__dirname, 'theme.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    const open: string[] = [];
    const nested: string[] = [];
    let start = 0;
    for (let i = 0; i < css.length; i++) {
      const c = css[i];
      if (c === '{') {
        const head = css.slice(start, i).trim();
        const parent = open.at(-1);
        if (parent !== undefined && !parent.startsWith('@')) nested.push(`${parent} { ${head}`);
        open.push(head);
        start = i + 1;
      } else if (c === '}') {
        open.pop();
        start = i + 1;
      } else if (c === ';') {
        start = i + 1;
      }
    }
    expect({ nested: nested.slice(0, 5), unclosed: open }).toEqual({ nested: [], unclosed: [] });
  });

  it('names every asset with an eight-character content hash', () => {
    expect(assets.length).toBeGreaterThan(0);
    for (const name of assets) expect(name).toMatch(/^[\w.-]+-[0-9a-z]{8}\.[a-z0-9]+$/);
  });
});
