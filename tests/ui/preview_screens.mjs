// Screens the end-to-end runs do not reach, for design review in both themes: a
// folder of 100 000 files, the grid, a partial upload, prompts. The built page in
// chromium with a stand-in native side that answers from fixed data and sends
// progress on the channels. It checks nothing; serve_transfers_playwright.mjs is the test.
// Usage: node preview_screens.mjs UI_DIR DIST_DIR SCREENS_DIR
import { readFileSync, existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium, removeAll, shooter, tempDir } from './e2e_env.mjs';

const [uiDir, distDir, screensDir] = process.argv.slice(2).map((p) => path.resolve(p));
mkdirSync(screensDir, { recursive: true });
const userData = tempDir('chromium-preview');
const ORIGIN = 'http://pmf.preview';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.png': 'image/png' };

// The stand-in native side, run in the page before its own script.
function nativeSide() {
  const entries = [
    { key: 'u1001/shots/', name: 'shots', size: 0, is_folder: true, mtime: null },
    { key: 'u1001/textures/', name: 'textures', size: 0, is_folder: true, mtime: null },
    ...Array.from({ length: 100000 }, (_, i) => ({
      key: `u1001/frame_${String(i).padStart(6, '0')}.exr`, name: `frame_${String(i).padStart(6, '0')}.exr`,
      size: 1_000_000 + ((i * 7919) % 9_000_000), is_folder: false, mtime: '2026-12-14T09:30:00.000Z',
    })),
  ];
  const channels = {};
  const settings = { uiTheme: 'dark', spacesView: '[]', uploadKeepLocalPath: true, closeHides: true };
  const deliver = (m) => setTimeout(() => window.__pmfReceive(m), 5);
  const send = (ch, message) => ch && deliver({ kind: 'channel', channel: Number(String(ch).split(':')[1]), message });
  const ev = (o) => ({
    bytesCompleted: 0, totalBytes: 0, filesCompleted: 0, totalFiles: 0, etaSeconds: -1, bytesPerSec: 0, currentFile: '',
    finished: false, outcome: 'in-flight', skipped: 0, failed: 0, failedReason: null, omittedKeys: [], ...o,
  });
  window.__preview = { channels, send, ev };
  const answers = {
    app_settings_get: () => settings,
    app_settings_set: (a) => ({ ...Object.assign(settings, a) }),
    auth_session_state: () => 'signed_in',
    auth_current_user: () => ({ user: { id: 1001, email: 'demo@example.com', username: 'demo' }, space_prefix: 'u1001/', features: { ui_v2: true } }),
    ui_flag_get: () => ({ ui_v2: true, known: true }),
    ui_locale_get: () => ({ detected: 'en-US', effective: 'en-US', chosen: null }),
    last_screen_get: () => '/spaces',
    last_screen_set: () => null,
    upload_active: () => [],
    upload_resume_all: () => ({ resumed: [] }),
    download_resume_all: () => ({ resumed: [] }),
    spaces_list: (a) => (a.prefix ? { entries: [], next_cursor: null } : { entries, next_cursor: null }),
    local_paths_kind: (a) => a.paths.map((p) => ({ path: p, isDir: !p.includes('.') })),
    enumerate_dir_files: (a) => {
      send(a.onScan, { found: 200, done: true });
      return Array.from({ length: 200 }, (_, i) => ({ path: `${a.dir}/f${i}.exr`, size: 4_000_000 }));
    },
    upload_start: (a) => {
      channels.up = a.onProgress;
      send(a.onPrepare, { done: a.entries.length, total: a.entries.length });
      return { job_id: 'job-17' };
    },
    transfer_set_target: () => null,
    upload_pause: () => null,
    spaces_download_keys: (a) => {
      channels.down = a.onProgress;
      return { jobId: 'job-18', totalFiles: 2, totalBytes: 9_000_000, alreadyHere: 1, paths: [], missing: [], truncated: false };
    },
    download_transfer_id: () => 'fold-0123456789abcdef',
    download_start: (a) => {
      channels.down = a.onProgress;
      return { job_id: 'fold-0123456789abcdef', total_files: 120, total_bytes: 480_000_000 };
    },
    'plugin:window|is_maximized': () => false,
    transfers_list: () => [
      { id: 3, kind: 'upload', engineId: 'job-17', backendJobId: null, label: 'shots', prefix: 'u1001/shots/', dest: null, bytesTotal: 800_000_000, bytesDone: 344_000_000, filesTotal: 200, filesDone: 86, filesFailed: 0, state: 'running', paused: false, reasonCode: null, startedAt: 1765870000, updatedAt: 1765870300, finishedAt: null, live: { bytesPerSec: 42_000_000, currentFile: 'f86.exr', lastProgressAt: 1765870300 }, target: '', guideSeen: false },
      { id: 2, kind: 'folder', engineId: 'fold-0123456789abcdef', backendJobId: null, label: 'textures', prefix: 'u1001/textures/', dest: '/home/demo/Downloads/textures', bytesTotal: 480_000_000, bytesDone: 480_000_000, filesTotal: 120, filesDone: 120, filesFailed: 0, state: 'complete', paused: false, reasonCode: null, startedAt: 1765860000, updatedAt: 1765860400, finishedAt: 1765860400, live: null, target: null, guideSeen: true },
      { id: 1, kind: 'upload', engineId: 'job-9', backendJobId: null, label: 'comp_v3', prefix: 'u1001/comp_v3/', dest: null, bytesTotal: 90_000_000, bytesDone: 60_000_000, filesTotal: 30, filesDone: 20, filesFailed: 10, state: 'partial', paused: false, reasonCode: 'uploads.quota-exceeded', startedAt: 1765800000, updatedAt: 1765800500, finishedAt: 1765800500, live: null, target: '', guideSeen: false },
    ],
  };
  window.webkit = {
    messageHandlers: {
      pmf: {
        postMessage(text) {
          const call = JSON.parse(text);
          const a = answers[call.cmd];
          if (!a) return deliver({ kind: 'answer', id: call.id, ok: false, value: { code: 'internal', message: `${call.cmd} is not available yet` } });
          deliver({ kind: 'answer', id: call.id, ok: true, value: a(call.args) });
        },
      },
    },
  };
}

