// What the Jobs and Transfers screens say after a restart, in Debian's chromium against
// `pmf-harness serve`, the farm emulator and the plug-in test client: a submission
// whose manifest names a file that is not there fails; a submitted one's job fails on
// the farm (live events only: the farm's list keeps "queued"). After a restart the
// failed row still names the missing file, on Jobs and on Transfers, in English and in
// German, and the failed job reads "Failed" under one name on every list.
// Usage: node serve_restart_words_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { expectNoProblems, fail, goToScreen, startSession, waitHubStreams, writeFixture } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, bridgeClient] = process.argv.slice(2);
const run = promisify(execFile);
const DEMO_ID = 1001;

const session = await startSession('restart-words', { harness, uiDir, emulator, screensDir });
const { farm } = session;
const scenes = session.tempDir('scenes');
const productDir = path.join(session.dataHome, 'data', 'PloverManticDesktop');

/** A Maya scene with the sidecars its plug-in writes beside it; answers the scene's path. */
function manifestScene(dir, sid) {
  const put = (rel, text) => writeFixture(path.join(scenes, dir, rel), text);
  const scene = put('shot.mb', 'maya binary');
  const tex = put('tex/a.png', 'pixels');
  put('shot_scene_info.json', JSON.stringify({ submission_id: sid, generated_at: 't1', software: 'Maya2024' }));
  put('shot_files.json', JSON.stringify({
    submission_id: sid,
    generated_at: 't1',
    project_files: [{ path_local: scene, path_server: `${dir}/shot.mb` }, { path_local: tex, path_server: `${dir}/tex/a.png` }],
  }));
  return { scene, tex };
}

async function submit(scene) {
  const { stdout } = await run(bridgeClient, ['--data', productDir, 'submit', scene, '--client', 'maya']).catch((e) => e);
  return JSON.parse(stdout.slice(stdout.indexOf('\n') + 1).trim() || 'null');
}

try {
  process.env.PMF_BRIDGE_PORTS = '0';
  // The page's open calls are cut while the server restarts, and a call still
  // waiting when it stops (the live subscription) is answered 503: expected then, not later.
  const { page, problems, shot, restart } = await session.openRestartable();
  // The transfer history records from the launch after the account's first sign-in.
  await restart();

  const ok = manifestScene('ok', 'sid-ok');
  if ((await submit(ok.scene))?.status !== 'ok') fail('the good scene was not submitted');
  const gone = manifestScene('gone', 'sid-gone');
  rmSync(gone.tex);
  if ((await submit(gone.scene))?.status !== 'failed') fail('the scene with a missing file was not refused');
  const job = (await farm.control('GET', '/render/keys')).keys.find((k) => k.state === 'created')?.job_id ?? fail('no job');

  await goToScreen(page, 'Jobs');
  const failedRow = page.locator('li.plugin-submission[data-submission="sid-gone"][data-state=failed] .plugin-error');
  await failedRow.waitFor({ timeout: 15000 });
  const before = await failedRow.innerText();
  if (before !== '1 file of the scene is missing: a.png') fail(`before the restart the failed row says "${before}"`);
  await waitHubStreams(farm, page, 1);
  await farm.control('POST', '/jobs/events', { account_id: DEMO_ID, job_id: job, status: 'JobFailed', percent: 30 });
  const farmRow = page.locator(`li.job-row[data-job-id="${job}"]`);
  await farmRow.locator('.state', { hasText: 'Failed' }).waitFor({ timeout: 15000 });

  await restart();

  /** The failed submission's words on Jobs and on Transfers, and the failed job on every list of Jobs. */
  const check = async (jobs, transfers, words, failed) => {
    await goToScreen(page, jobs);
    const said = await failedRow.innerText({ timeout: 15000 });
    if (said !== words) fail(`after the restart the failed row says "${said}", not "${words}"`);
    await farmRow.locator('.state', { hasText: failed }).waitFor({ timeout: 15000 });
    const queueRow = page.locator('li.queue-row', { has: page.locator(`.state.job-status-failed`) });
    await queueRow.locator('.state', { hasText: failed }).waitFor({ timeout: 15000 });
    const names = [
      await farmRow.locator('a.job-name').innerText(),
      await page.locator(`tr.live-job[data-job="${job}"] .live-job-id`).innerText(),
      await queueRow.locator('.transfer-label').innerText(),
      await page.locator('li.plugin-submission[data-submission="sid-ok"] a.plugin-job').innerText(),
    ];
    if (new Set(names).size !== 1) fail(`job ${job} goes by ${names.map((n) => `"${n}"`).join(', ')}`);
    await goToScreen(page, transfers);
    const reason = page.locator('li.transfer', { hasText: 'shot.mb' }).locator('.meta-bad', { hasText: words });
    await reason.waitFor({ timeout: 15000 });
  };
  await check('Jobs', 'Transfers', '1 file of the scene is missing: a.png', 'Failed');
  await shot('restart-words-en');

  await goToScreen(page, 'Settings');
  await page.locator('#set-language').selectOption('de-DE');
  await page.locator('h1.screen-title', { hasText: 'Einstellungen' }).waitFor({ timeout: 5000 });
  await check('Jobs', 'Übertragungen', '1 Datei der Szene fehlt: a.png', 'Fehlgeschlagen');
  await shot('restart-words-de');

  expectNoProblems(problems);
  console.log('ok: after a restart the failed submission and the failed job read as before, in English and German');
} finally {
  await session.close();
}
