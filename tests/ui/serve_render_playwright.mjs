// The render jobs' screens in Debian's chromium against `pmf-harness serve`
// and the farm emulator: a pending submission left by an earlier run sits in
// the queue; while the farm answers its create 503, Resume leaves it pending
// with that error; once the farm takes it, the row is sent (by Resume or by
// the application's own retry, whichever comes first) and the farm lists one
// job for it.
// A job's page reads its log and QC report, posts to its board (a message, an
// answer, a flag), shows the farm's "not found" analysis as no analysis; the
// assistant lists its dialogues. When the core does not offer render_jobs yet
// the run exits 77. Screens are written in both themes to SCREENS_DIR.
// Usage: node serve_render_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR SEED_TOOL
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { expectNoProblems, fail, goToScreen, offersAll, signInDemo, startSession } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, seedTool] = process.argv.slice(2);
const DEMO_ID = 1001;
const KEY = 'e2e-seed-0001';

const session = await startSession('render', { harness, uiDir, emulator, screensDir });
const { farm } = session;
try {
  // The queue of the data home the server opens, seeded before it starts.
  const db = path.join(session.dataHome, 'data', 'PloverManticDesktop', 'resume.sqlite3');
  execFileSync(seedTool, [db, KEY, String(DEMO_ID), 'u1001/'], { stdio: 'inherit' });
  // Busy until the story takes the fault away: the application's own retry
  // may try the row any number of times before the first click.
  const busy = await farm.control('POST', '/faults', {
    method: 'POST', path: '/render/create/simple/maya', status: 503, json: { message: 'farm busy' }, count: 1000000,
  });
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);

  if (await offersAll(page, [['render_jobs', {}]])) {
    await goToScreen(page, 'Jobs');
    const queueRow = page.locator('li.queue-row');
    await queueRow.first().waitFor({ timeout: 15000 }).catch(async (e) => {
      await page.screenshot({ path: path.join(screensDir, 'render-debug.png') });
      throw e;
    });
    if ((await queueRow.getAttribute('data-queue-state')) !== 'pending') fail('the seeded row is not pending');
    const resume = page.locator('.jobs-card-head button', { hasText: 'Resume' });

    // The farm is busy: the row stays pending and says why, in the page's words, not the farm's.
    await resume.click();
    await page.locator('.jobs-card-head [role=status]', { hasText: 'Sent to the farm: 0' }).waitFor({ timeout: 15000 });
    await queueRow.locator('.transfer-meta', { hasText: 'The farm had a problem answering.' }).waitFor({ timeout: 15000 });
    if (/HTTP|503|farm busy/.test(await queueRow.textContent())) fail('the queue row shows the farm\'s raw answer');
    if ((await queueRow.getAttribute('data-queue-state')) !== 'pending') fail('a refused row is not pending');
    await shot('jobs-queue-pending');

    // The farm takes it again: the row is sent once, by the click or by the
    // application's own retry before it (then the button has gone).
    await farm.control('DELETE', `/faults/${busy.id}`);
    await resume.click({ timeout: 5000 }).catch(() => {});
    await page.locator('li.queue-row[data-queue-state=submitted]').waitFor({ timeout: 30000 });
    const keys = await farm.control('GET', '/render/keys');
    const made = JSON.stringify(keys);
    const ids = [...made.matchAll(/"job_id":\s*(\d+)/g)].map((m) => m[1]);
    if (ids.length !== 1) fail(`not one job made for the key: ${made}`);
    const id = ids[0];
    await page.locator('li.queue-row .transfer-label', { hasText: `Job ${id}` }).waitFor({ timeout: 15000 });
    await page.locator(`li.job-row[data-job-id="${id}"]`).waitFor({ timeout: 15000 });
    await shot('jobs-list');

    // A job's page: log, QC report, board posts.
    await page.locator('li.job-row[data-job-id="900001"] a.job-name').click();
    await page.locator('h1.screen-title', { hasText: 'courtyard_day.max' }).waitFor({ timeout: 15000 });
    const tab = (name) => page.locator('.job-tabs [role=tab]', { hasText: name }).click();
    await page.locator('pre.job-log', { hasText: 'job started' }).waitFor({ timeout: 15000 });
    await shot('job-log');
    await farm.control('POST', '/faults', {
      method: 'GET', path: '/render/900001/failure-reason', status: 200,
      json: { data: { reason: 'Frame 57 ran out of memory.' } }, count: 1,
    });
    await tab('Failure reason');
    await page.locator('p.job-failure', { hasText: 'Frame 57 ran out of memory.' }).waitFor({ timeout: 15000 });
    await shot('job-failure');
    await tab('QC report');
    await page.locator('tr.qc-check').first().waitFor({ timeout: 15000 });
    await shot('job-qc');
    await tab('Board');
    await page.locator('.board-item', { hasText: 'Frames 1-120 rendered.' }).waitFor({ timeout: 15000 });
    await page.fill('.board-say input', 'Looks good, thanks');
    await page.locator('.board-say button[type=submit]').click();
    await page.locator('.board-item', { hasText: 'Looks good, thanks' }).waitFor({ timeout: 15000 });
    await page.locator('.board-answers button', { hasText: 'Keep as is' }).click();
    await page.locator('.board-thread .screen-note', { hasText: 'Keep as is' }).waitFor({ timeout: 15000 });
    // The user's own message offers no Flag; the farm's asks for the kind only once Flag is pressed.
    if ((await page.locator('.board-item', { hasText: 'Looks good, thanks' }).locator('button.board-flag').count()) !== 0)
      fail('Flag is offered on the user\'s own message');
    if ((await page.locator('.board-flag-kind select').count()) !== 0) fail('the flag kind shows before flagging');
    const farmItem = page.locator('.board-item', { hasText: 'Frames 1-120 rendered.' });
    await farmItem.locator('button.board-flag').click();
    await farmItem.locator('.board-flag-kind select').selectOption('wrong');
    await farmItem.locator('.board-flag-kind button', { hasText: 'Send the flag' }).click();
    await farmItem.locator('.state-failed').waitFor({ timeout: 15000 });
    await shot('job-board');
    const requests = JSON.stringify(await farm.control('GET', '/requests'));
    for (const p of ['/board/say', '/board/answer', '/board/flag'])
      if (!requests.includes(`/render/900001${p}`)) fail(`no ${p} request reached the farm`);

    // The farm has no analysis for the job.
    await farm.control('POST', '/faults', {
      method: 'GET', path: '/render/900001/analysis-result', status: 404,
      json: { error_code: 'common.requested-resource-not-found', message: 'not found' }, count: 1,
    });
    await tab('Analysis');
    await page.locator('[data-testid=no-analysis]').waitFor({ timeout: 15000 });
    await shot('job-analysis-none');

    await goToScreen(page, 'Assistant');
    await page.waitForLoadState('networkidle');
    await shot('assistant');
    // The farm's 503 and 404 answers show in the console as failed loads of nothing of ours.
    expectNoProblems(problems.filter((p) => !/status of (503|404)/.test(p)));
    console.log('ok: queue resume after a 503, farm list, job tabs and board posts, no analysis, assistant');
  }
} finally {
  await session.close();
}
