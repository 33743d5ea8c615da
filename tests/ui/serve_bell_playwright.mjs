// The bell and the desktop notifications in Debian's chromium against
// `pmf-harness serve` and the farm emulator: after sign-in notifications are
// turned on in Settings; a failed job of the demo account shows as one bell
// item with its scene and failure reason and as exactly one notification; the
// same failure again (a newer seq) adds neither; marking it read clears the
// badge; the item opens the job page. When the core
// does not offer bell_list yet the run exits 77. Screens are written in both
// themes to SCREENS_DIR.
// Usage: node serve_bell_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { expectNoProblems, fail, offersAll, signInDemo, startSession, until } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const DEMO_ID = 1001;

const session = await startSession('bell', { harness, uiDir, emulator, screensDir });
const { farm } = session;
const record = path.join(session.dataHome, 'notifications.jsonl');
process.env.PMF_HARNESS_NOTIFICATIONS = record;

const shownNotifications = () =>
  existsSync(record)
    ? readFileSync(record, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l))
    : [];

try {
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);

  if (await offersAll(page, [['bell_list', { limit: 1 }]])) {
    // The demo account has the version-2 interface: the bell and the card show.
    await page.locator('[data-testid=bell-button]').waitFor({ timeout: 15000 });
    await page.locator('a.nav-item', { hasText: 'Settings' }).click();
    const card = page.locator('[data-testid=notifications-card]');
    await card.waitFor({ timeout: 5000 });
    await page.locator('#set-notify-enabled').click();
    await until('notifications on', () => page.locator('#set-notify-enabled').isChecked());
    await shot('settings-notifications');

    await farm.control('PUT', '/fixtures/render_details', {
      900001: { 'failure-reason': { is_failed: true, code: ' out_of_memory ' } },
    });
    await until('a hub stream', async () => (await farm.control('GET', '/realtime/streams')).streams.length >= 1);
    const publish = (fields) =>
      farm.control('POST', '/jobs/events', { account_id: DEMO_ID, ts: Math.floor(Date.now() / 1000), ...fields });

    await publish({ job_id: 900001, status: 'JobFailed' });
    const badge = page.locator('[data-testid=bell-badge]');
    await badge.filter({ hasText: '1' }).waitFor({ timeout: 15000 });
    await page.locator('[data-testid=bell-button]').click();
    const items = page.locator('[data-testid=bell-item]');
    // A reason code the page has no words for reads as a stopped job, never as the code.
    await items.first().locator('.bell-item-reason', { hasText: 'The farm stopped the job.' }).waitFor({ timeout: 15000 });
    const first = items.first();
    // Named as every list names the job: its scene and number.
    if ((await first.locator('.bell-item-text').textContent()) !== 'courtyard_day.max (job 900001) failed') fail('item text');
    await until('one notification', () => shownNotifications().length === 1);
    const [n] = shownNotifications();
    // The desktop names the job as the bell does, and tells the farm's reason as its entry does.
    if (n.title !== 'courtyard_day.max (job 900001) failed' || n.body !== 'The farm stopped the job.')
      fail(`notification: ${JSON.stringify(n)}`);
    await shot('bell-open');

    // The same failure again, then another job's: once that one is told, the
    // repeat has been handled and added nothing.
    await publish({ job_id: 900001, status: 'JobFailed' });
    await publish({ job_id: 900002, status: 'JobFailed' });
    await until('the second job told', () => shownNotifications().length >= 2);
    await badge.filter({ hasText: '2' }).waitFor({ timeout: 15000 });
    const told = shownNotifications();
    if (told.length !== 2 || told[1].title !== 'robot_walk.mb (job 900002) failed')
      fail(`notifications: ${JSON.stringify(told)}`);
    if ((await items.count()) !== 2) fail(`bell items: ${await items.count()}`);

    await page.locator('button', { hasText: 'Mark all read' }).click();
    await badge.waitFor({ state: 'detached', timeout: 5000 });
    await items.last().locator('button').click();
    await until('the job page', () => new URL(page.url()).pathname === '/jobs/900001', 5000);
    expectNoProblems(problems);
    console.log('ok: bell item with scene and reason, one notification per failure, marks');
  }
} finally {
  await session.close();
}
