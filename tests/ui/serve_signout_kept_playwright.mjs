// A scene submitted from a 3D program by the blocking call (as
// `pmf-bridge-client submit` makes it) while its user signs out, in Debian's
// chromium against `pmf-harness serve`, the farm emulator (its storage reading
// PUT bodies at a paced 400 kB/s) and the plug-in test client:
// - the sign-out, asked during the upload, names the scene as kept;
// - the waiting plug-in hears that its scene is kept and that it waits for the
//   next sign-in of its account (never that it failed), and its poll, signed
//   out, reads the same;
// - the next sign-in sends it on: one job, made once; the row says it was
//   submitted as that job, and the poll reads "submitted" with its number.
// No screen shows a raw code.
// Usage: node serve_signout_kept_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import path from 'node:path';
import { expectNoProblems, fail, goToScreen, manifestScene, pluginClient, signInDemo, startSession, until } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, bridgeClient] = process.argv.slice(2);
const LINE = 400_000; // bytes per second
const TEXTURE = 4_000_000;
const SID = 'sid-signout-kept';
const RAW = /\b(render|api|net|auth|lifecycle|plugin|transfers)\.[a-z-]+/;
const WAITS = 'It waits for the next sign-in of the account that submitted it; it is never sent under another account.';

const session = await startSession('signout-kept', { harness, uiDir, emulator, screensDir });
const { farm } = session;
const scenes = session.tempDir('scenes');
const productDir = path.join(session.dataHome, 'data', 'PloverManticDesktop');
const plugin = pluginClient(bridgeClient, productDir);

try {
  process.env.PMF_BRIDGE_PORTS = '0';
  const { page, problems, shot } = await session.openRestartable();
  await farm.control('POST', '/storage/put-rate', { shared_bytes_per_sec: LINE });
  const bytesRead = async () => (await farm.control('GET', '/storage/put-rate')).bytes_read;
  const wordsAreTheUsers = async (where) => {
    const text = await page.locator('main').innerText();
    const raw = RAW.exec(text);
    if (raw) fail(`${where} shows "${raw[0]}":\n${text}`);
  };

  // 1. The blocking post; the sign-out comes while its upload runs.
  const posting = plugin('submit', manifestScene(scenes, 'signout', SID, TEXTURE), '--client', 'maya');
  await until('the upload reaches the storage', async () => (await bytesRead()) > 0, 20000);
  await page.locator('a.nav-item[href="/settings"]').click();
  await page.locator('.card .setting-row button.btn', { hasText: /^Sign out$/ }).click();
  const question = page.locator('[role=alertdialog]');
  await question.locator('li', { hasText: 'Scenes from a 3D app: shot.mb — kept; they go on once you sign in again' })
    .waitFor({ timeout: 10000 })
    .catch(async () => fail(`the sign-out asked ${await question.innerText().catch(() => 'nothing')}`));
  await shot('signout-kept-question');
  await question.locator('button', { hasText: 'Sign out anyway' }).click();
  await page.locator('form.signin-card').waitFor({ timeout: 15000 });

  // 2. The plug-in hears kept, and what it waits for; its poll says the same.
  const heard = await posting;
  if (heard.body?.status !== 'kept' || heard.body?.code !== 'render.kept-for-sign-in' || !heard.body?.msg?.startsWith(WAITS))
    fail(`the waiting plug-in heard ${JSON.stringify(heard)}`);
  const polled = await plugin('status', SID);
  if (polled.body?.state !== 'kept' || polled.body?.message !== heard.body.msg || polled.body?.code !== 'render.kept-for-sign-in')
    fail(`the poll while signed out read ${JSON.stringify(polled)}`);
  if ((await farm.control('GET', '/render/keys')).keys.length !== 0) fail('a job was asked for while signed out');

  // 3. The next sign-in sends it on: one job.
  await signInDemo(page, farm.info);
  await goToScreen(page, 'Jobs');
  const row = page.locator(`li.plugin-submission[data-submission="${SID}"]`);
  await row.and(page.locator('[data-state=submitted]')).waitFor({ timeout: 60000 });
  const keys = (await farm.control('GET', '/render/keys')).keys;
  const made = keys.filter((k) => k.state === 'created');
  if (made.length !== 1 || made[0].creates !== 1) fail(`the farm made ${JSON.stringify(keys)}`);
  const jobId = made[0].job_id;
  await row.locator('.plugin-state', { hasText: 'Submitted' }).waitFor({ timeout: 5000 });
  await row.locator('.plugin-job', { hasText: `shot.mb (job ${jobId})` }).waitFor({ timeout: 15000 });
  await wordsAreTheUsers('the Jobs screen after the sign-in');
  await until('the poll reads the job', async () => {
    const done = await plugin('status', SID);
    return done.body?.state === 'submitted' && done.body?.job_id === jobId;
  });
  await shot('signout-kept-submitted');

  expectNoProblems(problems);
  console.log(`ok: kept over a sign-out and told so to the waiting plug-in; one job (${jobId}) at the next sign-in`);
} finally {
  await session.close();
}
