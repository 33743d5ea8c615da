// Debian's chromium, driven by playwright-core, against `pmf-harness serve`:
// the page loads under its policy without console errors, every route of the
// navigation shows its screen, and a failing command shows its CmdError.
// Usage: node serve_playwright.mjs PMF_HARNESS UI_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [harness, uiDir] = process.argv.slice(2);
const { chromium } = createRequire(path.join(uiDir, 'package.json'))('playwright-core');

const dataHome = mkdtempSync(path.join(tmpdir(), 'pmf-serve-e2e-'));
const userData = mkdtempSync(path.join(tmpdir(), 'pmf-chromium-'));
const server = spawn(harness, ['serve'], {
  env: { ...process.env, PMF_DATA_HOME: dataHome },
  stdio: ['ignore', 'pipe', 'inherit'],
});

function fail(message) {
  throw new Error(message);
}

const url = await new Promise((resolve, reject) => {
  let out = '';
  const timer = setTimeout(() => reject(new Error(`no address from pmf-harness serve: ${out}`)), 30000);
  server.stdout.on('data', (chunk) => {
    out += chunk;
    const m = /open (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(out);
    if (m) {
      clearTimeout(timer);
      resolve(m[1]);
    }
  });
  server.on('exit', (code) => reject(new Error(`pmf-harness serve ended with ${code}: ${out}`)));
});

let context;
const problems = [];
try {
  context = await chromium.launchPersistentContext(userData, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));

  const response = await page.goto(url);
  const csp = response.headers()['content-security-policy'] ?? '';
  if (!csp.startsWith("default-src 'self'; script-src 'self' 'sha256-")) fail(`page served without its policy: ${csp}`);

  const heading = page.locator('h1.screen-title');
  await heading.filter({ hasText: 'Render jobs' }).waitFor({ timeout: 15000 });
  if (new URL(page.url()).searchParams.has('token')) fail('the token stays in the address bar');

  const routes = [
    ['Assistant', '/assistant', 'Assistant'],
    ['Spaces', '/spaces', 'Cloud spaces'],
    ['3D apps', '/dcc-setup', '3D apps and plug-ins'],
    ['Settings', '/settings', 'Settings'],
    ['Jobs', '/jobs', 'Render jobs'],
  ];
  for (const [link, pathname, title] of routes) {
    await page.locator('a.nav-item', { hasText: link }).click();
    await heading.filter({ hasText: title }).waitFor({ timeout: 5000 });
    const at = new URL(page.url()).pathname;
    if (at !== pathname) fail(`${link} leads to ${at}, not ${pathname}`);
  }
  if ((await page.locator('.toast-text').count()) !== 0) fail('a toast appeared before any command failed');

  // The transfers screen lists transfers through a command that the core
  // does not offer yet: its CmdError ("internal") shows by its code.
  await page.locator('a.nav-item', { hasText: 'Transfers' }).click();
  await heading.filter({ hasText: 'Transfers' }).waitFor({ timeout: 5000 });
  await page
    .locator('.toast-text', { hasText: 'Something went wrong inside the application.' })
    .waitFor({ timeout: 10000 });

  // A reload on a route keeps the connection (the token is in session storage).
  await page.reload();
  await heading.filter({ hasText: 'Transfers' }).waitFor({ timeout: 10000 });
  await page.locator('.toast-text').first().waitFor({ timeout: 10000 });

  if (problems.length) fail(`the page reported problems:\n${problems.join('\n')}`);
  console.log('ok: page loaded under its policy, routes navigated, CmdError shown');
} finally {
  await context?.close().catch(() => {});
  server.kill('SIGTERM');
  rmSync(userData, { recursive: true, force: true });
  rmSync(dataHome, { recursive: true, force: true });
}
