import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { catalogueColumn, UI_LOCALES } from './src/i18n/localeTags';

const TEXTS = fileURLToPath(new URL('./src/i18n/texts.json', import.meta.url));
const TABLE_PREFIX = 'virtual:texts/';

/**
 * The page's texts have one source, src/i18n/texts.json: each key with its texts
 * side by side, one per locale (catalogueColumn). `import table from 'virtual:texts/<tag>'` is that
 * locale's flat table (key → text, in source order), built here; a key without a
 * text for the tag is left out, so it shows its en-US text.
 */
function textTables(): Plugin {
  const locales = new Set<string>(UI_LOCALES);
  const columns = new Set<string>(UI_LOCALES.map(catalogueColumn));
  function tableOf(tag: string): Record<string, string> {
    if (!locales.has(tag)) throw new Error(`virtual:texts/${tag}: "${tag}" is no locale of the page`);
    const column = catalogueColumn(tag);
    const source: unknown = JSON.parse(readFileSync(TEXTS, 'utf8'));
    if (typeof source !== 'object' || source === null || Array.isArray(source)) throw new Error(`${TEXTS}: not an object`);
    const table: Record<string, string> = {};
    for (const [key, texts] of Object.entries(source as Record<string, unknown>)) {
      if (typeof texts !== 'object' || texts === null || Array.isArray(texts)) throw new Error(`${TEXTS}: "${key}" is not a set of texts`);
      for (const [t, text] of Object.entries(texts as Record<string, unknown>)) {
        if (!columns.has(t)) throw new Error(`${TEXTS}: "${key}" has a text for "${t}", which is no locale of the page`);
        if (typeof text !== 'string') throw new Error(`${TEXTS}: "${key}" [${t}] is not a text`);
      }
      if (!Object.hasOwn(texts, 'en-US')) throw new Error(`${TEXTS}: "${key}" has no en-US text`);
      const text = (texts as Record<string, string>)[column];
      if (text !== undefined) table[key] = text;
    }
    return table;
  }
  return {
    name: 'pmf-text-tables',
    resolveId(id) {
      return id.startsWith(TABLE_PREFIX) ? `\0${id}` : null;
    },
    load(id) {
      if (!id.startsWith(`\0${TABLE_PREFIX}`)) return null;
      this.addWatchFile(TEXTS);
      return `export default ${JSON.stringify(tableOf(id.slice(TABLE_PREFIX.length + 1)))};\n`;
    },
  };
}

// Every built file except index.html carries an eight-character content hash, so a
// changed file gets a new name in the embedded asset table.
export default defineConfig({
  plugins: [react(), textTables()],
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The content-security policy admits no inline script, so no preload polyfill.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: { main: 'index.html' },
      output: {
        hashCharacters: 'base36',
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    // Tests that import a whole screen pay its transform, which took over 15 s
    // on a loaded machine: the limit only catches a hang.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
