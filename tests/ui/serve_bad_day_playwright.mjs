// The live picture on a bad day, in Debian's chromium against `pmf-harness
// serve`, the farm emulator and the plug-in test client:
// - a job's Completed is pushed to nobody while the stream stays open (other
//   accounts' events around it): the job shows Completed and its output
//   downloads by itself within two minutes (the quiet spell before the
//   client reads the log is shortened for the run);
// - the farm stops: the Jobs list cannot be read, and a plug-in submission
//   is kept with the words "Waiting for the farm — it is sent when the
//   connection is back" for the plug-in and the page, no transport text;
//   once the farm answers again the list comes back without Try again and
//   the submission becomes one job by itself.
// When the core does not offer the live events yet the run exits 77.
// Screens in both themes go to SCREENS_DIR.
// Usage: node serve_bad_day_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  expectNoProblems,
  fail,
  goToScreen,
  invokeCommand,
  offersAll,
  signInDemo,
  startSession,
  waitHubStreams,
  writeFixture,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, bridgeClient] = process.argv.slice(2);
const run = promisify(execFile);
const DEMO_ID = 1001;
const OTHER_ID = 2002;
const WAITING = 'Waiting for the farm — it is sent when the connection is back';
// Words of the transport that must reach neither the plug-in nor the page.
const RAW = /Failed to connect|Couldn't connect|127\.0\.0\.1|GET \/auth/;

const session = await startSession('bad-day', { harness, uiDir, emulator, screensDir });
const { farm } = session;
const scenes = session.tempDir('scenes');
const productDir = path.join(session.dataHome, 'data', 'PloverManticDesktop');

async function plugin(...args) {
  const { stdout } = await run(bridgeClient, ['--data', productDir, ...args]).catch((e) => e);
  const nl = stdout.indexOf('\n');
  const text = stdout.slice(nl + 1).trim();
  return { status: Number(stdout.slice(0, nl).split(' ')[0]), body: text ? JSON.parse(text) : null };
}

function manifestScene(dir, sid) {
  const put = (rel, text) => writeFixture(path.join(scenes, rel), text);
  const scene = put(`${dir}/shot.mb`, 'maya binary');
  put(`${dir}/shot_scene_info.json`, JSON.stringify({ submission_id: sid, generated_at: 't1', software: 'Maya2024' }));
  put(`${dir}/shot_files.json`, JSON.stringify({
    submission_id: sid, generated_at: 't1', project_files: [{ path_local: scene, path_server: `${dir}/shot.mb` }],
  }));
  return scene;
}

