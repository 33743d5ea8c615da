// An upload on a studio's slow line, watched in the page as a new user would, in
// Debian's chromium against `pmf-harness serve` and the farm emulator, whose
// storage reads PUT bodies at a shared 2 Mbit/s: one 8 MiB file, then a folder
// of 60 files of 256 KiB. From 15 s on the rate shown is within 20 % of what the
// storage read over the rate's window (a loaded machine's emulator carries less
// than the line it was set to) and the time left within 25 % of the bytes still
// to go at that rate; the bar never
// stands still for 5 s while bytes move; a pause holds within 2 s (storage
// receives nothing more), the row never reads as waiting for the farm while its
// bytes move again after Resume, and both runs finish.
// Usage: node serve_slow_line_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { expectNoProblems, fail, goToScreen, signInDemo, startSession, typePath, until } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const LINE = 250_000; // bytes per second: 2 Mbit/s
const WINDOW = 5; // seconds: the rate the page shows is that of the bytes over its last 5 s
const LAG = 1.5; // seconds: how old the figures a row shows may be
const UNITS = { B: 1, kB: 1e3, MB: 1e6, GB: 1e9 };

/** "244 kB/s" → bytes per second; null when the page shows none. */
function speedOf(text) {
  const m = /([\d.,]+)\s*(B|kB|MB|GB)\/s/.exec(text ?? '');
  return m ? Number(m[1].replace(/,/g, '')) * UNITS[m[2]] : null;
}

/** "34 s left", "1 min 04 s left", "1 h 02 min left" → seconds; null when none is shown. */
function etaOf(text) {
  if (!/left/.test(text ?? '')) return null;
  const h = /(\d+)\s*h/.exec(text);
  const m = /(\d+)\s*min/.exec(text);
  const s = /(\d+)\s*s\b/.exec(text);
  return (h ? Number(h[1]) * 3600 : 0) + (m ? Number(m[1]) * 60 : 0) + (s ? Number(s[1]) : 0);
}

