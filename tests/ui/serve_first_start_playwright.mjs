// The first day as `make run` sets it up, in Debian's chromium against `pmf-harness serve`: the
// farm emulator with --demo (its own stand-in bundles, nothing published by the story) and the
// stand-in machine of tools/run-local (Maya 2024, 3ds Max 2025 and Blender 4.2 under Program
// Files). Sign in and press nothing: the sign-in's run installs the three plug-ins. Then a second
// fresh start while the farm's plug-in list answers 503: the 3D apps screen says why nothing is
// installed yet, and once the list answers again the plug-ins install with no click (the
// follow-up run's back-off shortened through PMF_PLUGIN_RETRY_MS). Screens go to SCREENS_DIR.
// Usage: node serve_first_start_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { existsSync } from 'node:fs';
import path from 'node:path';
import { expectNoProblems, fail, goToScreen, signInDemo, startSession, writeFixture as file } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const rows = ['3dsmax 2025', 'blender 4.2', 'maya 2024'];

/** The machine of tools/run-local, in a folder of the session. */
function standInMachine(session) {
  const work = session.tempDir('machine');
  const pf = path.join(work, 'PF');
  file(path.join(pf, 'Autodesk/Maya2024/bin/maya.exe'));
  file(path.join(pf, 'Autodesk/3ds Max 2025/3dsmax.exe'));
  file(path.join(pf, 'Blender Foundation/Blender 4.2/blender.exe'));
  process.env.ProgramFiles = pf;
  process.env.PMF_REGISTRY_FILE = file(path.join(work, 'registry.json'), '{}');
  for (const v of ['MAYA_APP_DIR', 'REDSHIFT_COREDATAPATH', 'PMF_WINDOWS_ROOT']) delete process.env[v];
}

const listed = (page) =>
  page.locator('li.dcc-row').evaluateAll((els) =>
    els.map((r) => `${r.dataset.dcc} ${r.dataset.version} ${r.querySelector('.kind-badge')?.getAttribute('data-state')}`));

/** Waits until the screen lists the three programs with their plug-ins up to date. */
async function allUpToDate(page, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const now = await listed(page);
    if (now.join() === rows.map((r) => `${r} up_to_date`).join()) return;
    if (Date.now() > end) fail(`the screen lists ${now.join(', ') || 'nothing'}`);
    await page.waitForTimeout(200);
  }
}

function placedFiles(dataHome) {
  return [
    path.join(dataHome, 'Documents/maya/modules/PloverManticSubmit-maya/scripts/pmf_submit.py'),
    path.join(dataHome, 'config/Autodesk/ApplicationPlugins/PloverManticSubmit.bundle/PackageContents.xml'),
    path.join(dataHome, 'config/Blender Foundation/Blender/4.2/extensions/user_default/pmf/__init__.py'),
  ];
}

// A fresh clone's `make run`: sign in, no click, the plug-ins installed.
{
  const session = await startSession('first-start', { harness, uiDir, emulator, screensDir });
  try {
    standInMachine(session);
    const { page, problems, shot } = await session.open();
    await signInDemo(page, session.farm.info);
    await goToScreen(page, '3D apps', '3D apps', 15000);
    await allUpToDate(page, 120000);
    for (const p of placedFiles(session.dataHome)) if (!existsSync(p)) fail(`no plug-in file at ${p}`);
    await shot('first-start');
    expectNoProblems(problems);
    console.log('ok: with no click, the demo farm\'s plug-ins for Maya 2024, 3ds Max 2025 and Blender 4.2 are installed');
  } finally {
    await session.close();
  }
}

// A second fresh start while the plug-in list answers 503 (the farm is busy), then answers again.
{
  const session = await startSession('list-down', { harness, uiDir, emulator, screensDir });
  try {
    standInMachine(session);
    process.env.PMF_PLUGIN_RETRY_MS = '1000';
    const { farm } = session;
    await farm.control('POST', '/faults', {
      path_prefix: '/plugin/latest-version', status: 503, json: { message: 'common.service-unavailable' },
    });
    const { page, problems, shot } = await session.open();
    await signInDemo(page, farm.info);
    await goToScreen(page, '3D apps', '3D apps', 15000);
    // The screen says why nothing is installed yet, on each row: a busy farm, asked again.
    const why = page.locator('li.dcc-row', { hasText: 'the farm is busy and did not send its list of plug-ins' });
    await why.nth(2).waitFor({ timeout: 30000 });
    if ((await listed(page)).some((r) => !r.endsWith('not_installed'))) fail(`rows ${(await listed(page)).join(', ')}`);
    await shot('plugin-list-down');
    const tries = async () => (await farm.control('GET', '/faults')).faults[0]?.hits ?? 0;
    const before = await tries();
    // The follow-up runs ask again by themselves while the list is down.
    const end = Date.now() + 30000;
    while ((await tries()) < before + 3) {
      if (Date.now() > end) fail('no run asked the plug-in list again');
      await page.waitForTimeout(200);
    }
    await farm.control('DELETE', '/faults');
    await allUpToDate(page, 120000);
    for (const p of placedFiles(session.dataHome)) if (!existsSync(p)) fail(`no plug-in file at ${p}`);
    expectNoProblems(problems);
    console.log('ok: with the farm too busy for its plug-in list, the screen says so; once it answers, the plug-ins install with no click');
  } finally {
    delete process.env.PMF_PLUGIN_RETRY_MS;
    await session.close();
  }
}
