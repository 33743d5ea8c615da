// A run taken up after a crash is the user's run, in Debian's chromium against
// `pmf-harness serve` and the farm emulator, whose storage reads PUT bodies at a
// shared 1 MB/s: an upload of a folder is killed with SIGKILL at about 30 % and
// the application started again on the same data home. The row taken up again
// is one run on both screens (the same id, the same totals), paused from the
// Transfers screen and from the cloud-space screen (the storage's own count of
// bytes read stops within 2 s), resumed, and cancelled. A second upload, paused
// and then killed, comes back paused and sends nothing until Resume.
// Figures are judged against the storage's count, never against the clock.
// Usage: node serve_resume_control_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { expectNoProblems, fail, goToScreen, invokeCommand, signInDemo, startSession, typePath, until } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const LINE = 1_000_000; // bytes per second
const MIB = 1 << 20;

function makeFolder(dir, count) {
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i++) writeFileSync(path.join(dir, `f${i}.bin`), randomBytes(MIB));
  return count * MIB;
}

const session = await startSession('resumecontrol', { harness, uiDir, emulator, screensDir });
const { farm } = session;
// A killed server's page loses its connection for a moment: not the page's fault.
let restarting = false;
try {
  const work = session.tempDir('local');
  const plates = path.join(work, 'plates');
  const plateBytes = makeFolder(plates, 8);
  const frames = path.join(work, 'frames');
  makeFolder(frames, 4);

  const { page, problems, shot } = await session.open({ ignore: () => restarting });
  await signInDemo(page, farm.info);
  await farm.control('POST', '/storage/put-rate', { shared_bytes_per_sec: LINE });
  const bytesRead = async () => (await farm.control('GET', '/storage/put-rate')).bytes_read;
  const card = (label) => page.locator('.run[data-run-kind=upload]', { hasText: label }).first();
  const row = (label) => page.locator('li.transfer', { has: page.locator('.transfer-label', { hasText: label }) }).first();
  const historyRow = async (label) =>
    ((await invokeCommand(page, 'transfers_list', { filter: {} })).value ?? []).find((r) => r.label === label);

  /** The storage receives nothing more once 2 s have passed after a pause. */
  async function holds(what) {
    await page.waitForTimeout(2000);
    const held = await bytesRead();
    await page.waitForTimeout(1000);
    const after = await bytesRead();
    if (after !== held) fail(`${what}: storage received ${after - held} bytes more 2 s after the pause`);
  }
  /** Bytes move again: the storage's count grows. */
  async function moves(what) {
    const from = await bytesRead();
    await until(`${what}: storage reads again`, async () => (await bytesRead()) > from, 15000);
  }
  /** Kills the server with SIGKILL and starts it again on the same data home; the page reloads. */
  async function crashAndStart() {
    restarting = true;
    const url = await session.restartServer({ kill: true });
    await page.goto(url);
    await page.locator('[data-testid=nav-account]').waitFor({ timeout: 15000 });
    restarting = false;
  }

  // An upload of 8 MiB, killed at about 30 % by the storage's count.
  await goToScreen(page, 'Spaces', 'Cloud spaces');
  await page.locator('[data-testid=upload-open]').click();
  await typePath(page, plates, 'Add');
  await card('plates').waitFor({ timeout: 15000 });
  await until('a third of the folder at the storage', async () => (await bytesRead()) >= plateBytes * 0.3, 60000);
  if (!(await historyRow('plates'))) fail('the upload has no history row');
  await crashAndStart();

  // Taken up by the start: one run with one id and one total on both screens.
  await goToScreen(page, 'Spaces', 'Cloud spaces');
  const resumed = card('plates');
  await resumed.locator('button', { hasText: 'Pause' }).waitFor({ timeout: 20000 });
  const jobId = await resumed.getAttribute('data-job-id');
  const spacesFiles = (await resumed.locator('[data-testid=run-files]').textContent()) ?? '';
  const taken = await historyRow('plates');
  if (!taken || taken.finishedAt != null) fail(`the history row was not taken up: ${JSON.stringify(taken)}`);
  if (taken.engineId !== jobId) fail(`the card steers ${jobId}, the history row ${taken.engineId}`);
  if (!spacesFiles.includes(`of ${taken.filesTotal} files`)) fail(`the card tells ${spacesFiles}, the row ${taken.filesTotal} files`);
  await shot('resume-control-taken-up');

  await goToScreen(page, 'Transfers');
  const transfersRow = row('plates');
  await transfersRow.locator('button', { hasText: 'Pause' }).click();
  await transfersRow.locator('[data-testid=transfer-state]', { hasText: 'Paused' }).waitFor({ timeout: 5000 });
  await holds('Pause on the Transfers screen');
  await transfersRow.locator('button', { hasText: 'Resume' }).click();
  await moves('Resume on the Transfers screen');

  await goToScreen(page, 'Spaces', 'Cloud spaces');
  await resumed.locator('button', { hasText: 'Pause' }).click();
  await resumed.locator('[data-testid=run-state]', { hasText: 'Paused' }).waitFor({ timeout: 5000 });
  await holds('Pause on the cloud-space screen');
  await resumed.locator('button', { hasText: 'Resume' }).click();
  await moves('Resume on the cloud-space screen');
  await resumed.locator('button', { hasText: 'Cancel' }).click();
  await resumed.locator('[data-testid=run-state]', { hasText: 'Cancelled' }).waitFor({ timeout: 15000 });
  await holds('Cancel');
  await until('the history row ends cancelled', async () => {
    const r = await historyRow('plates');
    return r?.finishedAt != null && r.reasonCode === 'cancelled';
  }, 15000);

  // A second upload, paused and killed: it comes back held.
  await page.locator('[data-testid=upload-open]').click();
  await typePath(page, frames, 'Add');
  const second = card('frames');
  await second.locator('button', { hasText: 'Pause' }).waitFor({ timeout: 15000 });
  await moves('the second upload');
  await second.locator('button', { hasText: 'Pause' }).click();
  await until('the paused row is stored', async () => (await historyRow('frames'))?.paused === true, 10000);
  await crashAndStart();

  await goToScreen(page, 'Spaces', 'Cloud spaces');
  const held = card('frames');
  await held.locator('button', { hasText: 'Resume' }).waitFor({ timeout: 20000 });
  await held.locator('[data-testid=run-state]', { hasText: 'Paused' }).waitFor({ timeout: 5000 });
  await holds('the second upload after the start');
  await goToScreen(page, 'Transfers');
  await row('frames').locator('[data-testid=transfer-state]', { hasText: 'Paused' }).waitFor({ timeout: 5000 });
  await shot('resume-control-held');
  await goToScreen(page, 'Spaces', 'Cloud spaces');
  await held.locator('button', { hasText: 'Resume' }).click();
  await held.locator('[data-testid=run-state]', { hasText: 'Finished' }).waitFor({ timeout: 30000 });
  await until('the second history row ends complete', async () => (await historyRow('frames'))?.state === 'complete', 15000);

  expectNoProblems(problems);
  console.log('ok: the run taken up after a kill is one run on both screens, paused, resumed and cancelled from each; ' +
    'a paused run killed comes back paused and finishes after Resume');
} finally {
  await session.close();
}
