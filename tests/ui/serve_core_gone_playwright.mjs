// The page when the core is gone, in Debian's chromium against `pmf-harness serve` and the
// farm emulator: the core is killed under a signed-in page; within a few seconds the page says
// over its frozen screen that the application no longer answers. The core is started again on
// the address it kept: the page finds it by itself, the words go and the page reads everything
// afresh from the new start, signed in as before.
// Usage: node serve_core_gone_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { expectNoProblems, fail, goToScreen, signInDemo, startSession } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);

const session = await startSession('core-gone', { harness, uiDir, emulator, screensDir });
const { farm } = session;
try {
  // While the core is away the page's calls and its stream fail: expected then, not later.
  let away = false;
  const ignore = (text) =>
    away && /ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_INCOMPLETE_CHUNKED_ENCODING|ERR_EMPTY_RESPONSE|status of 503/.test(text);
  const { page, problems, shot } = await session.open({ ignore });
  const address = page.url();
  await signInDemo(page, farm.info);
  await goToScreen(page, 'Transfers');
  const gone = page.locator('[data-testid=core-gone]');
  if (await gone.count()) fail('the page says the core is gone while it answers');

  away = true;
  const killedAt = Date.now();
  await session.stopServer({ kill: true });
  await gone.waitFor({ timeout: 30000 });
  const noticed = (Date.now() - killedAt) / 1000;
  const words = (await gone.textContent()) ?? '';
  if (!words.includes('The application no longer answers this page')) fail(`the words over the screen: ${words}`);
  // The screen it froze on stays under the words.
  if (!(await page.locator('h1.screen-title', { hasText: 'Transfers' }).count())) fail('the frozen screen is gone');
  await shot('core-gone');

  const url = await session.startServerAgain({ sameAddress: true });
  if (new URL(url).host !== new URL(address).host) fail(`the core came back elsewhere: ${url}`);
  const backAt = Date.now();
  // Found by itself, read afresh: nothing navigates the page here.
  await gone.waitFor({ state: 'detached', timeout: 60000 });
  await page.locator('[data-testid=nav-account]').waitFor({ timeout: 30000 });
  const found = (Date.now() - backAt) / 1000;
  away = false;
  await goToScreen(page, 'Transfers');
  if (await gone.count()) fail('the words stayed after the core came back');
  expectNoProblems(problems);
  console.log(`core gone: told ${noticed.toFixed(1)} s after the kill; found again ${found.toFixed(1)} s after the start`);
} finally {
  await session.close();
}
