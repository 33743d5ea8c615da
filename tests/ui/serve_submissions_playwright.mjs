// Plug-in submissions on the Jobs screen in Debian's chromium, against
// `pmf-harness serve`, the farm emulator and the plug-in test client
// (pmf-bridge-client posting over the loopback bridge):
// - a scene with its plug-in manifest goes from "received" to "submitted" and
//   shows its job;
// - a binary Maya scene without a manifest is "failed" with its reason;
// - a create refused by the farm (503) is "retrying" with its note; once the
//   fault is gone, Resume makes it "submitted" and "resumed";
// - the confirmation panel shows what the plug-in left, its confirm reaches
//   the plug-in client, and the plug-in's result is shown as it wrote it.
// Screens in both themes go to SCREENS_DIR.
// Usage: node serve_submissions_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import { isDeepStrictEqual } from 'node:util';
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
  if (job !== `Job ${keys[0].job_id}`) fail(`the row shows "${job}" for job ${keys[0].job_id}`);
  if ((await row('sid-e2e').locator('.plugin-program').innerText()) !== 'maya') fail('the program label is not the client id');
  const history = await row('sid-e2e').locator('.plugin-state').getAttribute('title');
  if (history !== 'received → uploading → creating the job → submitted') fail(`history "${history}"`);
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
  if (!reason.startsWith('Maya plugin manifest not found next to the scene')) fail(`the failed row says "${reason}"`);
  await shot('submissions-failed');

  // A create the farm refuses: kept and retried; Resume sends it once the farm is back.
  const fault = await farm.control('POST', '/faults', {
    method: 'POST',
    path: '/render/create/simple/maya',
    status: 503,
    json: { message: 'service unavailable' },
  });
  const retried = await plugin('submit', manifestScene('retry', 'sid-e2e-retry'), '--client', 'maya');
  if (retried.body?.status !== 'ok' || !/will retry it/.test(retried.body?.message ?? JSON.stringify(retried.body)))
    fail(`the refused post answered ${JSON.stringify(retried)}`);
  await rowIn('sid-e2e-retry', 'retrying');
  const note = await row('sid-e2e-retry').locator('.plugin-note').innerText();
  if (note !== 'kept; retried at the next start or on Resume') fail(`the retrying row says "${note}"`);
  await shot('submissions-retrying');
  await farm.control('DELETE', `/faults/${fault.id}`);
  await page.locator('section[aria-labelledby=render-queue-title] button', { hasText: 'Resume' }).click();
  await rowIn('sid-e2e-retry', 'submitted');
  await row('sid-e2e-retry').locator('.plugin-resumed', { hasText: 'resumed' }).waitFor({ timeout: 5000 });
  const made = (await farm.control('GET', '/render/keys')).keys.filter((k) => k.state === 'created');
  if (made.length !== 2) fail(`after Resume the farm has ${made.length} jobs`);
  await shot('submissions-resumed');

  // The confirmation panel: what the plug-in left for it, the answer it
  // hands over, and the plug-in's result.
  mkdirSync(autopack, { recursive: true });
  writeFileSync(path.join(autopack, 'sid-e2e_scene_info.json'), JSON.stringify({ scene: 'shot', frames: '1-24' }));
  writeFileSync(
    path.join(autopack, 'sid-e2e_analyze.json'),
    JSON.stringify({ findings: [{ severity: 'warning', detail: 'texture outside the project' }] }),
  );
  await row('sid-e2e').locator('button', { hasText: 'Review' }).click();
  const panel = page.locator('.plugin-panel[role=dialog]');
  await panel
    .locator('.plugin-findings li[data-severity=warning]', { hasText: 'texture outside the project' })
    .waitFor({ timeout: 10000 })
    .catch(async (e) => fail(`the panel shows "${await panel.innerText().catch(() => '(no panel)')}": ${e.message}\n${problems.join('\n')}`));
  await panel.locator('.plugin-scene-info summary').click();
  // As the plug-in wrote it, its members in the file's order.
  const info = JSON.parse(await panel.locator('.plugin-scene-info pre').innerText());
  if (JSON.stringify(info) !== JSON.stringify({ scene: 'shot', frames: '1-24' }))
    fail(`the panel shows scene information ${JSON.stringify(info)}`);
  const choices = await panel.locator('select option').evaluateAll((os) => os.map((o) => Number(o.value)));
  if (choices.length === 0) fail('the panel offers no priority');
  const chosen = choices[choices.length - 1];
  await panel.locator('select').selectOption(String(chosen));
  await shot('submissions-panel');
  await panel.locator('button', { hasText: 'Confirm' }).click();
  let pending;
  for (const end = Date.now() + 15000; Date.now() < end; await page.waitForTimeout(100)) {
    pending = await plugin('pending', 'sid-e2e');
    if (pending.status === 200 && pending.body?.action) break;
  }
  if (!isDeepStrictEqual(pending?.body, { action: 'confirm', payload: { render_priority: chosen } }))
    fail(`the plug-in client took ${JSON.stringify(pending)}`);
  const result = { status: 'ok', job_id: keys[0].job_id, note: 'queued' };
  writeFileSync(path.join(autopack, 'sid-e2e_confirm_result.json'), JSON.stringify(result));
  await panel.locator('.plugin-result').waitFor({ timeout: 15000 });
  const shown = await panel.locator('.plugin-result').innerText();
  const prefix = 'The plug-in answered: ';
  if (shown !== prefix + JSON.stringify(result)) fail(`the panel shows "${shown}"`);
  const over = await plugin('result', 'sid-e2e');
  if (!isDeepStrictEqual(over.body, result)) fail(`the bridge hands the plug-in ${JSON.stringify(over)}`);
  await shot('submissions-panel-result');

  expectNoProblems(problems);
  console.log('ok: submitted with its job, failed with its reason, retrying then resumed, the panel round trip');
} finally {
  await session.close();
}
