// A plug-in submission kept through a spell of a busy farm, as a German-speaking
// user meets it, in Debian's chromium against `pmf-harness serve`, the farm
// emulator (its storage reading PUT bodies at a paced 2 MB/s) and the plug-in
// test client (pmf-bridge-client over the loopback bridge):
// - while the farm answers 503 to the job's creation, the plug-in hears, in
//   German, that the farm is busy and the scene is kept (never that it is
//   done), and its poll reads "kept";
// - the server is killed (SIGKILL) and started again while the spell lasts:
//   the Jobs and Transfers screens list the kept submission at once, before
//   the farm is asked anything, and the poll still reads "kept";
// - the spell ends and Resume sends it: one job, made once; the rows say it
//   was submitted as that job, and the poll reads "submitted" with its number.
// No screen shows a raw code or an English word of the core.
// Usage: node serve_kept_story_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import path from 'node:path';
import { expectNoProblems, fail, goToScreen, invokeCommand, manifestScene, pluginClient, startSession, until } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, bridgeClient] = process.argv.slice(2);
const LINE = 2_000_000; // bytes per second
const SID = 'sid-kept-story';
// Raw codes of the core, and the English words it would otherwise send.
const RAW = /\b(render|api|net|auth|lifecycle|plugin)\.[a-z-]+|Kept:|the app has kept|Waiting for the farm|Retrying|Submitted/;

const session = await startSession('kept-story', { harness, uiDir, emulator, screensDir });
const { farm } = session;
const scenes = session.tempDir('scenes');
const productDir = path.join(session.dataHome, 'data', 'PloverManticDesktop');

const plugin = pluginClient(bridgeClient, productDir);

try {
  process.env.PMF_BRIDGE_PORTS = '0';
  // A killed server's page loses its connection for a moment: not the page's fault.
  const { page, problems, shot, restart } = await session.openRestartable();
  // The transfer history records from the launch after the account's first sign-in.
  await restart(false);
  const set = await invokeCommand(page, 'ui_locale_set', { tag: 'de-DE' });
  if (set?.ok !== true) fail(`ui_locale_set answered ${JSON.stringify(set)}`);
  await page.reload();
  await page.locator('[data-testid=nav-account]').waitFor({ timeout: 15000 });
  await farm.control('POST', '/storage/put-rate', { shared_bytes_per_sec: LINE });

  const row = page.locator(`li.plugin-submission[data-submission="${SID}"]`);
  const transferRow = page.locator('li.transfer', { has: page.locator('.transfer-label', { hasText: 'shot.mb' }) });
  const wordsAreTheUsers = async (where) => {
    const text = await page.locator('main').innerText();
    const raw = RAW.exec(text);
    if (raw) fail(`${where} shows "${raw[0]}":\n${text}`);
  };

  // 1. The spell: the farm takes the files but answers 503 to the job's creation.
  const spell = await farm.control('POST', '/faults', {
    method: 'POST',
    path: '/render/create/simple/maya',
    status: 503,
    json: { message: 'service unavailable' },
  });
  await goToScreen(page, 'Jobs');
  const posted = await plugin('submit', manifestScene(scenes, 'kept', SID, 3_000_000), '--client', 'maya');
  if (posted.body?.status !== 'kept' || posted.body?.code !== 'api.busy' || !posted.body?.msg?.startsWith('Die Farm ist ausgelastet.'))
    fail(`the post during the spell answered ${JSON.stringify(posted)}`);
  const polled = await plugin('status', SID);
  if (polled.body?.state !== 'kept' || polled.body?.progress !== 0) fail(`the poll during the spell read ${JSON.stringify(polled)}`);
  await row.and(page.locator('[data-state=retrying]')).waitFor({ timeout: 15000 });
  await row.locator('.plugin-state', { hasText: 'Wird wiederholt' }).waitFor({ timeout: 5000 });
  await wordsAreTheUsers('the Jobs screen during the spell');
  await shot('kept-story-kept');

  // 2. Killed and started again while the spell lasts: listed at once.
  await restart(true);
  await goToScreen(page, 'Jobs');
  const listedAt = Date.now();
  await row.waitFor({ timeout: 5000 }).catch(() => fail('the kept submission is not listed at once after the restart'));
  console.log(`the kept submission listed ${Date.now() - listedAt} ms after the Jobs screen opened`);
  const again = await plugin('status', SID);
  if (again.body?.state !== 'kept') fail(`the poll after the restart read ${JSON.stringify(again)}`);
  await goToScreen(page, 'Übertragungen');
  await transferRow.waitFor({ timeout: 5000 }).catch(() => fail('the kept submission has no Transfers row after the restart'));
  await wordsAreTheUsers('the Transfers screen after the restart');
  await shot('kept-story-restarted');

  // 3. The spell ends; Resume sends it (the app's own retry may be first).
  await farm.control('DELETE', `/faults/${spell.id}`);
  await goToScreen(page, 'Jobs');
  const resume = page.locator('section[aria-labelledby=render-queue-title] button', { hasText: 'Fortsetzen' });
  const sent = row.and(page.locator('[data-state=submitted]'));
  await resume.or(sent).first().waitFor({ timeout: 30000 });
  if ((await sent.count()) === 0) {
    await resume.click({ timeout: 5000 }).catch(async (e) => {
      if ((await sent.count()) === 0 && (await resume.count()) !== 0) throw e;
    });
  }
  await sent.waitFor({ timeout: 30000 });
  const keys = (await farm.control('GET', '/render/keys')).keys;
  const made = keys.filter((k) => k.state === 'created');
  if (made.length !== 1 || made[0].creates !== 1) fail(`the farm made ${JSON.stringify(keys)}`);
  const jobId = made[0].job_id;
  await row.locator('.plugin-state', { hasText: 'Eingereicht' }).waitFor({ timeout: 5000 });
  await row.locator('.plugin-job', { hasText: `shot.mb (Job ${jobId})` }).waitFor({ timeout: 15000 });
  await wordsAreTheUsers('the Jobs screen after the job was made');
  await goToScreen(page, 'Übertragungen');
  await transferRow.locator('[data-testid=transfer-state]', { hasText: 'Eingereicht' }).waitFor({ timeout: 15000 });
  await transferRow.locator('a', { hasText: `Job ${jobId}` }).waitFor({ timeout: 15000 });
  if ((await transferRow.locator('.meta-bad').count()) !== 0) fail(`the Transfers row says ${await transferRow.innerText()}`);
  await wordsAreTheUsers('the Transfers screen after the job was made');
  await until('the poll reads the job', async () => {
    const done = await plugin('status', SID);
    return done.body?.state === 'submitted' && done.body?.job_id === jobId && done.body?.message === `Als Render-Job ${jobId} an die Farm gesendet.`;
  });
  await shot('kept-story-submitted');

  expectNoProblems(problems);
  console.log(`ok: kept through the spell and a kill, listed at once, one job (${jobId}), told so in German`);
} finally {
  await session.close();
}
