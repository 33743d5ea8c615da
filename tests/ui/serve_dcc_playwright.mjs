// The 3D apps screen in Debian's chromium against `pmf-harness serve`, the farm
// emulator's plug-in registry and a machine of fixtures (a registry file, Program
// Files and the user's folders): the empty cache, then Scan finds Maya 2024 with an
// older plug-in (update available, its renderers), 3ds Max 2022 outside the farm's
// versions (unsupported) and a Cinema 4D 2024 that never made its preferences (the
// translated message); a folder that is no Houdini is refused, a Houdini folder is
// added by hand through the chooser (pinned); the page loaded again shows the cached
// list. Automatic management is switched off before the sign-in, so that no run finds the
// programs first or changes what the scan found. Screens are written in both themes to SCREENS_DIR.
// Usage: node serve_dcc_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  closeToasts,
  expectNoProblems,
  fail,
  goToScreen,
  invokeCommand,
  signInDemo,
  startSession,
  writeFixture as file,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);

const session = await startSession('dcc', { harness, uiDir, emulator, screensDir });
const { farm, dataHome } = session;
try {
  const work = session.tempDir('machine');
  const passed = [];
  // The machine. Maya 2024 from the registry, with V-Ray's uninstall entry and
  // Arnold's shared module, and the farm's plug-in at 1.0.0 in the user's modules.
  const pf = path.join(work, 'PF');
  const common = path.join(work, 'CommonFiles');
  const mayaDir = path.join(pf, 'Autodesk/Maya2024');
  file(path.join(mayaDir, 'bin/maya.exe'));
  file(path.join(common, 'Autodesk Shared/Modules/Maya/2024/mtoa.mod'), '+ mtoa 5.3.4 C:/Program Files/Autodesk/Arnold/maya2024\n');
  const documents = path.join(dataHome, 'Documents');
  file(path.join(documents, 'maya/modules/PloverManticSubmit-maya/pmf_plugin_info.json'),
    JSON.stringify({ plugin_version: '1.0.0' }));
  // 3ds Max 2022 (registry subkey 24.0), below the farm's lowest version.
  const maxDir = path.join(pf, 'Autodesk/3ds Max 2022');
  file(path.join(maxDir, '3dsmax.exe'));
  // Cinema 4D 2024 in its vendor folder; it was never started, so it has no preferences folder.
  file(path.join(pf, 'Maxon Cinema 4D 2024/Cinema 4D.exe'));
  // Houdini where no scan looks, and a folder whose name carries no version.
  const houdiniDir = path.join(work, 'Apps/Houdini 20.5.278');
  file(path.join(houdiniDir, 'bin/houdinifx.exe'));
  const toolsDir = path.join(work, 'Apps/Tools');
  mkdirSync(toolsDir, { recursive: true });

  const regSz = (name, data) => ({ name, type: 'REG_SZ', data });
  const key = (name, values = [], keys = []) => ({ name, values, keys });
  const registryOf = (withMax) => ({
    HKLM: [
      key('SOFTWARE\\Autodesk\\Maya', [], [
        key('2024', [], [key('Setup\\InstallPath', [regSz('MAYA_INSTALL_LOCATION', `${mayaDir}\\`)])]),
      ]),
      ...(withMax ? [key('SOFTWARE\\Autodesk\\3dsMax', [], [key('24.0', [regSz('Installdir', maxDir)])])] : []),
      key('SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall', [], [
        key('{vray-maya-2024}', [regSz('DisplayName', 'V-Ray for Maya 2024'), regSz('DisplayVersion', '6.20.03')]),
      ]),
    ],
  });
  const registry = path.join(work, 'registry.json');
  writeFileSync(registry, JSON.stringify(registryOf(true)));
  const chooser = path.join(work, 'chooser.txt');
  process.env.ProgramFiles = pf;
  process.env.CommonProgramFiles = common;
  process.env.PMF_REGISTRY_FILE = registry;
  process.env.PMF_HARNESS_CHOOSER = chooser;
  for (const v of ['MAYA_APP_DIR', 'REDSHIFT_COREDATAPATH', 'PMF_WINDOWS_ROOT']) delete process.env[v];

  const offered = (version) => ({ latest_version: version, sha256: 'ab'.repeat(32), url: `https://plugins.invalid/${version}.zip` });
  await farm.control('PUT', '/fixtures/plugins', {
    maya: offered('1.3.0'),
    '3dsmax': offered('1.4.2'),
    c4d: offered('1.1.0'),
    houdini: offered('0.9.0'),
  });

  const { page, problems, shot } = await session.open();
  // Automatic management off before the sign-in: its run would otherwise find the
  // programs and update Maya at once.
  await page.locator('form.signin-card').waitFor({ timeout: 15000 });
  const off = await invokeCommand(page, 'app_settings_set', { autoManagePlugins: false }, 'e2e-setup');
  if (off?.ok !== true) fail(`app_settings_set answered ${JSON.stringify(off)}`);
  await signInDemo(page, farm.info);

  const row = (dcc, version) => page.locator(`li.dcc-row[data-dcc="${dcc}"][data-version="${version}"]`);
  const badge = (dcc, version, state) =>
    row(dcc, version).locator(`.kind-badge[data-state="${state}"]`).waitFor({ timeout: 30000 });
  const textOf = async (dcc, version) => (await row(dcc, version).textContent()) ?? '';
  const expectIn = (what, text, parts) => {
    for (const p of parts) if (!text.includes(p)) fail(`${what} lacks "${p}": ${text}`);
  };
  const scanButton = page.locator('.screen-head button', { hasText: /^Scan/ });
  const openScreen = () => goToScreen(page, '3D apps', '3D apps', 15000);

  // The empty cache.
  await openScreen();
  await page.locator('.empty-title', { hasText: 'No 3D app found yet' }).waitFor({ timeout: 15000 });
  await shot('dcc-empty');
  passed.push('the empty cache');

  // Scan: the button is busy until the list is the answer (a change away from
  // busy is recorded with its old value, so a short scan is seen too).
  await scanButton.evaluate((b) => {
    window.e2eScanBusy = false;
    new MutationObserver((records) => {
      if (records.some((r) => r.oldValue === 'true')) window.e2eScanBusy = true;
    }).observe(b, { attributes: true, attributeFilter: ['aria-busy'], attributeOldValue: true });
  });
  await scanButton.click();
  await page.waitForFunction(() => window.e2eScanBusy === true, null, { timeout: 60000 });
  await badge('maya', '2024', 'update_available');
  await badge('3dsmax', '2022', 'unsupported');
  await badge('cinema4d', '2024', 'not_installed');
  const order = await page.locator('li.dcc-row').evaluateAll((rows) => rows.map((r) => r.dataset.dcc));
  if (order.join() !== '3dsmax,cinema4d,maya') fail(`the scanned rows are ${order.join()}`);
  if (await page.locator('.empty-title').count()) fail('the empty note stayed after the scan');

  expectIn('Maya 2024', await textOf('maya', '2024'), [
    'Update available', 'Installed 1.0.0', 'Newest 1.3.0', 'found in the registry',
    'Renderers: V-Ray 6.20.03, Arnold 5.3.4', 'Supported by the farm (2022 – 2027)',
    'One plug-in folder serves every version of Maya.',
  ]);
  // Trailing backslash of the registry value trimmed.
  expectIn('Maya 2024', await textOf('maya', '2024'), [mayaDir]);
  expectIn('3ds Max 2022', await textOf('3dsmax', '2022'), ['Unsupported', 'Not supported by the farm (2023 – 2027)']);
  const c4d = await textOf('cinema4d', '2024');
  expectIn('Cinema 4D 2024', c4d, [
    'found in the programs folder', 'Renderers: Standard, Physical', 'The farm sets the lowest version it accepts.',
  ]);
  const c4dError = (await row('cinema4d', '2024').locator('.dcc-error').textContent()) ?? '';
  if (c4dError !== 'Start Cinema 4D 2024 once so that it makes its preferences folder, then scan again.')
    fail(`Cinema 4D's message reads ${c4dError}`);
  await shot('dcc-scanned');
  await row('maya', '2024').scrollIntoViewIfNeeded();
  await shot('dcc-scanned-maya');
  passed.push('Scan: Maya update available with its renderers, 3ds Max unsupported, Cinema 4D asks for its preferences');

  // Add by hand: a folder without a version is refused in words, Houdini joins pinned.
  await page.locator('.dcc-add select').selectOption('houdini');
  writeFileSync(chooser, `${toolsDir}\n`);
  await page.locator('.dcc-add button', { hasText: 'Choose the folder…' }).click();
  await page.locator('.toast', { hasText: 'The version cannot be read from the folder name.' }).waitFor({ timeout: 15000 });
  await shot('dcc-browse-refused');
  await closeToasts(page);
  writeFileSync(chooser, `${houdiniDir}\n`);
  await page.locator('.dcc-add button', { hasText: 'Choose the folder…' }).click();
  await badge('houdini', '20.5', 'not_installed');
  expectIn('Houdini 20.5', await textOf('houdini', '20.5'), [
    'Houdini 20.5 (20.5.278)', houdiniDir, 'added by hand', 'Renderers: Karma', 'Supported by the farm (19.5 – 21.9)',
  ]);
  await row('houdini', '20.5').scrollIntoViewIfNeeded();
  await shot('dcc-added');
  passed.push('a folder without a version refused, Houdini 20.5 added by hand');

  // The page loaded again: the cached list at once, with no scan. 3ds Max left the
  // registry meanwhile and still shows: the list is the cache, not a new scan.
  writeFileSync(registry, JSON.stringify(registryOf(false)));
  await page.reload();
  await page.locator('[data-testid=nav-account]').waitFor({ timeout: 15000 });
  await page.locator('a.nav-item', { hasText: 'Settings' }).click();
  await openScreen();
  await badge('houdini', '20.5', 'not_installed');
  const cached = await page.locator('li.dcc-row').evaluateAll((rows) => rows.map((r) => `${r.dataset.dcc} ${r.dataset.version}`));
  if (cached.join() !== '3dsmax 2022,cinema4d 2024,houdini 20.5,maya 2024') fail(`the cached rows are ${cached.join()}`);
  expectIn('Houdini 20.5', await textOf('houdini', '20.5'), ['added by hand']);
  await badge('maya', '2024', 'update_available');
  await shot('dcc-cached');
  passed.push('the page loaded again shows the cached list');

  expectNoProblems(problems);
  for (const p of passed) console.log(`ok: ${p}`);
} finally {
  await session.close();
}