try {
  process.env.PMF_BRIDGE_PORTS = '0';
  process.env.PMF_REALTIME_QUIET_MS = '1500';
  // Keep-alives often: the open stream looks at its quiet spell at each one.
  await farm.control('POST', '/realtime/stream-options', { keepalive_ms: 300 });
  await farm.control('POST', '/jobs/events', { account_id: DEMO_ID, job_id: 4000, status: 'Completed', percent: 100 });
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);

  const calls = [['auto_download_config_get', {}], ['realtime_subscribe', { onEvent: '__pmf_channel__:999999' }]];
  if (await offersAll(page, calls)) {
    // Job 42 downloads by itself once it ends, into the default folder.
    const config = await invokeCommand(page, 'auto_download_config_get', {});
    for (const [cmd, args] of [
      ['auto_download_config_set', { enabled: true, destFolder: config?.value?.destFolder }],
      ['auto_download_job_set', { backendJobId: 42, optedIn: true }],
    ]) {
      const answer = await invokeCommand(page, cmd, args);
      if (answer?.ok !== true) fail(`${cmd} answered ${JSON.stringify(answer)}`);
    }
    await farm.control('PUT', '/fixtures/render_jobs', [{ id: 42, scene_name: 'shot_A.ma', job_status: 'rendering' }]);
    await farm.control('PUT', '/jobs/42/outputs', { name: 'shot_A' });
    for (const [name, body] of [['f0001.exr', 'frame one'], ['f0002.exr', 'frame two']])
      await farm.control('POST', '/objects', { key: `u1001/PloverManticOutput/shot_A/${name}`, body });

    await goToScreen(page, 'Jobs');
    await waitHubStreams(farm, page, 1);
    const publish = (account, fields) => farm.control('POST', '/jobs/events', { account_id: account, ...fields });
    await publish(OTHER_ID, { job_id: 77, status: 'InRendering' });
    await publish(DEMO_ID, { job_id: 42, status: 'JobStarted', percent: 15 });
    const status = page.locator('tr.live-job[data-job="42"] .live-job-status');
    await status.filter({ hasText: 'Rendering' }).waitFor({ timeout: 15000 });
    await publish(OTHER_ID, { job_id: 77, status: 'Completed' });
    const lostAt = Date.now();
    await publish(DEMO_ID, { job_id: 42, status: 'Completed', percent: 100, push: false });
    await status.filter({ hasText: 'Completed' }).waitFor({ timeout: 120000 });
    const streams = await farm.control('GET', '/realtime/streams');
    if (streams.opened !== 1) fail(`the stream was opened ${streams.opened} times: the lost push came by a reconnect`);
    await page.locator('tr.live-job[data-job="42"]').waitFor();
    await page.evaluate(() => window.__pmfReceive({ kind: 'event', event: 'lifecycle-navigate', payload: '/jobs/42' }));
    await page.locator('[role=tab]', { hasText: 'Output' }).click();
    await page.locator('[data-testid=output-counts]').filter({ hasText: '2 files' })
      .waitFor({ timeout: Math.max(1000, 120000 - (Date.now() - lostAt)) });
    console.log(`the lost Completed shown and its output downloaded ${((Date.now() - lostAt) / 1000).toFixed(1)} s after it`);
    await shot('bad-day-lost-push');

    // The farm stops.
    await farm.control('POST', '/outage', { on: true });
    await goToScreen(page, 'Jobs');
    const farmFailed = page.locator('.jobs-failed');
    await farmFailed.waitFor({ timeout: 30000 });
    const posted = await plugin('submit', manifestScene('away', 'sid-away'), '--client', 'maya');
    // Kept, not done: the plug-in hears that there is no connection and that the app sends it by itself.
    if (posted.body?.status !== 'kept' || posted.body?.code !== 'net.unreachable' || !posted.body?.msg?.startsWith('The farm cannot be reached.'))
      fail(`the offline post answered ${JSON.stringify(posted)}`);
    const row = page.locator('li.plugin-submission[data-submission="sid-away"]');
    await row.locator('.plugin-note', { hasText: WAITING }).waitFor({ timeout: 15000 });
    await shot('bad-day-waiting');
    await goToScreen(page, 'Transfers');
    await page.locator('li.transfer').first().waitFor({ timeout: 15000 });
    for (const [where, text] of [['the plug-in', JSON.stringify(posted.body)], ['the page', await page.locator('main').innerText()]])
      if (RAW.test(text)) fail(`${where} was shown the transport's text: ${text}`);

    // The farm answers again: the list and the submission come back by themselves.
    await farm.control('POST', '/outage', { on: false });
    await goToScreen(page, 'Jobs');
    await page.locator(`li.plugin-submission[data-submission="sid-away"][data-state="submitted"]`).waitFor({ timeout: 90000 });
    await farmFailed.waitFor({ state: 'detached', timeout: 60000 });
    const made = (await farm.control('GET', '/render/keys')).keys.filter((k) => k.state === 'created');
    if (made.length !== 1) fail(`the farm made ${made.length} jobs of the kept submission`);
    await shot('bad-day-back');
    expectNoProblems(problems);
    console.log('ok: a lost last push seen with the stream open, an offline submission kept in words and sent once');
  }
} finally {
  await session.close();
}