const context = await launchChromium(uiDir, userData);
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.route(`${ORIGIN}/**`, (route) => {
    const u = new URL(route.request().url());
    let file = path.join(distDir, u.pathname);
    if (!existsSync(file) || u.pathname === '/' || !path.extname(file)) file = path.join(distDir, 'index.html');
    route.fulfill({ body: readFileSync(file), contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' });
  });
  await page.addInitScript(nativeSide);
  const shot = shooter(page, screensDir);
  await page.goto(`${ORIGIN}/spaces`);
  await page.locator('.entry-name', { hasText: 'shots' }).waitFor({ timeout: 15000 });
  await shot('preview-spaces-100000');

  await page.locator('[data-testid=upload-open]').click();
  await page.locator('input[name=local-path]').fill('/home/demo/projects/shots');
  await page.locator('.path-prompt button[type=submit]').click();
  await page.locator('.run').first().waitFor();
  await page.waitForFunction(() => window.__preview.channels.up);
  await page.evaluate(() => {
    const { send, channels, ev } = window.__preview;
    send(channels.up, ev({ bytesCompleted: 344_000_000, totalBytes: 800_000_000, filesCompleted: 86, totalFiles: 200, bytesPerSec: 42_000_000, etaSeconds: 11, currentFile: '/home/demo/projects/shots/f86.exr' }));
  });
  await page.waitForTimeout(300);
  await shot('preview-upload-running');

  await page.locator('.entry-check').nth(2).check();
  await page.locator('.entry-check').nth(3).check();
  await page.locator('[data-testid=download-selected]').click();
  await page.locator('input[name=local-path]').fill('/home/demo/Downloads/frames');
  await shot('preview-download-prompt');
  await page.locator('.path-prompt button[type=submit]').click();
  await page.waitForFunction(() => window.__preview.channels.down);
  await page.evaluate(() => {
    const { send, channels, ev } = window.__preview;
    send(channels.up, ev({
      bytesCompleted: 760_000_000, totalBytes: 800_000_000, filesCompleted: 190, totalFiles: 200, finished: true, outcome: 'partial', failed: 10,
      failedReason: 'uploads.quota-exceeded',
      omittedKeys: Array.from({ length: 10 }, (_, i) => ({ key: `u1001/shots/f${190 + i}.exr`, reason: i === 0 ? 'Changed' : 'unsent' })),
    }));
    send(channels.down, ev({ bytesCompleted: 3_000_000, totalBytes: 9_000_000, filesCompleted: 0, totalFiles: 2, bytesPerSec: 12_500_000, etaSeconds: 1 }));
  });
  await page.waitForTimeout(300);
  await shot('preview-upload-partial');

  await page.locator('[aria-label="Delete shots"]').click();
  await shot('preview-delete-folder');
  await page.locator('.modal button', { hasText: 'Cancel' }).click();

  await page.locator('.segment', { hasText: 'Grid' }).click();
  await page.waitForTimeout(300);
  await shot('preview-spaces-grid');
  await page.locator('.segment', { hasText: 'List' }).click();

  await page.locator('a.nav-item', { hasText: 'Transfers' }).click();
  await page.locator('li.transfer').first().waitFor();
  await shot('preview-transfers');
  console.log(`preview screens written to ${screensDir}`);
} finally {
  await context.close().catch(() => {});
  removeAll(userData);
}
