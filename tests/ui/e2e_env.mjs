// What the page's end-to-end runs share: the farm emulator with its demo
// account, `pmf-harness serve` against it, and Debian's chromium.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { lstatSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));

// A run on a node the page's packages cannot use ends here with the reason,
// instead of waiting out its time limit.
{
  const lock = path.join(here, '..', '..', 'ui', 'package-lock.json');
  const reason = createRequire(import.meta.url)('../../tools/node_need.cjs').unfitReason(lock, process.version);
  if (reason) {
    console.error(`${reason}. Run the stories on the node the page is built with (tools/bootstrap brings one).`);
    process.exit(1);
  }
}

// What the run writes lives in one folder of its own, "pmf-run-<pid>" in the
// temporary folder, removed when it ends; the folders of gone runs are
// removed first. The rule of the C++ tests (tests/support/run_folder.hpp).
const RUN_FOLDER = /^pmf-run-(\d+)(?:-|$)/;
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
};
// A gone run's folder may hold the folder of a run still going; one it cannot read it keeps.
const holdsALiveRun = (dir) => {
  try {
    return readdirSync(dir, { withFileTypes: true }).some((e) => {
      const m = RUN_FOLDER.exec(e.name);
      return m && e.isDirectory() && (alive(Number(m[1])) || holdsALiveRun(path.join(dir, e.name)));
    });
  } catch {
    return true;
  }
};
// Never through a mount below it.
const removeRunFolder = (dir) => execFileSync('rm', ['-rf', '--one-file-system', dir], { stdio: 'ignore' });
function sweep(base) {
  for (const name of readdirSync(base)) {
    const m = RUN_FOLDER.exec(name);
    const folder = path.join(base, name);
    if (!m || Number(m[1]) === process.pid || alive(Number(m[1]))) continue;
    const st = lstatSync(folder, { throwIfNoEntry: false });
    if (st?.isDirectory() && st.uid === process.getuid() && !holdsALiveRun(folder)) removeRunFolder(folder);
  }
}
// Short, as a socket's path in it must stay within its bound; one of this name
// left by a gone process of the same number is taken again.
function ownRunFolder(base) {
  const run = path.join(base, `pmf-run-${process.pid}`);
  const st = lstatSync(run, { throwIfNoEntry: false });
  if (st?.isDirectory() && st.uid === process.getuid()) removeRunFolder(run);
  try {
    mkdirSync(run, { mode: 0o700 });
    return run;
  } catch {
    return mkdtempSync(`${run}-`); // another's stands there
  }
}
// A story started inside a run (make test's) keeps to that run's folder.
const insideRun = (dir) => {
  const m = RUN_FOLDER.exec(path.basename(dir));
  return m !== null && Number(m[1]) !== process.pid && alive(Number(m[1]));
};
if (!insideRun(path.resolve(tmpdir()))) {
  const base = path.resolve(tmpdir());
  sweep(base);
  const run = ownRunFolder(base);
  process.env.TMPDIR = run;
  process.on('exit', () => removeRunFolder(run));
  for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]])
    process.on(signal, () => process.exit(code));
}

/** The exit code of a run that could not test anything yet (ctest's SKIP_RETURN_CODE). */
export const SKIP = 77;

