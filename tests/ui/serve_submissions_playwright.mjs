// Plug-in submissions on the Jobs screen in Debian's chromium, against
// `pmf-harness serve`, the farm emulator and the plug-in test client
// (pmf-bridge-client posting over the loopback bridge):
// - a scene with its plug-in manifest goes from "received" to "submitted" and
//   shows its job;
// - a binary Maya scene without a manifest is "failed" with its reason;
// - a create refused by the farm (503) is "retrying" with its note and the
//   plug-in hears that the job was kept; once the fault is gone, Resume (or
//   the app's own retry) makes it "submitted" and "resumed", one job;
// - Review of a submitted row shows its details, not a confirmation, even
//   with the plug-in's files in the autopack folder.
// The confirmation round trip of a waiting submission is the plug-in flow's.
// Screens in both themes go to SCREENS_DIR.
// Usage: node serve_submissions_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  expectNoProblems,
  fail,
  goToScreen,
  invokeCommand,
  signInDemo,
  startSession,
  writeFixture,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, bridgeClient] = process.argv.slice(2);
const run = promisify(execFile);

const session = await startSession('submissions', { harness, uiDir, emulator, screensDir });
const { farm } = session;
const scenes = session.tempDir('scenes');
const productDir = path.join(session.dataHome, 'data', 'PloverManticDesktop');
const autopack = path.join(productDir, 'autopack');

const put = (rel, text) => writeFixture(path.join(scenes, rel), text);

/** A Maya scene with the sidecars its plug-in writes beside it; answers the scene's path. */
function manifestScene(dir, sid) {
  const scene = put(`${dir}/shot.mb`, 'maya binary');
  const tex = put(`${dir}/tex/a.png`, 'pixels');
  put(`${dir}/shot_scene_info.json`, JSON.stringify({ submission_id: sid, generated_at: 't1', software: 'Maya2024' }));
  put(
    `${dir}/shot_files.json`,
    JSON.stringify({
      submission_id: sid,
      generated_at: 't1',
      project_files: [
        { path_local: scene, path_server: `${dir}/shot.mb` },
        { path_local: tex, path_server: `${dir}/tex/a.png` },
      ],
    }),
  );
  return scene;
}

/** One call of the plug-in test client: its HTTP status and the JSON body it printed. */
async function plugin(...args) {
  const { stdout } = await run(bridgeClient, ['--data', productDir, ...args]).catch((e) => e);
  const nl = stdout.indexOf('\n');
  const status = Number(stdout.slice(0, nl).split(' ')[0]);
  const text = stdout.slice(nl + 1).trim();
  return { status, body: text ? JSON.parse(text) : null };
}

