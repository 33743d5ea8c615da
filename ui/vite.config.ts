import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Every built file except index.html carries an eight-character content hash, so a
// changed file gets a new name in the embedded asset table.
export default defineConfig({
  plugins: [react()],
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
