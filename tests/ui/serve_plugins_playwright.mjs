// The 3D apps screen's plug-in flows in Debian's chromium against `pmf-harness serve`,
// the farm emulator (a bundle published per program) and a machine of fixtures: Maya
// 2024 with an older plug-in, Blender 4.2 while a program named "blender" runs, 3ds
// Max 2022 outside the farm's versions, and what the former application left behind.
// Sign in with nothing scanned: the sign-in's run finds the programs, shows the
// introduction and a toast (Maya updated, Blender waiting), told once; stop blender, Finish now; install
// 3ds Max after the confirmation; switch automatic management off in Settings and see
// the rows say so; publish a newer Maya plug-in, scan and update to it; repair Maya's
// emptied marker and its folder with a file deleted; uninstall Blender and install it
// again from its row (it offers no Repair), uninstall it and switch it back on; open a folder; clean the
// leftovers and run the old uninstaller. The toasts' words are checked as written.
// Screens are written in both themes to SCREENS_DIR.
// Usage: node serve_plugins_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  closeToasts,
  expectNoProblems,
  fail,
  invokeCommand,
  signInDemo,
  startSession,
  writeFixture as file,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);

const session = await startSession('plugins', { harness, uiDir, emulator, screensDir });
const { farm, dataHome } = session;
let blender = null;
const stopBlender = async () => {
  if (!blender || blender.exitCode !== null) return;
  const ended = new Promise((r) => blender.once('exit', r));
  blender.kill('SIGKILL');
  await ended;
  blender = null;
};
try {
  const work = session.tempDir('machine');
  const passed = [];
  // The machine: programs under Program Files, the registry, the user's folders.
  const pf = path.join(work, 'PF');
  file(path.join(pf, 'Autodesk/Maya2024/bin/maya.exe'));
  file(path.join(pf, 'Autodesk/3ds Max 2022/3dsmax.exe'));
  file(path.join(pf, 'Blender Foundation/Blender 4.2/blender.exe'));
  const documents = path.join(dataHome, 'Documents');
  const roaming = path.join(dataHome, 'config');
  const local = path.join(dataHome, 'data');
  const mayaModule = path.join(documents, 'maya/modules/PloverManticSubmit-maya');
  const mayaMarker = file(path.join(mayaModule, 'pmf_plugin_info.json'), JSON.stringify({ plugin_version: '1.0.0' }));
  const blenderDir = path.join(roaming, 'Blender Foundation/Blender/4.2/extensions/user_default/pmf');
  const maxDir = path.join(roaming, 'Autodesk/ApplicationPlugins/PloverManticSubmit.bundle');

  // The former application: its per-user uninstaller (a script that leaves a trace when
  // started), a 3ds Max language folder, a Maya scripts folder and a start-up block.
  const uninstaller = file(path.join(local, 'Programs/PloverMantic App/Uninstall PloverMantic App.exe'),
    '#!/bin/sh\ntouch "$0.ran"\n');
  chmodSync(uninstaller, 0o755);
  mkdirSync(path.join(local, 'Autodesk/3dsMax/2024 - 64bit/ENU/scripts/startup/plovermantic'), { recursive: true });
  mkdirSync(path.join(documents, 'maya/2024/scripts/plovermantic'), { recursive: true });
  const userSetup = file(path.join(documents, 'maya/2024/scripts/userSetup.mel'),
    'print "mine";\n/***plovermantic_begin***/\npython("import plovermantic");\n/***plovermantic_end***/\n');
  const regSz = (name, data) => ({ name, type: 'REG_SZ', data });
  const key = (name, values = [], keys = []) => ({ name, values, keys });
  const registry = file(path.join(work, 'registry.json'), JSON.stringify({
    HKLM: [key('SOFTWARE\\Autodesk\\Maya', [], [
      key('2024', [], [key('Setup\\InstallPath', [regSz('MAYA_INSTALL_LOCATION', path.join(pf, 'Autodesk/Maya2024'))])]),
    ])],
    HKCU: [key('Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall', [], [
      key('PloverMantic App', [regSz('DisplayName', 'PloverMantic App'), regSz('UninstallString', `"${uninstaller}" /S`)]),
    ])],
  }));
  process.env.ProgramFiles = pf;
  process.env.PMF_REGISTRY_FILE = registry;
  delete process.env.MAYA_APP_DIR;

  // A program named like Blender, running until the test stops it.
  const fakeBlender = path.join(work, 'bin/blender');
  mkdirSync(path.dirname(fakeBlender), { recursive: true });
  copyFileSync('/bin/sleep', fakeBlender);
  blender = spawn(fakeBlender, ['600'], { stdio: 'ignore' });

  const publish = (registryToken, version, root, files) =>
    farm.control('POST', '/plugins/bundles', {
      registry: registryToken,
      version,
      ...(root ? { root } : {}),
      entries: Object.entries(files).map(([name, text]) => ({ name, text, method: 'deflate' })),
    });
  await publish('maya', '1.3.0', 'PloverManticSubmit-maya', { 'scripts/pmf_submit.py': '# maya\n' });
  await publish('blender', '2.0.1', null, { '__init__.py': '# blender\n', 'blender_manifest.toml': 'id = "pmf"\n' });
  await publish('3dsmax', '1.4.2', 'PloverManticSubmit.bundle', { 'PackageContents.xml': '<ApplicationPackage/>\n' });

  const { page, problems, shot } = await session.open();
  const probe = (cmd, args) => invokeCommand(page, cmd, args);
  await page.locator('form.signin-card').waitFor({ timeout: 15000 });
  const toastText = async (pattern) => {
    const toast = page.locator('.toast', { hasText: pattern }).first();
    await toast.waitFor({ timeout: 120000 });
    return (await toast.textContent()) ?? '';
  };
  const row = (dcc, version) => page.locator(`li.dcc-row[data-dcc="${dcc}"][data-version="${version}"]`);
  const stateOf = (dcc, version) => row(dcc, version).locator('.kind-badge').getAttribute('data-state');
  const waitState = async (dcc, version, want, timeout = 60000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const got = await stateOf(dcc, version).catch(() => null);
      if (got === want) return;
      if (Date.now() > end) fail(`${dcc} ${version} is ${got}, not ${want}`);
      await page.waitForTimeout(200);
    }
  };
  const modal = (title) => page.locator('.modal', { hasText: title });

  // The start's run (signed out, it changes nothing) ends first, so that the sign-in's
  // run is a dispatch of its own and may introduce itself. Nothing was scanned: that run
  // finds the programs itself.
  while ((await probe('dcc_auto_manage_running', {}))?.value === true) await page.waitForTimeout(100);

  // Sign in: the start-up run introduces itself and reports.
  await signInDemo(page, farm.info, { keepIntro: true });
  const intro = modal('Plug-ins kept up to date');
  await intro.waitFor({ timeout: 120000 });
  await shot('plugins-intro');
  await intro.locator('button', { hasText: 'OK' }).click();
  await intro.waitFor({ state: 'detached', timeout: 5000 });
  const words = async (pattern, want) => {
    const got = await toastText(pattern);
    if (!got.includes(want)) fail(`a toast reads ${got}, not ${want}`);
  };
  await words('Plug-in updated: Maya 2024', 'Plug-in updated: Maya 2024. Restart it to see the Plover Mantic menu.');
  await words('Plug-in downloaded for', 'Plug-in downloaded for Blender 4.2: close it to finish, or click Finish now');
  if (!JSON.parse(readFileSync(mayaMarker, 'utf8')).plugin_version?.startsWith('1.3')) fail('Maya kept its older plug-in');
  await shot('plugins-startup-toast');
  passed.push('the sign-in run: introduction acknowledged, Maya updated, Blender waiting');

  await page.locator('a.nav-item', { hasText: '3D apps' }).click();
  await row('maya', '2024').waitFor({ timeout: 15000 });
  await closeToasts(page);
  await waitState('maya', '2024', 'up_to_date');
  await shot('plugins-screen');
  // A toast closed is not shown again for the same run.
  await page.waitForTimeout(1500);
  if (await page.locator('.toast', { hasText: 'Plug-in updated: Maya 2024' }).count()) fail('the start-up toast came back');

  // Blender waits for its program to close; Finish now settles it.
  await stopBlender();
  await page.locator('.dcc-waiting button', { hasText: 'Finish now' }).click({ timeout: 15000 });
  await waitState('blender', '4.2', 'up_to_date');
  if (!existsSync(path.join(blenderDir, '__init__.py'))) fail('Blender\'s plug-in folder was not filled');
  await shot('plugins-finished');
  passed.push('Blender finished after its program stopped');

  // 3ds Max 2022 lies outside the farm's versions (unsupported): the run left it alone,
  // Install asks; the row stays unsupported with its plug-in in place.
  await waitState('3dsmax', '2022', 'unsupported');
  if (existsSync(maxDir)) fail('the run installed into 3ds Max 2022');
  await row('3dsmax', '2022').locator('button[data-action=install]').click();
  const confirm = modal('Install outside the farm’s versions?');
  await confirm.waitFor({ timeout: 60000 });
  await shot('plugins-confirm');
  await confirm.locator('button', { hasText: 'Install anyway' }).click();
  await words('Plug-in installed for 3ds Max 2022', 'Plug-in installed for 3ds Max 2022.');
  await row('3dsmax', '2022').locator('button[data-action=uninstall]').waitFor({ timeout: 15000 });
  if (!existsSync(path.join(maxDir, 'PackageContents.xml'))) fail('3ds Max\'s plug-in folder was not filled');
  passed.push('3ds Max 2022 installed after the confirmation');

  // Automatic management off in Settings: a managed row says what its switch does now,
  // and the scans' runs leave the plug-ins alone.
  await closeToasts(page);
  await page.locator('a.nav-item', { hasText: 'Settings' }).click();
  const autoSwitch = page.locator('#set-auto-manage');
  if (!(await autoSwitch.isChecked())) fail('automatic management is off from the start');
  await autoSwitch.click();
  await page.waitForFunction(() => document.querySelector('#set-auto-manage')?.checked === false, null, { timeout: 15000 });
  await page.locator('a.nav-item', { hasText: '3D apps' }).click();
  await row('maya', '2024').locator('.dcc-managed-text', { hasText: 'automatic management is off in Settings' })
    .waitFor({ timeout: 15000 });
  passed.push('with automatic management off, a managed row says so');

  // A newer Maya plug-in, offered a moment ago: the scan asks the farm afresh (its answer
  // is not ten minutes old), and Update installs it.
  await publish('maya', '1.4.0', 'PloverManticSubmit-maya', {
    'scripts/pmf_submit.py': '# maya 1.4\n',
    'scripts/pmf_tools.py': '# tools\n',
  });
  await page.locator('.screen-head button', { hasText: 'Scan' }).click();
  await waitState('maya', '2024', 'update_available');
  await row('maya', '2024').locator('span', { hasText: 'Newest 1.4.0' }).waitFor({ timeout: 15000 });
  await row('maya', '2024').locator('button[data-action=update]').click();
  await words('Plug-in updated for Maya 2024', 'Plug-in updated for Maya 2024.');
  await waitState('maya', '2024', 'up_to_date');
  if (JSON.parse(readFileSync(mayaMarker, 'utf8')).plugin_version !== '1.4.0') fail('Maya did not get 1.4.0');
  passed.push('Maya updated to the version published a moment before');

  // Damage Maya twice: an emptied marker, then a file the install placed deleted. Each
  // shows as needing repair, and Repair says it was damaged and puts the files back.
  const damages = [
    ['an emptied marker', () => {
      const marker = JSON.parse(readFileSync(mayaMarker, 'utf8'));
      writeFileSync(mayaMarker, JSON.stringify({ ...marker, plugin_version: '' }));
    }],
    ['a deleted file', () => rmSync(path.join(mayaModule, 'scripts/pmf_tools.py'))],
  ];
  for (const [what, damage] of damages) {
    await closeToasts(page);
    damage();
    await page.locator('a.nav-item', { hasText: 'Settings' }).click();
    await page.locator('a.nav-item', { hasText: '3D apps' }).click();
    await waitState('maya', '2024', 'needs_repair');
    await row('maya', '2024').locator('button[data-action=repair]').click();
    await words('the plug-in was damaged', 'Maya 2024: the plug-in was damaged and is installed again.');
    await waitState('maya', '2024', 'up_to_date');
    if (!existsSync(path.join(mayaModule, 'scripts/pmf_tools.py'))) fail(`after ${what} the file is still missing`);
    passed.push(`Maya repaired after ${what}`);
  }
  await shot('plugins-repaired');

  // Uninstall Blender: unmanaged and gone, and the row offers Install; it installs
  // again from there. Uninstalled once more, switching it back on reinstalls it.
  const uninstallBlender = async () => {
    await closeToasts(page);
    await row('blender', '4.2').locator('button[data-action=uninstall]').click();
    const ask = modal('Uninstall the plug-in?');
    await ask.waitFor({ timeout: 5000 });
    await shot('plugins-uninstall');
    await ask.locator('button', { hasText: 'Uninstall' }).click();
    await words('Plug-in removed from Blender 4.2', 'Plug-in removed from Blender 4.2.');
    const said = await toastText('Plug-in removed from Blender 4.2');
    if (/\b0 /.test(said) || said.includes('loader files')) fail(`the uninstall toast reads ${said}`);
    await waitState('blender', '4.2', 'unmanaged');
    if (await row('blender', '4.2').locator('input[role=switch]').isChecked()) fail('Blender is still managed');
    // Removed on purpose: nothing there to repair.
    if (await row('blender', '4.2').locator('button[data-action=repair]').count()) fail('the removed plug-in offers Repair');
    if (existsSync(blenderDir)) fail('Blender\'s plug-in folder is still there');
  };
  await uninstallBlender();
  await row('blender', '4.2').locator('button[data-action=install]').click();
  await words('Plug-in installed for Blender 4.2', 'Plug-in installed for Blender 4.2.');
  await row('blender', '4.2').locator('button[data-action=uninstall]').waitFor({ timeout: 15000 });
  if (!existsSync(path.join(blenderDir, '__init__.py'))) fail('Blender\'s plug-in was not installed from its row');
  passed.push('Blender uninstalled, then installed again from its row');
  await uninstallBlender();
  // A controlled switch: it turns on once the flag is stored and the list read again.
  await row('blender', '4.2').locator('input[role=switch]').click();
  await words('Plug-in installed for Blender 4.2. Restart', 'Plug-in installed for Blender 4.2. Restart it to see the Plover Mantic menu.');
  await waitState('blender', '4.2', 'up_to_date');
  passed.push('Blender uninstalled, then managed again and reinstalled');

  // Open a folder: the opened path is shown.
  await closeToasts(page);
  await row('blender', '4.2').locator('button[data-action=open]').click();
  const opened = await toastText('Opened');
  if (!opened.includes(blenderDir)) fail(`opening the folder says ${opened}`);
  passed.push('the plug-in folder opened');

  // The former application's leftovers.
  const section = page.locator('section.dcc-legacy');
  await section.waitFor({ timeout: 15000 });
  await shot('plugins-legacy');
  await section.locator('button', { hasText: 'Run the old uninstaller' }).click();
  const end = Date.now() + 15000;
  while (!existsSync(`${uninstaller}.ran`)) {
    if (Date.now() > end) fail('the old uninstaller was not started');
    await page.waitForTimeout(200);
  }
  await section.locator('button', { hasText: 'Clean up leftovers' }).click();
  await section.locator('.legacy-outcomes li').first().waitFor({ timeout: 15000 });
  const notOk = await section.locator('.legacy-outcomes li[data-ok=false]').count();
  if (notOk) fail(`${notOk} leftovers were not removed`);
  if (readFileSync(userSetup, 'utf8') !== 'print "mine";\n') fail('the start-up block is still in userSetup.mel');
  if (!existsSync(`${userSetup}.pmf-legacy-bak`)) fail('no backup of userSetup.mel');
  await shot('plugins-legacy-cleaned');
  passed.push('the old uninstaller started and the leftovers cleaned');

  expectNoProblems(problems);
  for (const p of passed) console.log(`ok: ${p}`);
} finally {
  await stopBlender().catch(() => {});
  await session.close();
}