const session = await startSession('slowline', { harness, uiDir, emulator, screensDir });
const { farm } = session;
try {
  const work = session.tempDir('local');
  const big = path.join(work, 'plate', 'plate.exr');
  mkdirSync(path.dirname(big), { recursive: true });
  writeFileSync(big, randomBytes(8 << 20));
  const folder = path.join(work, 'frames');
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < 60; i++) writeFileSync(path.join(folder, `f${String(i).padStart(3, '0')}.exr`), randomBytes(256 << 10));

  const { page, problems, shot } = await session.open({ watchPolicy: true });
  await signInDemo(page, farm.info);
  // The line is set before the upload's first connection to storage opens.
  await farm.control('POST', '/storage/put-rate', { shared_bytes_per_sec: LINE });
  await goToScreen(page, 'Spaces', 'Cloud spaces');
  const bytesRead = async () => (await farm.control('GET', '/storage/put-rate')).bytes_read;

  /** Samples one upload card every 250 ms until it ends; `during(elapsed, card)` may act on it. */
  async function watch(label, during = async () => {}) {
    const card = page.locator('.run[data-run-kind=upload]').first();
    await card.waitFor({ timeout: 15000 });
    const started = Date.now();
    const samples = [];
    for (;;) {
      const at = (Date.now() - started) / 1000;
      // One read of the whole row: what it shows at one moment, however slow the machine.
      const shown = await card.evaluate((el) => {
        const text = (id) => el.querySelector(`[data-testid=${id}]`)?.textContent ?? null;
        // The bar's own fraction: the byte count's text moves only once per MB past 10 MB.
        const bar = el.querySelector('[role=progressbar]')?.style.getPropertyValue('--progress') ?? '';
        return { state: text('run-state') ?? '', bytes: text('run-bytes') ?? '', bar, speed: text('run-speed'), eta: text('run-eta') };
      });
      const state = shown.state;
      if (/^(Finished|Failed|Cancelled)/.test(state)) return { samples, secs: at, state };
      const read = await bytesRead();
      const readAt = (Date.now() - started) / 1000;
      samples.push({ at, state, read, readAt, bytes: shown.bytes, bar: shown.bar, speed: speedOf(shown.speed), eta: etaOf(shown.eta) });
      if (at > 240) fail(`${label} did not end: ${state}`);
      await during(at, card, () => (Date.now() - started) / 1000);
      await page.waitForTimeout(250);
    }
  }

  /**
   * The goal's checks over the samples of a running stretch, against the storage's own count:
   * `runBytes` the run's bytes, `readBefore` what the storage had read before it; `held`
   * ([from, to] seconds) is a pause, which the bar may stand through.
   */
  function judge(label, samples, runBytes, readBefore, from, to, held = null) {
    let worstRate = 0;
    let worstEta = 0;
    let checked = 0;
    let carried = 0;
    let worst = null;
    for (const s of samples) {
      if (s.at < from || s.at > to || s.state !== 'Uploading') continue;
      // What the storage read over the rate's window, for a window that
      // ended up to LAG seconds before this sample: the row shows figures of
      // a message a moment old, and a loaded machine's storage reads in bursts.
      const judged = [];
      for (const e of samples) {
        if (e.readAt > s.readAt || e.readAt < s.readAt - LAG) continue;
        const base = samples.find((b) => b.readAt >= e.readAt - WINDOW);
        if (base == null || e.readAt - base.readAt < WINDOW - 1 || (held && base.at < held[1] && e.at > held[0])) continue;
        const measured = (e.read - base.read) / (e.readAt - base.readAt);
        if (!(measured > 0)) continue;
        const left = (runBytes - (e.read - readBefore)) / measured - (s.readAt - e.readAt);
        judged.push({ measured, left });
      }
      if (judged.length === 0 || judged.some((j) => j.left < 5)) continue;
      if (s.speed == null || s.eta == null) fail(`${label} at ${s.at.toFixed(1)} s showed no speed or time left: ${JSON.stringify(s)}`);
      const rateErr = Math.min(...judged.map((j) => Math.abs(s.speed / j.measured - 1)));
      const etaErr = Math.min(...judged.map((j) => Math.abs(s.eta - j.left) / j.left));
      const { measured } = judged[judged.length - 1];
      if (rateErr > worstRate || etaErr > worstEta) worst = { ...s, judged };
      worstRate = Math.max(worstRate, rateErr);
      worstEta = Math.max(worstEta, etaErr);
      carried += measured / LINE;
      checked++;
    }
    if (checked < 10) fail(`${label}: only ${checked} samples to judge`);
    const at = () => ` (at ${JSON.stringify(worst)})`;
    if (worstRate > 0.2) fail(`${label}: the rate shown strayed ${(worstRate * 100).toFixed(0)} % from the storage's${at()}`);
    if (worstEta > 0.25)
      fail(`${label}: the time left strayed ${(worstEta * 100).toFixed(0)} % from the bytes left at the storage's rate${at()}`);
    // The bar follows the bytes: its count moves at least every 5 s while the run goes.
    let last = samples[0];
    for (const s of samples) {
      const acrossPause = held && last.at <= held[1] && s.at >= held[0];
      if (s.bar !== last.bar || s.state !== 'Uploading' || acrossPause) last = s;
      else if (s.at - last.at > 5) fail(`${label}: the bar stood at ${s.bytes} from ${last.at.toFixed(1)} s to ${s.at.toFixed(1)} s`);
    }
    return { worstRate, worstEta, checked, carried: carried / checked };
  }

  // One large file.
  await page.locator('[data-testid=upload-open]').click();
  const readBeforeOne = await bytesRead();
  await typePath(page, big, 'Add');
  const one = await watch('the 8 MiB file');
  if (one.state !== 'Finished') fail(`the 8 MiB file ended: ${one.state}`);
  const oneJudged = judge('the 8 MiB file', one.samples, 8 << 20, readBeforeOne, 15, one.secs);
  await shot('slow-line-file');

  // A folder, paused in its middle and resumed.
  await page.locator('[data-testid=upload-open]').click();
  const readBeforeMany = await bytesRead();
  await typePath(page, folder, 'Add');
  let pausedAt = null;
  let resumedAt = null;
  let heldBytes = null;
  const many = await watch('the folder of 60 files', async (at, card, elapsed) => {
    if (pausedAt == null && at >= 35) {
      await card.locator('button', { hasText: 'Pause' }).click();
      pausedAt = elapsed();
      await card.locator('[data-testid=run-state]', { hasText: 'Paused' }).waitFor({ timeout: 5000 });
      await page.waitForTimeout(2000);
      heldBytes = await bytesRead();
      await page.waitForTimeout(2000);
      const after = await bytesRead();
      if (after !== heldBytes) fail(`storage received ${after - heldBytes} bytes more 2 s after the pause`);
      await shot('slow-line-paused');
      await card.locator('button', { hasText: 'Resume' }).click();
      resumedAt = elapsed();
    }
    // Bytes move again after Resume: never told as a wait for the farm.
    if (resumedAt != null && at > resumedAt + 1) {
      const state = (await card.locator('[data-testid=run-state]').textContent()) ?? '';
      if (/Waiting/.test(state)) fail(`the resumed folder read "${state}" while its bytes moved`);
    }
  });
  if (many.state !== 'Finished') fail(`the folder ended: ${many.state}`);
  const files = (await page.locator('.run[data-run-kind=upload]').first().locator('[data-testid=run-files]').textContent()) ?? '';
  if (!files.includes('60 of 60')) fail(`the finished folder tells ${files}`);
  const held = resumedAt - pausedAt;
  const manyJudged = judge('the folder of 60 files', many.samples, 60 * (256 << 10), readBeforeMany, 15, pausedAt - 0.5, [
    pausedAt,
    resumedAt,
  ]);
  await shot('slow-line-folder');

  expectNoProblems(problems);
  console.log(`ok: 8 MiB at 2 Mbit/s in ${one.secs.toFixed(1)} s (line ${((8 << 20) / LINE).toFixed(1)} s); ` +
    `rate within ${(oneJudged.worstRate * 100).toFixed(0)} %, time left within ${(oneJudged.worstEta * 100).toFixed(0)} %; ` +
    `the storage read ${(oneJudged.carried * 100).toFixed(0)} % of the line`);
  console.log(`ok: 60 × 256 KiB in ${(many.secs - held).toFixed(1)} s of line (line ${((60 * (256 << 10)) / LINE).toFixed(1)} s); ` +
    `rate within ${(manyJudged.worstRate * 100).toFixed(0)} %, time left within ${(manyJudged.worstEta * 100).toFixed(0)} %; ` +
    `the storage read ${(manyJudged.carried * 100).toFixed(0)} % of the line; ` +
    'the pause held within 2 s and Resume finished');
} finally {
  await session.close();
}
