// Render jobs and plug-in submissions as a user meets them, in Debian's
// chromium against `pmf-harness serve`, the farm emulator, the plug-in test
// client (pmf-bridge-client over the loopback bridge) and Debian's Blender:
// - a Blender scene with its plug-in manifest becomes a job;
// - a Blender scene without one is packaged and waits for the user: the
//   panel opens by itself, its priorities go low to high with their numbers
//   said, Confirm closes it and the row waits for the plug-in, which takes
//   the answer, sends the scene with its manifest and writes its result: the
//   row shows the job; a second one is cancelled and its row says so;
// - a Maya ASCII scene saved with short attribute names uploads its texture
//   and becomes a job; one whose texture is gone fails, naming the file, and
//   Review shows its details with the path;
// - the Maya job is driven through its states with the emulator's control
//   API: the list shows it at once, the live table, the farm list and the
//   job's page follow it; a failed job reaches the bell, which Escape closes;
// - every screen is checked for raw farm codes and ISO dates, in English and
//   in German. Screens in both themes go to SCREENS_DIR.
// When no Blender is installed the run exits 77.
// Usage: node serve_plugin_flow_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import { execFile } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual, promisify } from 'node:util';
import {
  expectNoProblems,
  fail,
  goToScreen,
  invokeCommand,
  signInDemo,
  SKIP,
  startSession,
  until,
  waitHubStreams,
  writeFixture,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, bridgeClient] = process.argv.slice(2);
const run = promisify(execFile);
const DEMO_ID = 1001;

function findBlender() {
  for (const dir of (process.env.PATH ?? '/usr/bin').split(':')) {
    const p = path.join(dir || '.', 'blender');
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {
      // not here
    }
  }
  return null;
}
const blender = findBlender();
if (!blender) {
  console.log('skipped: no blender on PATH');
  process.exit(SKIP);
}

// Run by Blender itself: a scene that uses one image, saved with a relative path.
const MAKE_SCENE = fileURLToPath(new URL('../fixtures/blender/make_textured_scene.py', import.meta.url));

// Words that must never reach a screen: the farm's status and reason codes, its member keys.
const RAW = /JobCompleted|JobFailed|InRendering|JobStarted|JobRenderFinished|render\.[a-z-]+|estimated_credits|missing_textures|black_frames|\bplugin\.[a-z]|\bjobs\.[a-z]|packaged, not submitted/;
const ISO = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

const session = await startSession('plugin-flow', { harness, uiDir, emulator, screensDir });
const { farm } = session;
const scenes = session.tempDir('scenes');
const productDir = path.join(session.dataHome, 'data', 'PloverManticDesktop');
const autopack = path.join(productDir, 'autopack');
const put = (rel, text) => writeFixture(path.join(scenes, rel), text);

/** One call of the plug-in test client: its HTTP status and the JSON body it printed. */
async function plugin(...args) {
  const { stdout } = await run(bridgeClient, ['--data', productDir, ...args]).catch((e) => e);
  const nl = stdout.indexOf('\n');
  const status = Number(stdout.slice(0, nl).split(' ')[0]);
  const text = stdout.slice(nl + 1).trim();
  return { status, body: text ? JSON.parse(text) : null };
}

/** A Blender scene made by Blender, with what its plug-in writes beside it; answers the scene's path. */
async function blendScene(dir, sid) {
  const out = path.join(scenes, dir);
  mkdirSync(out, { recursive: true });
  await run(blender, ['-b', '--factory-startup', '-noaudio', '--python-exit-code', '1', '--python', MAKE_SCENE, '--', out], {
    timeout: 120000,
  });
  const scene = path.join(out, 'shot.blend');
  if (!existsSync(scene)) fail(`blender made no scene in ${out}`);
  put(`${dir}/shot_scene_info.json`, JSON.stringify({ submission_id: sid, generated_at: 't1', software: 'Blender 4.2' }));
  return scene;
}

function blendManifest(dir, sid) {
  const out = path.join(scenes, dir);
  put(
    `${dir}/shot_files.json`,
    JSON.stringify({
      submission_id: sid,
      generated_at: 't1',
      project_files: [
        { path_local: path.join(out, 'shot.blend'), path_server: `${dir}/shot.blend` },
        { path_local: path.join(out, 'tex', 'wall.png'), path_server: `${dir}/tex/wall.png` },
      ],
    }),
  );
}