try {
  process.env.PMF_BRIDGE_PORTS = '0';
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);
  await goToScreen(page, 'Jobs');
  if ((await page.locator('section.plugin-submissions').count()) !== 0) fail('the section shows before any submission');

  const row = (sid) => page.locator(`li.plugin-submission[data-submission="${sid}"]`);
  const rowIn = async (sid, state) => {
    await page.locator(`li.plugin-submission[data-submission="${sid}"][data-state="${state}"]`).waitFor({ timeout: 30000 });
  };

  // The manifest road: one post, one job, the section lists it live.
  const posted = await plugin('submit', manifestScene('proj', 'sid-e2e'), '--client', 'maya');
  if (posted.status !== 200 || posted.body?.status !== 'ok') fail(`the post answered ${JSON.stringify(posted)}`);
  await rowIn('sid-e2e', 'submitted');
  const keys = (await farm.control('GET', '/render/keys')).keys.filter((k) => k.state === 'created');
  if (keys.length !== 1) fail(`the farm made ${keys.length} jobs`);
  const job = await row('sid-e2e').locator('.plugin-job').innerText();
  if (job !== `shot.mb (job ${keys[0].job_id})`) fail(`the row shows "${job}" for job ${keys[0].job_id}`);
  if ((await row('sid-e2e').locator('.plugin-program').innerText()) !== 'Maya') fail('the program is not named by its product name');
  const history = await row('sid-e2e').locator('.plugin-state').getAttribute('title');
  if (history !== 'Received → Uploading → Creating the job → Submitted') fail(`history "${history}"`);
  await shot('submissions-submitted');

  // A binary Maya scene without its manifest is refused, with the reason.
  const blocked = await plugin('submit', put('blocked/shot.mb', 'maya binary'));
  if (blocked.body?.status !== 'failed') fail(`the blocked post answered ${JSON.stringify(blocked)}`);
  const listed = (await invokeCommand(page, 'plugin_submissions', {})).value;
  const blockedSid =
    listed.find((s) => s.sceneName === 'shot.mb' && s.state === 'failed')?.submissionId ??
    fail('the blocked submission is not listed');
  await rowIn(blockedSid, 'failed');
  const reason = await row(blockedSid).locator('.plugin-error').innerText();
  if (!reason.startsWith('The file list that the Maya plug-in writes beside the scene is missing')) fail(`the failed row says "${reason}"`);
  // The plug-in reads the same words, the code beside them.
  if (blocked.body?.code !== 'render.not-packaged' || !blocked.body?.msg?.startsWith(reason))
    fail(`the blocked post answered ${JSON.stringify(blocked)}`);
  await shot('submissions-failed');

  // A create the farm refuses: kept and retried; Resume sends it once the farm is back.
  const fault = await farm.control('POST', '/faults', {
    method: 'POST',
    path: '/render/create/simple/maya',
    status: 503,
    json: { message: 'service unavailable' },
  });
  const retried = await plugin('submit', manifestScene('retry', 'sid-e2e-retry'), '--client', 'maya');
  if (retried.body?.status !== 'kept' || retried.body?.code !== 'api.busy' || !/^The farm is busy\. The app has kept this scene/.test(retried.body?.msg ?? ''))
    fail(`the refused post answered ${JSON.stringify(retried)}`);
  await rowIn('sid-e2e-retry', 'retrying');
  const note = await row('sid-e2e-retry').locator('.plugin-note').innerText();
  // It names what it waits for: the busy farm.
  if (!note.startsWith('Waiting for the farm — it is busy')) fail(`the retrying row says "${note}"`);
  await shot('submissions-retrying');
  await farm.control('DELETE', `/faults/${fault.id}`);
  // The app's own retry may send the job before the click: the button is
  // then gone, and rightly so.
  const resume = page.locator('section[aria-labelledby=render-queue-title] button', { hasText: 'Resume' });
  const sent = page.locator(`li.plugin-submission[data-submission="sid-e2e-retry"][data-state="submitted"]`);
  await resume.or(sent).first().waitFor({ timeout: 30000 });
  if ((await sent.count()) === 0) {
    await resume.click({ timeout: 5000 }).catch(async (e) => {
      if ((await sent.count()) === 0 && (await resume.count()) !== 0) throw e;
    });
  }
  await rowIn('sid-e2e-retry', 'submitted');
  // Sent again, never paused nor restarted: nothing of it was resumed.
  if ((await row('sid-e2e-retry').locator('.plugin-resumed').count()) !== 0) fail('a row sent again without a pause reads "Resumed"');
  const made = (await farm.control('GET', '/render/keys')).keys.filter((k) => k.state === 'created');
  if (made.length !== 2) fail(`after Resume the farm has ${made.length} jobs`);
  await shot('submissions-resumed');

  // Review of a submitted row: its details, not a confirmation, although the
  // plug-in's files are in the autopack folder.
  mkdirSync(autopack, { recursive: true });
  writeFileSync(path.join(autopack, 'sid-e2e_scene_info.json'), JSON.stringify({ scene: 'shot', frames: '1-24' }));
  writeFileSync(
    path.join(autopack, 'sid-e2e_analyze.json'),
    JSON.stringify({ findings: [{ severity: 'warning', detail: 'texture outside the project' }] }),
  );
  await row('sid-e2e').locator('button', { hasText: 'Review' }).click();
  const panel = page.locator('.plugin-panel[role=dialog]');
  await panel.locator('h2', { hasText: 'Submission details' }).waitFor({ timeout: 10000 })
    .catch(async (e) => fail(`the panel shows "${await panel.innerText().catch(() => '(no panel)')}": ${e.message}\n${problems.join('\n')}`));
  if ((await panel.getAttribute('data-panel-mode')) !== 'details') fail('Review of a submitted row asks for a confirmation');
  if ((await panel.locator('button', { hasText: 'Confirm' }).count()) !== 0) fail('the details offer Confirm');
  if ((await panel.locator('select').count()) !== 0) fail('the details offer a priority');
  await panel.locator('a.plugin-job', { hasText: `Job ${keys[0].job_id}` }).waitFor({ timeout: 5000 });
  await panel.locator('.plugin-findings li[data-severity=warning]', { hasText: 'texture outside the project' }).waitFor({ timeout: 5000 });
  await panel.locator('.plugin-scene-info summary').click();
  // As the plug-in wrote it, its members in the file's order.
  const info = JSON.parse(await panel.locator('.plugin-scene-info pre').innerText());
  if (JSON.stringify(info) !== JSON.stringify({ scene: 'shot', frames: '1-24' }))
    fail(`the panel shows scene information ${JSON.stringify(info)}`);
  await shot('submissions-details');
  await panel.locator('button', { hasText: 'Close' }).click();
  await panel.waitFor({ state: 'detached', timeout: 5000 });
  // Nothing was handed to the plug-in.
  const pending = await plugin('pending', 'sid-e2e');
  if (pending.status !== 204) fail(`the plug-in was handed ${JSON.stringify(pending)}`);

  expectNoProblems(problems);
  console.log('ok: submitted with its job, failed with its reason, retrying then resumed, details on Review');
} finally {
  await session.close();
}
