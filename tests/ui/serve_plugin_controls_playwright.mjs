// A plug-in submission is the artist's to stop, in Debian's chromium against
// `pmf-harness serve`, the farm emulator (its storage reading PUT bodies at a
// paced 400 kB/s) and the plug-in test client (pmf-bridge-client over the
// loopback bridge): the scene's upload is paused from its Transfers row (the
// storage's own count of bytes read stops within 2 s), resumed (it moves
// again; before that, killed while paused, it comes back paused and held),
// and cancelled (it stops within 2 s). No job is made; the row says
// that it was cancelled and that no render job was made, and the plug-in's
// poll reads "cancelled". Figures are judged against the storage's count.
// Usage: node serve_plugin_controls_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR BRIDGE_CLIENT
import path from 'node:path';
import { expectNoProblems, fail, goToScreen, invokeCommand, manifestScene, pluginClient, startSession, until } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir, bridgeClient] = process.argv.slice(2);
const LINE = 400_000; // bytes per second
const TEXTURE = 3_000_000;
const SID = 'sid-plugin-controls';

const session = await startSession('plugin-controls', { harness, uiDir, emulator, screensDir });
const { farm } = session;
const scenes = session.tempDir('scenes');
const productDir = path.join(session.dataHome, 'data', 'PloverManticDesktop');

const plugin = pluginClient(bridgeClient, productDir);

try {
  process.env.PMF_BRIDGE_PORTS = '0';
  // A killed server's page loses its connection for a moment: not the page's fault.
  const { page, problems, shot, restart } = await session.openRestartable();
  // The transfer history records from the launch after the account's first sign-in.
  await restart(false);
  await farm.control('POST', '/storage/put-rate', { shared_bytes_per_sec: LINE });
  const bytesRead = async () => (await farm.control('GET', '/storage/put-rate')).bytes_read;

  /** The storage receives nothing more once 2 s have passed after the click. */
  async function holds(what) {
    await page.waitForTimeout(2000);
    const held = await bytesRead();
    await page.waitForTimeout(1000);
    const after = await bytesRead();
    if (after !== held) fail(`${what}: storage received ${after - held} bytes more 2 s after the click`);
    return held;
  }
  /** Bytes move again: the storage's count grows. */
  async function moves(what) {
    const from = await bytesRead();
    await until(`${what}: storage reads again`, async () => (await bytesRead()) > from, 15000);
  }

  await goToScreen(page, 'Transfers');
  const posted = await plugin('submit', manifestScene(scenes, 'steer', SID, TEXTURE), '--client', 'maya', '--async');
  if (posted.status !== 202) fail(`the post answered ${JSON.stringify(posted)}`);
  const row = page.locator('li.transfer', { has: page.locator('.transfer-label', { hasText: 'shot.mb' }) });
  const state = row.locator('[data-testid=transfer-state]');
  await row.locator('button', { hasText: 'Pause' }).waitFor({ timeout: 15000 });
  await until('the upload reaches the storage', async () => (await bytesRead()) > 0, 15000);

  await row.locator('button', { hasText: 'Pause' }).click();
  await state.filter({ hasText: 'Paused' }).waitFor({ timeout: 5000 });
  const paused = await holds('Pause');
  if (paused >= TEXTURE) fail(`the texture was read whole (${paused} bytes) before the pause held`);
  await shot('plugin-controls-paused');

  // Killed while paused and started again: the kept submission comes back
  // paused, its upload held until Resume.
  await until('the paused row is stored', async () =>
    ((await invokeCommand(page, 'transfers_list', { filter: {} })).value ?? []).some((r) => r.engineId === SID && r.paused === true), 10000);
  await restart(true);
  await goToScreen(page, 'Transfers');
  await row.locator('button', { hasText: 'Resume' }).waitFor({ timeout: 20000 });
  await state.filter({ hasText: 'Paused' }).waitFor({ timeout: 5000 });
  await holds('the paused submission after the restart');
  await shot('plugin-controls-restarted');

  await row.locator('button', { hasText: 'Resume' }).click();
  await moves('Resume');
  await state.filter({ hasText: 'Paused' }).waitFor({ state: 'detached', timeout: 5000 });

  await row.locator('button', { hasText: 'Cancel' }).click();
  await state.filter({ hasText: 'Cancelled' }).waitFor({ timeout: 15000 });
  const stopped = await holds('Cancel');
  if (stopped >= TEXTURE) fail(`the texture was read whole (${stopped} bytes) before the cancel held`);
  await row.locator('[data-testid=transfer-note]', { hasText: 'no render job was made' }).waitFor({ timeout: 5000 });
  if ((await row.locator('button').count()) !== 0) fail(`the cancelled row still offers ${await row.innerText()}`);
  await shot('plugin-controls-cancelled');

  await until('the poll reads cancelled', async () => (await plugin('status', SID)).body?.state === 'cancelled', 15000);
  const keys = (await farm.control('GET', '/render/keys')).keys;
  if (keys.length !== 0) fail(`the farm was asked for jobs: ${JSON.stringify(keys)}`);

  expectNoProblems(problems);
  console.log(`ok: a plug-in submission paused at ${paused} bytes, resumed, cancelled at ${stopped} of ${TEXTURE}; no job`);
} finally {
  await session.close();
}
