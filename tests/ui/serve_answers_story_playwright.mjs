// What an artist reads of plug-in submissions through a pause, a busy farm
// and kills, in Debian's chromium against `pmf-harness serve`, the farm
// emulator (its storage reading PUT bodies at a paced 400 kB/s) and the
// plug-in test client (pmf-bridge-client, the blocking call of a 3D program):
// - paused from its Transfers row while its plug-in waits for the answer: the
//   plug-in hears at once that it is paused and waits for the artist's
//   Resume, and its poll says the same; killed and started again, the Jobs
//   row still reads paused and the poll still says it waits for the Resume;
//   Resume sends it on as one job;
// - the storage busy (503) while a second scene uploads: the plug-in hears
//   that the farm is busy and the row that it waits for a busy farm; killed
//   and started again while the spell lasts, the row and the poll still name
//   the busy farm, not the connection;
// - the spell ends and the job's creation is answered 503 twice: the job made
//   after them reads Submitted with its number on the row and the poll, and
//   RENDER JOBS shows none of the tries' words.
// No screen shows a raw code. (The sign-out over a waiting plug-in is
// serve_signout_kept_playwright.mjs.)
// Usage: node serve_answers_story_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import {
  expectNoProblems, expectUsersWords, fail, goToScreen, invokeCommand, manifestScene, startPluginStory, storageBytesRead, until,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, bridgeClient] = process.argv.slice(2);
const LINE = 400_000; // bytes per second
const TEXTURE = 3_000_000;
const PAUSED_SID = 'sid-answers-paused';
const BUSY_SID = 'sid-answers-busy';
const RAW = /\b(render|api|net|auth|lifecycle|plugin|transfers)\.[a-z-]+/;
const PAUSED = 'Paused in the app \u2014 it waits for you to resume it there, one job at most; do not submit it again.';
const BUSY_HEARD = /^The farm is busy\. The app has kept this scene/;
const BUSY_ROW = 'Waiting for the farm \u2014 it is busy';

const { session, farm, scenes, plugin } = await startPluginStory('answers-story', { harness, uiDir, emulator, screensDir, bridgeClient });