export function fail(message) {
  throw new Error(message);
}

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
  /** Ends the server: SIGTERM, or SIGKILL as a crash or a killed process ends it. */
  const stop = async (signal = 'SIGTERM') => {
    if (server.exitCode !== null || server.signalCode !== null) return;
    const ended = new Promise((r) => server.once('exit', r));
    server.kill(signal);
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

/**
 * One flow's farm emulator, started here, with temporary folders for the server's data home,
 * the farm and chromium; `tempDir(name)` makes more, and `close` removes them all. `open`
 * starts `pmf-harness serve` and chromium and loads the page, so what the server must find
 * at its start (fixtures, environment) comes before it.
 */
export async function startSession(tag, { harness, uiDir, emulator, screensDir }) {
  const dirs = [];
  const dir = (name) => {
    const d = tempDir(`${name}-${tag}`);
    dirs.push(d);
    return d;
  };
  const dataHome = dir('serve');
  const farmData = dir('farm');
  const userData = dir('chromium');
  if (screensDir) mkdirSync(screensDir, { recursive: true });
  let farm;
  try {
    farm = await startFarm(emulator, farmData);
  } catch (e) {
    removeAll(...dirs);
    throw e;
  }
  let serve;
  let context;
  return {
    farm,
    dataHome,
    tempDir: dir,
    /**
     * Answers {page, problems, shot, response}: `response` is the page's load, `ignore` leaves
     * console errors out of `problems`, `watchPolicy` names each policy violation in the console.
     */
    async open({ ignore, watchPolicy = false } = {}) {
      serve = startServer(harness, farm.info, dataHome);
      const url = await serve.url;
      context = await launchChromium(uiDir, userData);
      const problems = [];
      const page = await watchedPage(context, problems, ignore);
      if (watchPolicy) {
        await page.addInitScript(() => {
          document.addEventListener('securitypolicyviolation', (e) =>
            console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`),
          );
        });
      }
      const shot = shooter(page, screensDir);
      const response = await page.goto(url);
      return { page, problems, shot, response };
    },
    /**
     * Opens the page signed in to the demo account, with `restart(kill)`: the server started
     * again on the same data home (after SIGKILL with `kill`) and the page opened on it. The
     * connection errors of a restart are not the page's problems while it lasts.
     */
    async openRestartable() {
      let restarting = false;
      const ignore = (text) =>
        restarting &&
        /ERR_INCOMPLETE_CHUNKED_ENCODING|ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|status of 503/.test(text);
      const opened = await this.open({ ignore });
      const { page } = opened;
      await signInDemo(page, farm.info);
      /**
       * With `inPlace` the page is not loaded again: it is left open on the address the server
       * keeps, sees the server gone and finds it back by itself, as a user's open window does.
       * `whileDown` runs between the stop and the start (the farm changed while nothing runs).
       */
      const restart = async (kill = false, { inPlace = false, whileDown = async () => {} } = {}) => {
        restarting = true;
        const gone = page.locator('[data-testid=core-gone]');
        await this.stopServer({ kill });
        // Seen gone first, so that the page found afterwards is the new server's.
        if (inPlace) await gone.waitFor({ timeout: 30000 });
        await whileDown();
        const url = await this.startServerAgain({ sameAddress: inPlace });
        if (inPlace) await gone.waitFor({ state: 'detached', timeout: 60000 });
        else await page.goto(url);
        await page.locator('[data-testid=nav-account]').waitFor({ timeout: 30000 });
        restarting = false;
      };
      return { ...opened, restart };
    },
    /** Stops the server: SIGTERM, or with `kill` SIGKILL, leaving what it had in flight as a crash leaves it. */
    async stopServer({ kill = false } = {}) {
      await serve.stop(kill ? 'SIGKILL' : 'SIGTERM');
    },
    /**
     * Starts the server again on the same data home; answers its address. With `sameAddress`
     * it takes the address it kept (a page left open finds it by itself); without, a new one,
     * which the flow opens itself.
     */
    async startServerAgain({ sameAddress = false } = {}) {
      if (!sameAddress) rmSync(path.join(dataHome, 'data', 'PloverManticDesktop', 'serve-address.json'), { force: true });
      serve = startServer(harness, farm.info, dataHome);
      return serve.url;
    },
    /** Stops the server and starts it again on the same data home; answers its new address. */
    async restartServer({ kill = false } = {}) {
      await this.stopServer({ kill });
      return this.startServerAgain();
    },
    async close() {
      await context?.close().catch(() => {});
      if (serve) await serve.stop().catch(() => {});
      farm.stop();
      removeAll(...dirs);
    },
  };
}

/** Fails with every problem the page reported, when there is one. */
export function expectNoProblems(problems) {
  if (problems.length) fail(`the page reported problems:\n${problems.join('\n')}`);
}

/** Opens a screen by its navigation link and waits for its title. */
export async function goToScreen(page, link, title = link, timeout = 5000) {
  await page.locator('a.nav-item', { hasText: link }).click();
  await page.locator('h1.screen-title', { hasText: title }).waitFor({ timeout });
}

/**
 * Closes the toasts shown; one that goes by itself meanwhile is no fault (and is not
 * waited for the 30 s a click would wait for it to come back).
 */
export async function closeToasts(page) {
  // Until none is left: a click lost on a loaded machine leaves an old toast
  // that a later wait for the same words would take for a new one.
  for (let round = 0; round < 30; round++) {
    const buttons = await page.locator('.toast-close').all();
    if (buttons.length === 0) return;
    // A toast that went by itself meanwhile has nothing left to click.
    for (const b of buttons) await b.click({ timeout: 1000 }).catch(() => {});
  }
  fail('the toasts could not be closed');
}

/** Switches automatic downloads on in the settings; answers the folder they go to, as the page shows it. */
export async function enableAutoDownload(page) {
  await goToScreen(page, 'Settings');
  const section = page.locator('[data-testid=autodl-settings]');
  await section.waitFor({ timeout: 10000 });
  const enabled = section.locator('#autodl-enabled');
  if (!(await enabled.isChecked())) await enabled.click();
  await page.waitForFunction(() => document.querySelector('#autodl-enabled')?.checked === true, null, { timeout: 5000 });
  return (await section.locator('code.output-dir').first().textContent()) ?? '';
}

/** Opens a job's page on its Output tab, as a link from the tray or a notification does. */
export async function openJobOutput(page, jobId, title) {
  await page.evaluate(
    (p) => window.__pmfReceive({ kind: 'event', event: 'lifecycle-navigate', payload: p }),
    `/jobs/${jobId}`,
  );
  // The summary lands above the tabs when the job is read: a click before that can miss its tab.
  await page.locator('h1.screen-title', { hasText: title }).waitFor({ timeout: 15000 });
  await page.locator('[role=tab]', { hasText: 'Output' }).click();
}

/** Ticks a job's automatic download on its Output tab. */
export async function tickAutoDownload(page, jobId, title) {
  await openJobOutput(page, jobId, title);
  const tick = page.locator(`#autodl-${jobId}`);
  await tick.waitFor({ timeout: 10000 });
  await tick.click();
  await page.waitForFunction((id) => document.querySelector(`#autodl-${id}`)?.checked === true, jobId, { timeout: 5000 });
}

/** Types a local path into the path prompt and submits it with the button named `submit`. */
export async function typePath(page, p, submit) {
  const input = page.locator('input[name=local-path]');
  await input.waitFor({ timeout: 5000 });
  await input.fill(p);
  await page.locator('.path-prompt button[type=submit]', { hasText: submit }).click();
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

/**
 * A Maya scene in `scenes`/`dir` with a texture of `textureBytes` random bytes (a while on a
 * paced line) and the sidecars its plug-in writes beside it; answers the scene's path.
 */
export function manifestScene(scenes, dir, sid, textureBytes) {
  const put = (rel, text) => writeFixture(path.join(scenes, dir, rel), text);
  const scene = put('shot.mb', 'maya binary');
  const tex = put('tex/wall.png', randomBytes(textureBytes));
  put('shot_scene_info.json', JSON.stringify({ submission_id: sid, generated_at: 't1', software: 'Maya2024' }));
  put('shot_files.json', JSON.stringify({
    submission_id: sid,
    generated_at: 't1',
    project_files: [{ path_local: scene, path_server: `${dir}/shot.mb` }, { path_local: tex, path_server: `${dir}/tex/wall.png` }],
  }));
  return scene;
}

/** The plug-in test client on a data folder: each call answers its HTTP status and the JSON body it printed. */
export function pluginClient(bridgeClient, productDir) {
  const run = promisify(execFile);
  return async (...args) => {
    const { stdout } = await run(bridgeClient, ['--data', productDir, ...args]).catch((e) => e);
    const nl = stdout.indexOf('\n');
    const text = stdout.slice(nl + 1).trim();
    return { status: Number(stdout.slice(0, nl).split(' ')[0]), body: text ? JSON.parse(text) : null };
  };
}

/**
 * Signs the demo account in through the form. The plug-in introduction is marked seen first,
 * unless the flow is about it (`keepIntro`).
 */
export async function signInDemo(page, farmInfo, { keepIntro = false } = {}) {
  await page.locator('form.signin-card').waitFor({ timeout: 15000 });
  if (!keepIntro) await acknowledgePluginIntro(page);
  await page.fill('input[name=username]', farmInfo.demo_username);
  await page.fill('input[name=password]', farmInfo.demo_password);
  await page.click('button[type=submit]');
  await page.locator('[data-testid=nav-account]').waitFor({ timeout: 15000 });
}

/** Polls `pred` until it holds; fails the run with `what` after `limitMs`. */
export async function until(what, pred, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (!(await pred())) {
    if (Date.now() > end) fail(`${what}: not within ${limitMs / 1000} s`);
    await new Promise((r) => setTimeout(r, 100));
  }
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
  const answer = await invokeCommand(page, 'auto_manage_intro_ack', {}, 'e2e-setup');
  if (answer?.ok !== true) throw new Error(`auto_manage_intro_ack answered ${JSON.stringify(answer)}`);
}

/** A command called straight through the page's IPC, with the page's token; answers its answer. */
export function invokeCommand(page, cmd, args = {}, client = 'e2e-probe') {
  return page.evaluate(
    async ([c, a, who]) => {
      const r = await fetch('/__pmf/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-pmf-token': sessionStorage.getItem('pmf.token') },
        body: JSON.stringify({ client: who, call: { id: 1, cmd: c, args: a } }),
      });
      return r.json();
    },
    [cmd, args, client],
  );
}

/**
 * The commands of `calls` ([cmd, args] pairs) that the core does not offer yet. The arguments
 * of a probe should change nothing and raise no page event.
 */
export async function missingCommands(page, calls) {
  const missing = [];
  for (const [cmd, args] of calls) {
    const answer = await invokeCommand(page, cmd, args);
    if (answer?.ok === false && /is not available yet/.test(answer.value?.message ?? '')) missing.push(cmd);
  }
  return missing;
}

/** True when the core offers every command of `calls`; otherwise says which not and marks the run skipped. */
export async function offersAll(page, calls) {
  const missing = await missingCommands(page, calls);
  if (!missing.length) return true;
  console.log(`skipped: ${missing.join(', ')} ${missing.length === 1 ? 'is' : 'are'} not available yet`);
  process.exitCode = SKIP;
  return false;
}

/**
 * The context's page, with its console errors and page errors pushed to `problems`; a console
 * error whose text `ignore` accepts is left out.
 */
export async function watchedPage(context, problems, ignore = () => false) {
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !ignore(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return page;
}
