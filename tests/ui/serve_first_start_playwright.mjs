// The first day in Debian's chromium against `pmf-harness serve` on a fresh data home, the
// farm emulator (a plug-in published for each program) and a machine of fixtures with Maya
// 2024, 3ds Max 2025 and Blender 4.2 under Program Files: sign in, open the 3D apps screen
// and press nothing. The sign-in's run finds the three programs and installs their plug-ins;
// the screen, open before the run ends, lists them up to date. Screens are written in both
// themes to SCREENS_DIR.
// Usage: node serve_first_start_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { existsSync } from 'node:fs';
import path from 'node:path';
import { expectNoProblems, fail, goToScreen, signInDemo, startSession, writeFixture as file } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);

const session = await startSession('first-start', { harness, uiDir, emulator, screensDir });
const { farm, dataHome } = session;
try {
  const work = session.tempDir('machine');
  const pf = path.join(work, 'PF');
  file(path.join(pf, 'Autodesk/Maya2024/bin/maya.exe'));
  file(path.join(pf, 'Autodesk/3ds Max 2025/3dsmax.exe'));
  file(path.join(pf, 'Blender Foundation/Blender 4.2/blender.exe'));
  process.env.ProgramFiles = pf;
  process.env.PMF_REGISTRY_FILE = file(path.join(work, 'registry.json'), '{}');
  for (const v of ['MAYA_APP_DIR', 'REDSHIFT_COREDATAPATH', 'PMF_WINDOWS_ROOT']) delete process.env[v];

  const publish = (registry, version, root, name) =>
    farm.control('POST', '/plugins/bundles', {
      registry, version, ...(root ? { root } : {}), entries: [{ name, text: `# ${registry}\n`, method: 'deflate' }],
    });
  await publish('maya', '1.3.0', 'PloverManticSubmit-maya', 'scripts/pmf_submit.py');
  await publish('3dsmax', '1.4.2', 'PloverManticSubmit.bundle', 'PackageContents.xml');
  await publish('blender', '2.0.1', null, '__init__.py');
  const placed = [
    path.join(dataHome, 'Documents/maya/modules/PloverManticSubmit-maya/scripts/pmf_submit.py'),
    path.join(dataHome, 'config/Autodesk/ApplicationPlugins/PloverManticSubmit.bundle/PackageContents.xml'),
    path.join(dataHome, 'config/Blender Foundation/Blender/4.2/extensions/user_default/pmf/__init__.py'),
  ];

  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);
  await goToScreen(page, '3D apps', '3D apps', 15000);
  const rows = ['3dsmax 2025', 'blender 4.2', 'maya 2024'];
  const listed = () =>
    page.locator('li.dcc-row').evaluateAll((els) =>
      els.map((r) => `${r.dataset.dcc} ${r.dataset.version} ${r.querySelector('.kind-badge')?.getAttribute('data-state')}`));
  const end = Date.now() + 120000;
  for (;;) {
    const now = await listed();
    if (now.join() === rows.map((r) => `${r} up_to_date`).join()) break;
    if (Date.now() > end) fail(`the screen lists ${now.join(', ') || 'nothing'}`);
    await page.waitForTimeout(200);
  }
  for (const p of placed) if (!existsSync(p)) fail(`no plug-in file at ${p}`);
  await shot('first-start');
  expectNoProblems(problems);
  console.log('ok: with no click, the screen lists Maya 2024, 3ds Max 2025 and Blender 4.2 with their plug-ins');
} finally {
  await session.close();
}
