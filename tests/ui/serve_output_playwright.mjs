// A job's output in Debian's chromium against `pmf-harness serve` and the farm
// emulator, the download root left at its default under PMF_DATA_HOME: with
// automatic downloads enabled in the settings and job 42 ticked on its page, the
// farm's output and a Completed event bring the files (the counts show them and
// the Transfers screen an automatic row); choosing two files of which one is
// already here says so in the summary; one file is revealed. When the core does
// not offer the auto-download commands or the live events yet the run exits 77. Screens are written
// in both themes to SCREENS_DIR.
// Usage: node serve_output_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import {
  enableAutoDownload,
  expectNoProblems,
  fail,
  goToScreen,
  offersAll,
  openJobOutput,
  signInDemo,
  startSession,
  tickAutoDownload,
  waitHubStreams,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const DEMO_ID = 1001;
const BASE = 'u1001/PloverManticOutput/shot_A/';

const session = await startSession('output', { harness, uiDir, emulator, screensDir });
const { farm, dataHome } = session;
try {
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);

  // The files come by themselves only once the live events reach the core:
  // both the commands and the page subscription must be offered.
  const calls = [
    ['auto_download_config_get', {}],
    ['realtime_subscribe', { onEvent: '__pmf_channel__:999999' }],
  ];
  if (await offersAll(page, calls)) {
    // Settings: switch on; the folder is the default one under the data home.
    const folder = await enableAutoDownload(page);
    if (!folder.startsWith(dataHome) || !folder.endsWith('PloverMantic')) fail(`the default download folder is ${folder}`);
    await shot('output-settings');

    // The farm names the output folder; job 42 is ticked on its page.
    await farm.control('PUT', '/fixtures/render_jobs', [{ id: 42, scene_name: 'shot_A.ma', job_status: 'rendering' }]);
    await farm.control('PUT', '/jobs/42/outputs', { name: 'shot_A' });
    await tickAutoDownload(page, 42, 'shot_A.ma');
    const counts = page.locator('[data-testid=output-counts]');
    await counts.filter({ hasText: 'nothing yet' }).waitFor({ timeout: 10000 });
    await shot('output-tab-empty');

    await waitHubStreams(farm, page, 1);

    // Output seeded, then Completed: the files arrive without anything else.
    for (const [name, body] of [['f0001.exr', 'frame one'], ['f0002.exr', 'frame two'], ['f0003.exr', 'frame three']])
      await farm.control('POST', '/objects', { key: BASE + name, body });
    await farm.control('POST', '/jobs/events', { account_id: DEMO_ID, job_id: 42, status: 'Completed', percent: 100 });
    await counts.filter({ hasText: '3 files' }).waitFor({ timeout: 30000 });
    await shot('output-tab-downloaded');

    await goToScreen(page, 'Transfers');
    await page.locator('.kind-badge', { hasText: 'Automatic download' }).first().waitFor({ timeout: 15000 });
    await shot('output-transfers');

    // Two chosen files, one of them already here.
    await farm.control('POST', '/objects', { key: BASE + 'f0004.exr', body: 'frame four' });
    await openJobOutput(page, 42, 'shot_A.ma');
    await page.locator('button', { hasText: 'Choose files' }).click();
    for (const name of ['f0001.exr', 'f0004.exr'])
      await page.locator('.output-list label', { hasText: name }).locator('input').check();
    await page.locator('button', { hasText: 'Download 2 chosen' }).click();
    const summary = page.locator('[data-testid=output-summary]');
    await summary.filter({ hasText: '1 already here.' }).waitFor({ timeout: 15000 });
    await shot('output-tab-summary');

    // Reveal one file: shown in the file manager, no error.
    await page.locator('.output-paths li', { hasText: 'f0001.exr' }).locator('button').click();
    await page.waitForTimeout(300);
    const alerts = await page.locator('.output-tab [role=alert]').allTextContents();
    if (alerts.length) fail(`revealing a file failed: ${alerts.join(' | ')}`);

    expectNoProblems(problems);
    console.log('ok: enabled, ticked, downloaded by itself, automatic transfer row, summary, reveal');
  }
} finally {
  await session.close();
}
