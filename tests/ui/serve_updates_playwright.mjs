// The tray's "Check for updates" in Debian's chromium against `pmf-harness
// serve` and the farm emulator: the shell's event (the tray item sends it)
// makes the page ask the updater; with nothing offered the page says the
// application is up to date; with an update offered at the farm it shows the
// version and its notes and sends nothing until the user chooses to install;
// the emulator's package is not signed with the release key, so it is refused
// when its signature is checked, before anything is installed or called ready:
// the page says so and offers no second try, with the application still running.
// Screens are written in both themes to SCREENS_DIR.
// Usage: node serve_updates_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { closeToasts, expectNoProblems, fail, startSession } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);

const session = await startSession('updates', { harness, uiDir, emulator, screensDir });
const { farm } = session;
try {
  const { page, problems, shot } = await session.open();
  await page.locator('form.signin-card').waitFor({ timeout: 15000 });
  const pickTrayItem = () =>
    page.evaluate(() => window.__pmfReceive({ kind: 'event', event: 'lifecycle-check-updates', payload: null }));
  const asked = async (route) => (await farm.control('GET', `/requests?path_prefix=${encodeURIComponent(route)}`)).requests.length;

  // Nothing offered: the check answers that the application is current.
  await pickTrayItem();
  await page.locator('.toast', { hasText: 'Plover Mantic is up to date.' }).waitFor({ timeout: 15000 });
  if ((await asked('/api/v2/updates/linux/x86_64')) !== 1) fail('the page did not ask the farm once');
  await closeToasts(page);

  // An update at the farm (its one file harmless, should it ever be installed).
  await farm.control('POST', '/updates', {
    version: '9.0.0',
    notes: 'Large files upload on slow lines.\nFaster downloads.',
    files: { 'update-probe.txt': 'not a program' },
  });
  await pickTrayItem();
  const dialog = page.locator('[data-testid=update-dialog][role=dialog]');
  await dialog.waitFor({ timeout: 15000 });
  const text = (await dialog.textContent()) ?? '';
  if (!/Version 9\.0\.0 is available\. You have version \d+\.\d+\.\d+\./.test(text)) fail(`offer: ${text}`);
  if (!text.includes('Large files upload on slow lines.')) fail(`notes: ${text}`);
  await shot('update-offered');
  if ((await asked('/api/v2/updates/package/')) !== 0) fail('the package was fetched before the user chose to install');

  await dialog.locator('button', { hasText: 'Install and restart' }).click();
  await dialog.locator('[role=alert]', { hasText: 'does not carry a valid Plover Mantic signature' }).waitFor({ timeout: 30000 });
  if ((await asked('/api/v2/updates/package/')) !== 1) fail('the install did not fetch the package');
  if ((await dialog.textContent())?.includes('ready')) fail('a refused update was called ready');
  if (await dialog.locator('button', { hasText: 'Install and restart' }).count()) fail('the refused package is offered again');
  await shot('update-refused');
  // Still the same process: a command answers.
  await page.evaluate(() => fetch('/__pmf/invoke', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-pmf-token': sessionStorage.getItem('pmf.token') },
    body: JSON.stringify({ client: 'e2e-probe', call: { id: 1, cmd: 'os_platform', args: {} } }),
  }).then((r) => r.ok || Promise.reject(new Error(`HTTP ${r.status}`))));
  await dialog.locator('button', { hasText: 'Close' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 5000 });
  expectNoProblems(problems);
  console.log('update check flow: ok');
} finally {
  await session.close();
}