/** What the plug-in leaves in the autopack folder for the panel. */
function pluginFiles(sid) {
  mkdirSync(autopack, { recursive: true });
  writeFileSync(path.join(autopack, `${sid}_scene_info.json`),
    JSON.stringify({ software: 'Blender 4.2', renderer: 'CYCLES', startFrame: 1, endFrame: 24 }));
  writeFileSync(path.join(autopack, `${sid}_analyze.json`),
    JSON.stringify({ findings: [{ severity: 'warning', detail: 'wall.png is outside the project' }] }));
}

/** A Maya ASCII scene as Maya saves it: attributes by their short names. */
function mayaScene(rel, texture) {
  return put(rel, [
    '//Maya ASCII 2024 scene',
    'requires maya "2024";',
    'createNode transform -n "camera1";',
    'createNode camera -n "cameraShape1" -p "camera1";',
    '\tsetAttr ".imn" -type "string" "camera1";',
    'createNode file -n "file1";',
    '\trename -uid "4448A0F8-4F2B-5154-7DD0-14A238DCBD5E";',
    `\tsetAttr ".ftn" -type "string" "${texture}";`,
    '\tsetAttr ".cs" -type "string" "sRGB";',
    '',
  ].join('\n'));
}

try {
  process.env.PMF_BRIDGE_PORTS = '0';
  process.env.PMF_BLENDER_PATH = blender;
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);
  await goToScreen(page, 'Jobs');
  await waitHubStreams(farm, page, 1);

  const row = (sid) => page.locator(`li.plugin-submission[data-submission="${sid}"]`);
  const rowState = (sid) => row(sid).locator('.plugin-state');
  const panel = page.locator('.plugin-panel[role=dialog]');
  const madeJobs = async () => (await farm.control('GET', '/render/keys')).keys.filter((k) => k.state === 'created');
  /** No raw code and no ISO date in what the page shows now. */
  const wordsAreTheUsers = async (where) => {
    const text = await page.locator('body').innerText();
    const raw = RAW.exec(text);
    if (raw) fail(`${where} shows the raw "${raw[0]}":\n${text}`);
    const iso = ISO.exec(text);
    if (iso) fail(`${where} shows the ISO date "${iso[0]}":\n${text}`);
  };

  // 1. A Blender scene with its plug-in manifest: one job.
  const manifestScene = await blendScene('blend_manifest', 'sid-blend-m');
  blendManifest('blend_manifest', 'sid-blend-m');
  const posted = await plugin('submit', manifestScene, '--client', 'blender');
  if (posted.body?.status !== 'ok' || typeof posted.body?.job_id !== 'number' || posted.body?.msg !== `Sent to the farm as render job ${posted.body?.job_id}.`)
    fail(`the manifest post answered ${JSON.stringify(posted)}`);
  await row('sid-blend-m').locator('.plugin-job').waitFor({ timeout: 30000 });
  const blendJob = (await madeJobs())[0]?.job_id ?? fail('the farm made no job for the Blender scene');
  if ((await row('sid-blend-m').locator('.plugin-program').innerText()) !== 'Blender') fail('the program is not named Blender');
  // The new job is on the farm list at once, without leaving the screen.
  await page.locator(`li.job-row[data-job-id="${blendJob}"]`).waitFor({ timeout: 15000 });

  // 2. A Blender scene without a manifest: packaged, it waits for the user.
  const waitScene = await blendScene('blend_wait', 'sid-blend-w');
  pluginFiles('sid-blend-w');
  const packaged = await plugin('submit', waitScene, '--client', 'blender');
  if (packaged.body?.status !== 'ok' || !/^2 files \(.+\) checked, nothing sent: a Blender scene/.test(packaged.body?.msg ?? ''))
    fail(`the post without a manifest answered ${JSON.stringify(packaged)}`);
  await panel.and(page.locator('[data-panel-for="sid-blend-w"][data-panel-mode="confirm"]')).waitFor({ timeout: 15000 })
    .catch(async (e) => fail(`no confirmation for the waiting scene (${await panel.innerText().catch(() => 'no panel')}): ${e.message}\n${problems.join('\n')}`));
  await rowState('sid-blend-w').filter({ hasText: 'waiting for your confirmation' }).waitFor({ timeout: 5000 });
  await panel.locator('.plugin-findings li[data-severity=warning]', { hasText: 'wall.png is outside the project' }).waitFor({ timeout: 5000 });
  const options = await panel.locator('select option').evaluateAll((os) => os.map((o) => [Number(o.value), o.textContent]));
  if (!isDeepStrictEqual(options.map(([v]) => v), [10, 20, 30])) fail(`the tiers come as ${JSON.stringify(options)}`);
  if (!/^Normal · 100 nodes · \$0\.008 per GHz-hour$/.test(options[1][1])) fail(`the normal tier reads "${options[1][1]}"`);
  if (!/200\+ nodes/.test(options[2][1])) fail(`the high tier reads "${options[2][1]}"`);
  if ((await panel.locator('select').inputValue()) !== '20') fail('the panel does not start at normal');
  // The Transfers row counts what was packaged.
  const listed = (await invokeCommand(page, 'plugin_submissions', {})).value;
  const waitRecord = listed.find((s) => s.submissionId === 'sid-blend-w');
  if (waitRecord?.state !== 'packaged' || waitRecord.totalFiles !== 2 || !(waitRecord.totalBytes > 0))
    fail(`the packaged record is ${JSON.stringify(waitRecord)}`);
  await until('the Transfers row counting the package', async () => {
    const rows = (await invokeCommand(page, 'transfers_list', { filter: {} })).value ?? [];
    const r = rows.find((x) => x.engineId === 'sid-blend-w');
    return r?.filesTotal === 2 && r.filesDone === 2 && r.bytesTotal === waitRecord.totalBytes && r.bytesDone === r.bytesTotal;
  });
  await shot('flow-panel-confirm');

  await panel.locator('button', { hasText: 'Confirm' }).click();
  await panel.waitFor({ state: 'detached', timeout: 5000 });
  await rowState('sid-blend-w').filter({ hasText: 'confirmed — waiting for the plug-in' }).waitFor({ timeout: 5000 });
  let pending;
  await until('the plug-in takes the answer', async () => {
    pending = await plugin('pending', 'sid-blend-w');
    return pending.status === 200;
  });
  if (!isDeepStrictEqual(pending.body, { action: 'confirm', payload: { render_priority: 20 } }))
    fail(`the plug-in took ${JSON.stringify(pending)}`);
  await shot('flow-waiting-plugin');
  // The plug-in sends the scene with its manifest, then writes its result.
  blendManifest('blend_wait', 'sid-blend-w');
  const sent = await plugin('submit', waitScene, '--client', 'blender');
  if (sent.body?.status !== 'ok') fail(`the plug-in's own post answered ${JSON.stringify(sent)}`);
  const waitJob = (await madeJobs()).map((k) => k.job_id).find((id) => id !== blendJob) ?? fail('no job for the confirmed scene');
  writeFileSync(path.join(autopack, 'sid-blend-w_confirm_result.json'), JSON.stringify({ status: 'ok', job_id: waitJob }));
  await rowState('sid-blend-w').filter({ hasText: `submitted as job ${waitJob}` }).waitFor({ timeout: 15000 });
  await row('sid-blend-w').locator(`a.plugin-job[href="/jobs/${waitJob}"]`).first().waitFor({ timeout: 5000 });

  // A second waiting scene, cancelled.
  const cancelScene = await blendScene('blend_cancel', 'sid-blend-c');
  pluginFiles('sid-blend-c');
  await plugin('submit', cancelScene, '--client', 'blender');
  await panel.and(page.locator('[data-panel-for="sid-blend-c"]')).waitFor({ timeout: 15000 });
  await panel.locator('button', { hasText: 'Cancel' }).click();
  await panel.waitFor({ state: 'detached', timeout: 5000 });
  await rowState('sid-blend-c').filter({ hasText: 'cancelled' }).waitFor({ timeout: 5000 });
  const cancelled = await plugin('pending', 'sid-blend-c');
  if (!isDeepStrictEqual(cancelled.body, { action: 'cancel', payload: {} })) fail(`the plug-in took ${JSON.stringify(cancelled)}`);
  await shot('flow-cancelled');

  // 3. Maya ASCII saved with short names: the texture goes up, and a missing one is named.
  const texture = put('maya proj/sourceimages/brick wall.png', 'p'.repeat(4096));
  const ma = mayaScene('maya proj/robot walk.ma', texture);
  const mayaPost = await plugin('submit', ma, '--client', 'maya');
  if (mayaPost.body?.status !== 'ok') fail(`the Maya post answered ${JSON.stringify(mayaPost)}`);
  const mayaJob = (await madeJobs()).map((k) => k.job_id).find((id) => id !== blendJob && id !== waitJob) ?? fail('no Maya job');
  const objects = JSON.stringify(await farm.control('GET', '/objects?prefix=u1001/'));
  if (!objects.includes('sourceimages/brick wall.png')) fail(`the texture was not uploaded: ${objects}`);
  const gone = path.join(scenes, 'maya gone', 'sourceimages', 'gone wall.png');
  const goneScene = mayaScene('maya gone/robot walk.ma', gone);
  const refused = await plugin('submit', goneScene, '--client', 'maya');
  if (refused.body?.status !== 'failed' || !refused.body.msg.includes(gone)) fail(`the missing texture answered ${JSON.stringify(refused)}`);
  const all = (await invokeCommand(page, 'plugin_submissions', {})).value;
  const goneSid = all.find((s) => s.state === 'failed' && s.sceneName === 'robot walk.ma')?.submissionId ?? fail('the refused scene is not listed');
  await row(goneSid).locator('.plugin-error', { hasText: '1 file of the scene is missing: gone wall.png' }).waitFor({ timeout: 15000 });
  await row(goneSid).locator('button', { hasText: 'Review' }).click();
  await panel.and(page.locator('[data-panel-mode="details"]')).waitFor({ timeout: 10000 });
  await panel.locator('.plugin-missing li', { hasText: gone }).waitFor({ timeout: 5000 });
  if ((await panel.locator('button', { hasText: 'Confirm' }).count()) !== 0) fail('Review of a failed row asks for a confirmation');
  await shot('flow-review-failed');
  await panel.locator('button', { hasText: 'Close' }).click();
  // Review of the submitted Maya row: its details and its job.
  const mayaSid = all.find((s) => s.state === 'submitted' && s.sceneName === 'robot walk.ma')?.submissionId ?? fail('the Maya job is not listed');
  await row(mayaSid).locator('button', { hasText: 'Review' }).click();
  await panel.locator(`a.plugin-job[href="/jobs/${mayaJob}"]`).waitFor({ timeout: 10000 });
  await panel.locator('button', { hasText: 'Close' }).click();
  await page.locator(`li.job-row[data-job-id="${mayaJob}"]`).waitFor({ timeout: 15000 });
  await wordsAreTheUsers('the Jobs screen with the submissions');
  await shot('flow-jobs-submissions');

  // 4. The Maya job through its states; the list, the farm list and the job's page follow.
  const publish = (fields) =>
    farm.control('POST', '/jobs/events', { account_id: DEMO_ID, ts: Math.floor(Date.now() / 1000), ...fields });
  const liveRow = page.locator(`tr.live-job[data-job="${mayaJob}"]`);
  const farmRow = page.locator(`li.job-row[data-job-id="${mayaJob}"]`);
  await publish({ job_id: mayaJob, status: 'JobStarted', percent: 0 });
  await liveRow.locator('.live-job-status', { hasText: 'Rendering' }).waitFor({ timeout: 15000 });
  await publish({ job_id: mayaJob, status: 'InRendering', percent: 10, frame: 1, total_frames: 10 });
  await liveRow.locator('.live-job-percent', { hasText: '10%' }).waitFor({ timeout: 15000 });
  await farmRow.locator('.state', { hasText: 'Rendering' }).waitFor({ timeout: 15000 });
  // The farm names the program by its token; the page by its product name.
  if (!/\bMaya\b/.test(await farmRow.innerText()) || /\bmaya\b/.test(await farmRow.innerText()))
    fail(`the farm row names the program as: ${await farmRow.innerText()}`);
  await farmRow.locator('a.job-name').click();
  const summary = page.locator('.job-summary');
  await summary.waitFor({ timeout: 15000 });
  const software = await summary.locator('.kv-row', { hasText: 'Software' }).locator('dd').innerText();
  if (software !== 'Maya') fail(`the job page names the program "${software}"`);
  await summary.filter({ hasText: 'Rendering' }).filter({ hasText: '10%' }).waitFor({ timeout: 15000 });
  await publish({ job_id: mayaJob, status: 'InRendering', percent: 60, frame: 6, total_frames: 10 });
  await summary.filter({ hasText: '60%' }).waitFor({ timeout: 15000 });
  await publish({ job_id: mayaJob, status: 'JobCompleted', percent: 100, frame: 10, total_frames: 10 });
  await summary.filter({ hasText: 'Completed' }).filter({ hasText: '100%' }).waitFor({ timeout: 15000 });
  await wordsAreTheUsers('the job page');
  await shot('flow-job-page');
  // Reopened, the page still follows the job, not the farm's older read.
  await page.locator('a', { hasText: 'All jobs' }).click();
  await farmRow.locator('.state', { hasText: 'Completed' }).waitFor({ timeout: 15000 });
  await farmRow.locator('a.job-name').click();
  await summary.filter({ hasText: 'Completed' }).waitFor({ timeout: 15000 });
  await page.locator('a', { hasText: 'All jobs' }).click();

  // A failed job reaches the bell; Escape closes it.
  await publish({ job_id: blendJob, status: 'JobFailed' });
  await page.locator(`tr.live-job[data-job="${blendJob}"] .live-job-status`, { hasText: 'Failed' }).waitFor({ timeout: 15000 });
  const bellButton = page.locator('[data-testid=bell-button]');
  await page.locator('[data-testid=bell-badge]').waitFor({ timeout: 15000 });
  await bellButton.click();
  const bellItem = page.locator('[data-testid=bell-item]', { hasText: `(job ${blendJob}) failed` });
  await bellItem.waitFor({ timeout: 15000 });
  await wordsAreTheUsers('the bell');
  await shot('flow-bell');
  await page.keyboard.press('Escape');
  await page.locator('.bell-panel').waitFor({ state: 'detached', timeout: 5000 });
  await wordsAreTheUsers('the Jobs screen with the jobs driven');
  await shot('flow-jobs-driven');

  // 5. The same screens in German.
  const set = await invokeCommand(page, 'ui_locale_set', { tag: 'de-DE' });
  if (set?.ok !== true) fail(`ui_locale_set answered ${JSON.stringify(set)}`);
  await page.reload();
  await page.locator('[data-testid=nav-account]').waitFor({ timeout: 15000 });
  await page.locator('h1.screen-title', { hasText: 'Jobs' }).waitFor({ timeout: 15000 });
  await waitHubStreams(farm, page, 1);
  await page.locator(`tr.live-job[data-job="${mayaJob}"] .live-job-status`, { hasText: 'Abgeschlossen' }).waitFor({ timeout: 15000 });
  await page.locator(`tr.live-job[data-job="${blendJob}"] .live-job-status`, { hasText: 'Fehlgeschlagen' }).waitFor({ timeout: 15000 });
  await page.locator(`li.job-row[data-job-id="${mayaJob}"] .state`, { hasText: 'Abgeschlossen' }).waitFor({ timeout: 15000 });
  await row(goneSid).locator('.plugin-error', { hasText: '1 Datei der Szene fehlt: gone wall.png' }).waitFor({ timeout: 15000 });
  await wordsAreTheUsers('the Jobs screen in German');
  await shot('flow-jobs-de');
  await page.locator(`li.job-row[data-job-id="${mayaJob}"] a.job-name`).click();
  await page.locator('.job-summary', { hasText: 'Abgeschlossen' }).waitFor({ timeout: 15000 });
  await wordsAreTheUsers('the job page in German');
  await shot('flow-job-page-de');
  // Transfers tells each submission as the Jobs screen does: its state in words, the
  // missing texture by name, and no full bar for a scene that was only checked.
  await page.locator('a.nav-item[href="/transfers"]').click();
  const fromApp = page.locator('li.transfer', { has: page.locator('.kind-badge', { hasText: 'Aus einem 3D-Programm' }) });
  await fromApp.first().waitFor({ timeout: 15000 });
  const words = await fromApp.locator('[data-testid=transfer-state]').allInnerTexts();
  const stray = words.filter((w) => !['Eingereicht', 'Nicht gesendet', 'Fehlgeschlagen', 'Läuft'].includes(w));
  if (stray.length) fail(`Transfers names submissions ${stray.join(', ')}`);
  await fromApp.filter({ hasText: 'Fehlgeschlagen' }).locator('.meta-bad', { hasText: '1 Datei der Szene fehlt: gone wall.png' })
    .waitFor({ timeout: 15000 });
  const notSent = fromApp.filter({ has: page.locator('[data-testid=transfer-state]', { hasText: 'Nicht gesendet' }) });
  if ((await notSent.count()) === 0) fail('no submission reads as not sent on Transfers');
  if ((await notSent.locator('[role=progressbar]').count()) !== 0) fail('a scene that was only checked shows a bar on Transfers');
  await wordsAreTheUsers('Transfers in German');
  await shot('flow-transfers-de');
  await bellButton.click();
  await page.locator('[data-testid=bell-item]', { hasText: String(blendJob) }).waitFor({ timeout: 15000 });
  await wordsAreTheUsers('the bell in German');
  await shot('flow-bell-de');
  await page.keyboard.press('Escape');

  expectNoProblems(problems);
  console.log('ok: Blender with and without a manifest, the panel confirmed and cancelled, Maya short names, details on Review, the job followed, the bell, in English and German');
} finally {
  await session.close();
}
