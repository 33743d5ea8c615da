// The Jobs screen in Debian's chromium against `pmf-harness serve` and the farm
// emulator: after sign-in the live list follows the farm's events (started,
// rendering at 40 % with frame 4 of 10, completed); with the push stream closed
// and an event published without a push, the row still reaches its state through
// the reconcile; a forced sign-out from the farm shows the sign-in screen. When
// the core does not offer realtime_subscribe yet the run exits 77. Screens are
// written in both themes to SCREENS_DIR.
// Usage: node serve_jobs_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { expectNoProblems, goToScreen, offersAll, signInDemo, startSession, waitHubStreams } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const DEMO_ID = 1001;

const session = await startSession('jobs', { harness, uiDir, emulator, screensDir });
const { farm } = session;
try {
  // The account has a history on the farm: the first reconcile's snapshot
  // then gives the client a position, and later ones read the event log.
  await farm.control('POST', '/jobs/events', { account_id: DEMO_ID, job_id: 4000, status: 'Completed', percent: 100 });
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);

  if (await offersAll(page, [['realtime_subscribe', { onEvent: '__pmf_channel__:999999' }]])) {
    await goToScreen(page, 'Jobs');
    await shot('jobs-empty');
    const waitStreams = (n) => waitHubStreams(farm, page, n);
    await waitStreams(1);
    const publish = (fields) => farm.control('POST', '/jobs/events', { account_id: DEMO_ID, job_id: 4242, ...fields });
    const row = page.locator('tr.live-job[data-job="4242"]');
    const cell = (name) => row.locator(`.live-job-${name}`);
    const expectCell = async (name, text) => {
      await cell(name).filter({ hasText: text }).waitFor({ timeout: 15000 });
    };

    // A percent the farm leaves out reads as 0; only a non-number one is unknown.
    // The farm's status texts read as one word per state.
    await publish({ status: 'JobStarted' });
    await expectCell('status', 'Rendering');
    await expectCell('percent', '0%');
    await publish({ status: 'JobStarted', percent: 'nan' });
    await expectCell('percent', 'unknown');
    await shot('jobs-started');
    await publish({ status: 'InRendering', percent: 40, frame: 4, total_frames: 10 });
    await expectCell('status', 'Rendering');
    await expectCell('percent', '40%');
    await expectCell('frames', '4/10');
    await shot('jobs-rendering');
    await publish({ status: 'Completed', percent: 100, frame: 10, total_frames: 10 });
    await expectCell('status', 'Completed');
    await shot('jobs-completed');

    // A lost push: the hub is down (refusing new streams) when the event is
    // only logged; the reconcile of the client's next cycle brings it.
    await publish({ job_id: 4343, status: 'InRendering', percent: 10, frame: 1, total_frames: 10 });
    await page.locator('tr.live-job[data-job="4343"]').waitFor({ timeout: 15000 });
    await farm.control('POST', '/realtime/stream-options', { status: 503 });
    await farm.control('POST', '/realtime/close');
    await publish({ job_id: 4343, status: 'Completed', percent: 100, frame: 10, total_frames: 10, push: false });
    await page
      .locator('tr.live-job[data-job="4343"] .live-job-status', { hasText: 'Completed' })
      .waitFor({ timeout: 60000 });
    await farm.control('POST', '/realtime/stream-options', { status: 0 });
    await shot('jobs-reconciled');

    await waitStreams(1);
    await farm.control('POST', '/realtime/push', { account_id: DEMO_ID, event: 'FORCE_LOGOUT', data: {} });
    await page.locator('form.signin-card').waitFor({ timeout: 15000 });
    await shot('jobs-forced-sign-out');
    expectNoProblems(problems);
    console.log('ok: live rows, reconcile after a lost push, forced sign-out');
  }
} finally {
  await session.close();
}