try {
  // A killed server's page loses its connection for a moment: not the page's fault.
  const { page, problems, shot, restart } = await session.openRestartable();
  // The transfer history records from the launch after the account's first sign-in.
  await restart(false);
  await farm.control('POST', '/storage/put-rate', { shared_bytes_per_sec: LINE });
  const bytesRead = () => storageBytesRead(farm);
  const wordsAreTheUsers = (where) => expectUsersWords(page, RAW, where);
  const jobsRow = (sid) => page.locator(`li.plugin-submission[data-submission="${sid}"]`);
  const expectPoll = async (sid, what, want) => {
    const polled = await plugin('status', sid);
    for (const [k, v] of Object.entries(want))
      if (!(v instanceof RegExp ? v.test(polled.body?.[k] ?? '') : polled.body?.[k] === v))
        fail(`${what}: the poll read ${JSON.stringify(polled)}`);
    return polled.body;
  };

  // 1. Paused from its row while its plug-in waits.
  await goToScreen(page, 'Transfers');
  const posting = plugin('submit', manifestScene(scenes, 'paused', PAUSED_SID, TEXTURE), '--client', 'maya');
  const row = page.locator('li.transfer', { has: page.locator('.transfer-label', { hasText: 'shot.mb' }) });
  await row.locator('button', { hasText: 'Pause' }).waitFor({ timeout: 15000 });
  await until('the upload reaches the storage', async () => (await bytesRead()) > 0, 15000);
  await row.locator('button', { hasText: 'Pause' }).click();
  const heard = await Promise.race([posting, new Promise((r) => setTimeout(() => r(null), 20000))]);
  if (heard?.body?.status !== 'kept' || heard.body.code !== 'render.paused' || heard.body.msg !== PAUSED)
    fail(`the waiting plug-in heard ${JSON.stringify(heard)} after the pause`);
  await expectPoll(PAUSED_SID, 'paused', { state: 'kept', code: 'render.paused', message: PAUSED });
  await goToScreen(page, 'Jobs');
  await jobsRow(PAUSED_SID).and(page.locator('[data-state=paused]')).waitFor({ timeout: 5000 });
  await jobsRow(PAUSED_SID).locator('.plugin-state', { hasText: 'Paused' }).waitFor({ timeout: 5000 });
  await wordsAreTheUsers('the Jobs screen while paused');
  await shot('answers-paused');

  // Killed while paused and started again: still paused, and told so.
  await until('the paused row is stored', async () =>
    ((await invokeCommand(page, 'transfers_list', { filter: {} })).value ?? []).some((r) => r.engineId === PAUSED_SID && r.paused === true), 10000);
  await restart(true);
  await goToScreen(page, 'Jobs');
  await jobsRow(PAUSED_SID).and(page.locator('[data-state=paused]')).waitFor({ timeout: 20000 })
    .catch(async () => fail(`after the restart the row reads ${await jobsRow(PAUSED_SID).innerText().catch(() => 'nothing')}`));
  await until('the poll after the restart says paused', async () => (await plugin('status', PAUSED_SID)).body?.code === 'render.paused', 15000);
  await expectPoll(PAUSED_SID, 'paused after the restart', { state: 'kept', message: PAUSED });
  await wordsAreTheUsers('the Jobs screen after the restart');

  await farm.control('POST', '/storage/put-rate', {});
  await goToScreen(page, 'Transfers');
  await row.locator('button', { hasText: 'Resume' }).click({ timeout: 20000 });
  await goToScreen(page, 'Jobs');
  await jobsRow(PAUSED_SID).and(page.locator('[data-state=submitted]')).waitFor({ timeout: 60000 });
  const madeFirst = (await farm.control('GET', '/render/keys')).keys.filter((k) => k.state === 'created');
  if (madeFirst.length !== 1 || madeFirst[0].creates !== 1) fail(`the farm made ${JSON.stringify(madeFirst)}`);
  await expectPoll(PAUSED_SID, 'the resumed one', { state: 'submitted', job_id: madeFirst[0].job_id });

  // 2. The storage busy while the second scene uploads.
  const spell = await farm.control('POST', '/faults', { server: 's3', method: 'PUT', path_prefix: '/', status: 503 });
  const busy = await plugin('submit', manifestScene(scenes, 'busy', BUSY_SID, 200_000), '--client', 'maya');
  if (busy.body?.status !== 'kept' || busy.body?.code !== 'api.busy' || !BUSY_HEARD.test(busy.body?.msg ?? ''))
    fail(`the post while the storage is busy answered ${JSON.stringify(busy)}`);
  const busyRow = jobsRow(BUSY_SID);
  await busyRow.and(page.locator('[data-state=retrying]')).waitFor({ timeout: 15000 });
  await busyRow.locator('.plugin-note', { hasText: BUSY_ROW }).waitFor({ timeout: 5000 });
  await expectPoll(BUSY_SID, 'busy', { state: 'kept', code: 'api.busy', message: busy.body.msg });
  await shot('answers-busy');

  // Killed and started again while the spell lasts: the same reason.
  await restart(true);
  await goToScreen(page, 'Jobs');
  await busyRow.waitFor({ timeout: 5000 }).catch(() => fail('the kept submission is not listed at once after the restart'));
  const note = await busyRow.locator('.plugin-note').innerText().catch(() => '');
  if (!note.startsWith(BUSY_ROW)) fail(`after the restart the busy row says "${note}"`);
  await expectPoll(BUSY_SID, 'busy after the restart', { state: 'kept', code: 'api.busy', message: busy.body.msg });
  await wordsAreTheUsers('the Jobs screen after the restart in the spell');

  // 3. The spell ends; the job's creation fails twice before the farm makes it.
  await farm.control('POST', '/faults', {
    method: 'POST', path: '/render/create/simple/maya', status: 503, json: { message: 'service unavailable' }, count: 2,
  });
  await farm.control('DELETE', `/faults/${spell.id}`);
  const resume = page.locator('section[aria-labelledby=render-queue-title] button', { hasText: 'Resume' });
  const sent = busyRow.and(page.locator('[data-state=submitted]'));
  await until('the kept scene becomes its job', async () => {
    if ((await sent.count()) > 0) return true;
    if ((await resume.count()) > 0) await resume.click({ timeout: 2000 }).catch(() => {});
    return false;
  }, 90000);
  const made = (await farm.control('GET', '/render/keys')).keys.filter((k) => k.state === 'created');
  const job = made.find((k) => k.job_id !== madeFirst[0].job_id);
  if (made.length !== 2 || job?.creates === undefined) fail(`the farm made ${JSON.stringify(made)}`);
  await busyRow.locator('.plugin-state', { hasText: 'Submitted' }).waitFor({ timeout: 5000 });
  await busyRow.locator('.plugin-job', { hasText: `shot.mb (job ${job.job_id})` }).waitFor({ timeout: 15000 });
  if ((await busyRow.locator('.plugin-note, .plugin-error').count()) !== 0) fail(`the made job's row says ${await busyRow.innerText()}`);
  const farmRow = page.locator(`li.job-row[data-job-id="${job.job_id}"]`);
  await until('RENDER JOBS lists the job', async () => {
    if ((await farmRow.count()) > 0) return true;
    await page.reload();
    await page.locator('[data-testid=nav-account]').waitFor({ timeout: 15000 });
    return false;
  }, 60000);
  const listed = await farmRow.innerText();
  if (/problem|busy|try again|kept/i.test(listed)) fail(`RENDER JOBS says of the made job: ${listed}`);
  await until('the poll reads the job', async () => {
    const done = await plugin('status', BUSY_SID);
    return done.body?.state === 'submitted' && done.body?.job_id === job.job_id && !done.body?.error;
  });
  await wordsAreTheUsers('the Jobs screen after the job was made');
  await shot('answers-submitted');

  expectNoProblems(problems);
  console.log(`ok: paused and told so across a kill; busy and told so across a kill; jobs ${madeFirst[0].job_id} and ${job.job_id}, each made once`);
} finally {
  await session.close();
}
