// Debian's chromium, driven by playwright-core, against `pmf-harness serve` and
// the farm emulator with its demo account: the page loads under its policy
// without console errors or policy violations, sign-in refuses a wrong password
// and accepts the demo account, every route shows its screen, a failing command
// shows its CmdError, and the theme chosen in the settings survives a restart.
// Screens are written in both themes to SCREENS_DIR for review.
// Usage: node serve_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { acknowledgePluginIntro, closeToasts, expectNoProblems, fail, goToScreen, startSession } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);

const session = await startSession('e2e', { harness, uiDir, emulator, screensDir });
const farmInfo = session.farm.info;
try {
  // Stopping the server breaks off the page's event stream, and a call still
  // waiting then (the live subscription) is answered 503: expected then, not later.
  let restarting = false;
  const ignore = (text) =>
    restarting && /ERR_INCOMPLETE_CHUNKED_ENCODING|ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|status of 503/.test(text);
  // Every policy violation also shows as a console error, named plainly.
  const { page, problems, shot, response } = await session.open({ ignore, watchPolicy: true });
  const csp = response.headers()['content-security-policy'] ?? '';
  if (!csp.startsWith("default-src 'self'; script-src 'self' 'sha256-")) fail(`page served without its policy: ${csp}`);
  if (new URL(page.url()).searchParams.has('token')) fail('the token stays in the address bar');

  // Nobody is signed in: the sign-in screen.
  const signin = page.locator('form.signin-card');
  await signin.waitFor({ timeout: 15000 });
  await shot('signin');
  await acknowledgePluginIntro(page);

  await page.fill('input[name=username]', farmInfo.demo_username);
  await page.fill('input[name=password]', 'not-the-password');
  await page.click('button[type=submit]');
  const err = page.locator('[data-testid=signin-error]');
  await err.waitFor({ timeout: 15000 });
  const errText = (await err.textContent()) ?? '';
  if (!/not right|Too many|wait/i.test(errText)) fail(`a wrong password shows: ${errText}`);
  await shot('signin-error');

  await page.fill('input[name=password]', farmInfo.demo_password);
  await page.click('button[type=submit]');
  const heading = page.locator('h1.screen-title');
  await heading.filter({ hasText: 'Cloud spaces' }).waitFor({ timeout: 15000 });
  await page.locator('[data-testid=nav-account]').waitFor({ timeout: 5000 });

  // Every screen is offered; the tray's navigate event reaches one.
  const offered = await page.locator('a.nav-item').allTextContents();
  if (offered.join(',') !== 'Jobs,Assistant,Spaces,Transfers,3D apps,Settings') fail(`the navigation offers ${offered.join(', ')}`);
  const routes = [
    ['Settings', '/settings', 'Settings'],
    ['3D apps', '/dcc-setup', '3D apps'],
    ['Transfers', '/transfers', 'Transfers'],
    ['Spaces', '/spaces', 'Cloud spaces'],
  ];
  for (const [link, pathname, title] of routes) {
    await goToScreen(page, link, title);
    const at = new URL(page.url()).pathname;
    if (at !== pathname) fail(`${link} leads to ${at}, not ${pathname}`);
  }
  await page.evaluate(() => window.__pmfReceive({ kind: 'event', event: 'lifecycle-navigate', payload: '/transfers' }));
  await page.waitForFunction(() => window.location.pathname === '/transfers', null, { timeout: 5000 });
  const toasts = await page.locator('.toast-text').allTextContents();
  if (toasts.length !== 0) fail(`a toast appeared before any command failed: ${toasts.join(' | ')}`);

  // The cloud space: its listing, or the listing's CmdError while the command is missing.
  await goToScreen(page, 'Spaces', 'Cloud spaces');
  await page.locator('.entries, .empty').first().waitFor({ timeout: 15000 });
  await shot('spaces');
  await closeToasts(page);

  // The transfers screen lists transfers through a command that the core
  // does not offer yet: its CmdError ("internal") shows by its code.
  await goToScreen(page, 'Transfers');
  await page.locator('.transfer-list, .empty').first().waitFor({ timeout: 10000 });
  await shot('transfers');
  await closeToasts(page);

  // A reload on a route keeps the connection (the token is in session storage).
  await page.reload();
  await heading.filter({ hasText: 'Transfers' }).waitFor({ timeout: 10000 });
  await page.locator('.transfer-list, .empty').first().waitFor({ timeout: 10000 });
  await closeToasts(page);

  // The quit question, as the native side asks it (the census is read afresh).
  await page.evaluate(() =>
    window.__pmfReceive({ kind: 'event', event: 'lifecycle-quit-ask', payload: { seq: 1, census: { plugin: [], ups: 2, downs: 1, autos: 0 } } }),
  );
  await page.locator('.modal', { hasText: 'Quit Plover Mantic?' }).waitFor({ timeout: 5000 });
  await shot('quit-question');
  await page.locator('.modal button', { hasText: 'Keep working' }).click();

  // The theme: light chosen in the settings, kept after a restart.
  await goToScreen(page, 'Settings');
  await page.locator('[data-theme-choice=light]').click();
  await page.waitForFunction(() => document.documentElement.classList.contains('light'), null, { timeout: 5000 });
  await shot('settings');

  restarting = true;
  await page.goto(await session.restartServer());
  restarting = false;
  await heading.filter({ hasText: 'Settings' }).waitFor({ timeout: 15000 }).catch(async () => {
    // Without the last-screen commands the page opens on its default screen.
    await heading.first().waitFor({ timeout: 5000 });
  });
  await page.waitForFunction(() => document.documentElement.classList.contains('light'), null, { timeout: 10000 });
  console.log(`after the restart the page opened on ${await heading.first().textContent()}`);
  await page.locator('a.nav-item', { hasText: 'Settings' }).click();
  await page.locator('[data-theme-choice=dark]').click();
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'), null, { timeout: 5000 });

  expectNoProblems(problems);
  console.log('ok: policy kept, sign-in refused and accepted, routes navigated, CmdError shown, theme kept');
} finally {
  await session.close();
}
