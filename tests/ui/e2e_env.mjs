// What the page's end-to-end runs share: the farm emulator with its demo
// account, `pmf-harness serve` against it, and Debian's chromium.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export function tempDir(tag) {
  return mkdtempSync(path.join(tmpdir(), `pmf-${tag}-`));
}

/** Starts the emulator; resolves with its ready line and the process. */
export async function startFarm(emulator, dataDir) {
  const farm = spawn(emulator, ['--listen', '127.0.0.1:0', '--data', dataDir, '--demo', '--exit-on-stdin-eof'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the farm emulator did not start')), 30000);
    readline.createInterface({ input: farm.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    farm.on('exit', (code) => reject(new Error(`farm emulator ended with ${code}`)));
  });
  const control = async (method, route, body) => {
    const r = await fetch(`${info.control_url}${route}`, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`control ${method} ${route}: HTTP ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const stop = () => {
    farm.stdin.end();
    farm.kill('SIGTERM');
  };
  return { info, control, stop };
}

/** Starts `pmf-harness serve`; resolves with the address it prints. */
export function startServer(harness, farmInfo, dataHome) {
  const server = spawn(harness, ['serve'], {
    env: {
      ...process.env,
      PMF_API_HOST: farmInfo.api_host,
      PMF_EXTRA_CA_FILE: farmInfo.ca_file,
      PMF_S3_ENDPOINT: farmInfo.s3_endpoint,
      PMF_DATA_HOME: dataHome,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = new Promise((resolve, reject) => {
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
  const stop = async () => {
    if (server.exitCode !== null) return;
    const ended = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await ended;
  };
  return { server, url, stop };
}

export async function launchChromium(uiDir, userData) {
  const { chromium } = createRequire(path.join(path.resolve(uiDir), 'package.json'))('playwright-core');
  return chromium.launchPersistentContext(userData, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1180, height: 760 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

/** Screenshots of the page in both themes, named <name>-dark.png and <name>-light.png. */
export function shooter(page, screensDir) {
  const setTheme = (theme) =>
    page.evaluate((th) => {
      document.documentElement.classList.toggle('dark', th === 'dark');
      document.documentElement.classList.toggle('light', th === 'light');
    }, theme);
  return async (name) => {
    if (!screensDir) return;
    const wasDark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
    for (const th of ['dark', 'light']) {
      await setTheme(th);
      // Transitions run to their end, so a finished bar is shown full.
      await page.screenshot({ path: path.join(screensDir, `${name}-${th}.png`), animations: 'disabled' });
    }
    await setTheme(wasDark ? 'dark' : 'light');
  };
}

/** Writes a fixture file, its folders made first; answers its path. */
export function writeFixture(p, text = '') {
  mkdirSync(path.dirname(p), { recursive: true });
  writeFileSync(p, text);
  return p;
}

/** The browser's page at the served address; console errors and page errors go to `problems`. */
export async function openServedPage(context, url, problems) {
  const page = await watchedPage(context, problems);
  await page.goto(url);
  return page;
}

/** Signs the demo account in through the form, the plug-in introduction marked seen first. */
export async function signInDemo(page, farmInfo) {
  await page.locator('form.signin-card').waitFor({ timeout: 15000 });
  await acknowledgePluginIntro(page);
  await page.fill('input[name=username]', farmInfo.demo_username);
  await page.fill('input[name=password]', farmInfo.demo_password);
  await page.click('button[type=submit]');
  await page.locator('[data-testid=nav-account]').waitFor({ timeout: 15000 });
}

/**
 * Waits until the farm lists `n` hub streams of the client. After failed
 * connections before sign-in the client may be in its 30 s polling window first.
 */
export async function waitHubStreams(farm, page, n) {
  const end = Date.now() + 90000;
  while ((await farm.control('GET', '/realtime/streams')).streams.length < n) {
    if (Date.now() > end) throw new Error(`no hub stream after 90 s`);
    await page.waitForTimeout(100);
  }
}

export function removeAll(...dirs) {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}

/**
 * Marks the one-time introduction of automatic plug-in management as seen, so that the run a
 * sign-in starts does not put it over a flow about something else. Call it on the loaded page
 * before signing in.
 */
export async function acknowledgePluginIntro(page) {
  const answer = await page.evaluate(async () => {
    const r = await fetch('/__pmf/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-pmf-token': sessionStorage.getItem('pmf.token') },
      body: JSON.stringify({ client: 'e2e-setup', call: { id: 1, cmd: 'auto_manage_intro_ack', args: {} } }),
    });
    return r.json();
  });
  if (answer?.ok !== true) throw new Error(`auto_manage_intro_ack answered ${JSON.stringify(answer)}`);
}

/** The context's page, with its console errors and page errors pushed to `problems`. */
export async function watchedPage(context, problems) {
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return page;
}
