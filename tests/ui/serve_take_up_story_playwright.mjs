// Work cut by a crash, taken up as a user meets it, in Debian's chromium against
// `pmf-harness serve` and the farm emulator; the core is killed with SIGKILL each time.
// - A job's output downloading by itself stalls at the storage with two of its files
//   already here; the user deletes those two, the core is killed and started: the row
//   ends Finished with every file on disk, byte for byte, and says so; also after
//   another start.
// - A folder upload killed mid-way, never paused, with the page left open: the page finds
//   the new core by itself and the row goes on to Finished with no click; storage holds
//   every file.
// - An automatic download and an upload (the page left open), each paused and then killed:
//   after the start the row reads Paused with Resume and Cancel, and one Resume ends it; the
//   download's row counts the files on disk while paused, also on the page loaded afresh.
// Transfers are held mid-way by the storage (a read stalled, PUTs held), never by the clock.
// Usage: node serve_take_up_story_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  enableAutoDownload,
  expectNoProblems,
  fail,
  goToScreen,
  invokeCommand,
  startSession,
  tickAutoDownload,
  typePath,
  until,
  waitHubStreams,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const DEMO_ID = 1001;
const SPACE = 'u1001/';
const OUTPUT = `${SPACE}PloverManticOutput/`;
const KIB = 1024;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const storedSha = async (farm, key) => (await farm.control('GET', `/objects/sha256?key=${encodeURIComponent(key)}`)).sha256;

const session = await startSession('takeup', { harness, uiDir, emulator, screensDir });
const { farm } = session;
try {
  const { page, problems, shot, restart } = await session.openRestartable();
  const rows = (label) =>
    page.locator('li.transfer', { has: page.locator('.transfer-label', { hasText: new RegExp(`^${label}$`) }) });
  const row = (label) => rows(label).first();
  // Read as they stand, without waiting for a row that is not there yet.
  const rowState = (label) => row(label).locator('[data-testid=transfer-state]');
  const stateNow = async (label) => (await rowState(label).allTextContents())[0] ?? 'no row';
  const rowMeta = async (label) => (await row(label).locator('.transfer-meta').allTextContents())[0] ?? '';
  const button = (label, name) => row(label).locator('.transfer-actions button', { hasText: new RegExp(`^${name}$`) });
  const history = async (label) =>
    ((await invokeCommand(page, 'transfers_list', { filter: {} })).value ?? []).filter((r) => r.label === label);

  // Fails saying what the row reads instead.
  const reads = (label, state, limitMs) =>
    until(`${label} reads ${state}`, async () => (await stateNow(label)) === state, limitMs).catch(async (e) =>
      fail(`${e.message}; the row reads "${await stateNow(label)}" ${await rowMeta(label)}`),
    );

  /** One row for the run, reading Finished with `files` of `files` and all its bytes. */
  async function endsFinished(label, files, limitMs = 90000) {
    await goToScreen(page, 'Transfers');
    await reads(label, 'Finished', limitMs);
    const meta = await rowMeta(label);
    if (!meta.includes(`${files} of ${files} files`)) fail(`${label} finished with the words: ${meta}`);
    const bytes = /([\d.,]+ [kMG]?B) of ([\d.,]+ [kMG]?B)/.exec(meta);
    if (!bytes || bytes[1] !== bytes[2]) fail(`${label} finished short of its bytes: ${meta}`);
    const count = await rows(label).count();
    if (count !== 1) fail(`${label} shows in ${count} rows`);
  }

  /** Paused after the start, with Resume and Cancel beside it; one Resume takes it to the end. */
  async function oneResumeEnds(label, files) {
    await goToScreen(page, 'Transfers');
    await reads(label, 'Paused', 30000);
    await button(label, 'Cancel').waitFor({ timeout: 5000 });
    await button(label, 'Resume').click();
    await endsFinished(label, files);
  }

  /** Paused with `words` in its row, and so again on the page loaded afresh. */
  async function pausedReads(label, words) {
    for (const afresh of [false, true]) {
      if (afresh) await page.reload();
      await goToScreen(page, 'Transfers');
      await reads(label, 'Paused', 30000);
      await until(`${label} reads ${words} while paused`, async () => (await rowMeta(label)).includes(words), 30000).catch(
        async (e) => fail(`${e.message}; the row reads ${await rowMeta(label)}${afresh ? ' after a reload' : ''}`),
      );
    }
  }

  async function pauseOnItsRow(label) {
    await goToScreen(page, 'Transfers');
    await button(label, 'Pause').click();
    await rowState(label).filter({ hasText: 'Paused' }).waitFor({ timeout: 10000 });
    await until(`${label}'s pause is stored`, async () => (await history(label))[0]?.paused === true, 15000);
  }

  // A job's output of `count` files the farm holds; answers name → SHA-256.
  async function seedOutput(folder, count, size) {
    const sums = new Map();
    for (let i = 1; i <= count; i++) {
      const name = `f${String(i).padStart(4, '0')}.exr`;
      await farm.control('POST', '/objects/generate', { key: `${OUTPUT}${folder}/${name}`, size, seed: i });
      sums.set(name, await storedSha(farm, `${OUTPUT}${folder}/${name}`));
    }
    return sums;
  }
  // The job's folder holds exactly the farm's files, byte for byte, and nothing half-written.
  function diskMatches({ dir, sums }, what) {
    const names = readdirSync(dir).sort();
    const want = [...sums.keys()].sort();
    if (names.join() !== want.join())
      fail(`${what}: the folder holds ${names.join(', ')}; the job's output is ${want.join(', ')}`);
    for (const name of names)
      if (sha256(readFileSync(path.join(dir, name))) !== sums.get(name)) fail(`${what}: ${name} differs from the farm's`);
  }
  const finalFiles = ({ dir, sums }) => readdirSync(dir).filter((n) => sums.has(n)).length;
  // A read of `key` that stops half-way until the hangs are released.
  const stall = (key, size) => farm.control('POST', '/objects/read-quirks', { key, stall_after: size / 2, stall_ms: 0 });
  const unstall = async () => {
    await farm.control('DELETE', '/objects/read-quirks');
    await farm.control('POST', '/release-hangs');
  };

  // Automatic downloads on; two jobs whose output the farm names.
  const outRoot = await enableAutoDownload(page);
  await farm.control('PUT', '/fixtures/render_jobs', [
    { id: 42, scene_name: 'shot_A.ma', job_status: 'rendering' },
    { id: 43, scene_name: 'shot_B.ma', job_status: 'rendering' },
  ]);
  await farm.control('PUT', '/jobs/42/outputs', { name: 'shot_A' });
  await farm.control('PUT', '/jobs/43/outputs', { name: 'shot_B' });
  // The job ticked and completed: its output comes by itself until the last file's read stalls
  // half-way, every other file done. Answers the job's folder and its files' sums.
  async function stalledAutoDownload(jobId, name, count, size) {
    const sums = await seedOutput(name, count, size);
    await stall(`${OUTPUT}${name}/${[...sums.keys()].at(-1)}`, size);
    await tickAutoDownload(page, jobId, `${name}.ma`);
    await waitHubStreams(farm, page, 1);
    await farm.control('POST', '/jobs/events', { account_id: DEMO_ID, job_id: jobId, status: 'Completed', percent: 100 });
    await goToScreen(page, 'Transfers');
    await row(name).locator('.transfer-meta', { hasText: `${count - 1} of ${count} files` }).waitFor({ timeout: 60000 });
    return { dir: path.join(outRoot, `${jobId}_${name}`), sums };
  }

  // 1. Eight frames, the last one stalled; two done ones deleted, then the kill.
  const shotA = await stalledAutoDownload(42, 'shot_A', 8, 384 * KIB);
  await until('seven frames of shot_A are here', async () => existsSync(shotA.dir) && finalFiles(shotA) === 7, 30000);
  for (const name of ['f0001.exr', 'f0002.exr']) rmSync(path.join(shotA.dir, name));
  await restart(true, { whileDown: unstall });
  await endsFinished('shot_A', 8);
  diskMatches(shotA, 'shot_A after the start');
  await shot('take-up-download-finished');
  await restart(true);
  await endsFinished('shot_A', 8);
  diskMatches(shotA, 'shot_A after another start');

  // 2. The same, paused by the user before the kill: taken up paused, the row counts the files
  // on disk; one Resume ends it.
  const shotB = await stalledAutoDownload(43, 'shot_B', 6, 256 * KIB);
  await pauseOnItsRow('shot_B');
  await restart(true, { whileDown: unstall });
  await pausedReads('shot_B', '5 of 6 files');
  await shot('take-up-download-paused');
  await oneResumeEnds('shot_B', 6);
  diskMatches(shotB, 'shot_B after one Resume');

  const work = session.tempDir('local');
  const makeFolder = (name, count) => {
    const dir = path.join(work, name);
    mkdirSync(dir, { recursive: true });
    const sums = new Map();
    for (let i = 0; i < count; i++) {
      const bytes = randomBytes(128 * KIB);
      writeFileSync(path.join(dir, `p${i}.bin`), bytes);
      sums.set(`p${i}.bin`, sha256(bytes));
    }
    return { dir, sums };
  };
  // Storage holds every file of the folder as it is on disk.
  async function storageMatches(name, sums) {
    for (const [file, sum] of sums) {
      const key = `${SPACE}${name}/${file}`;
      const stored = await storedSha(farm, key).catch(() => null);
      if (stored !== sum) fail(`storage ${stored ? 'holds other bytes for' : 'lacks'} ${key}`);
    }
  }
  // The storage takes the folder's first `n` files and holds every PUT after them unanswered,
  // so the kill finds it mid-way; lifted while the core is down.
  async function holdAfter(name, n) {
    const rule = { server: 's3', method: 'PUT', path_prefix: `/pmf-emu-bucket/${SPACE}${name}/` };
    await farm.control('POST', '/faults', { ...rule, count: n });
    await farm.control('POST', '/faults', { ...rule, hold: true });
  }
  const stored = async (name) =>
    (await farm.control('GET', `/objects?prefix=${encodeURIComponent(`${SPACE}${name}/`)}`)).objects.length;
  const unhold = () => farm.control('DELETE', '/faults');
  async function upload(dir) {
    await goToScreen(page, 'Spaces', 'Cloud spaces');
    await page.locator('[data-testid=upload-open]').click();
    await typePath(page, dir, 'Add');
  }

  // 3. A folder killed at a third, never paused, the page left open on it.
  const plates = makeFolder('plates', 24);
  await holdAfter('plates', 8);
  await upload(plates.dir);
  await goToScreen(page, 'Transfers');
  await until('a third of plates at the storage', async () => (await stored('plates')) === 8, 60000);
  await restart(true, { inPlace: true, whileDown: unhold });
  await endsFinished('plates', 24);
  await storageMatches('plates', plates.sums);

  // 4. A folder paused and killed, the page left open: one Resume sends the rest.
  const frames = makeFolder('frames', 12);
  await holdAfter('frames', 4);
  await upload(frames.dir);
  await until('a third of frames at the storage', async () => (await stored('frames')) === 4, 60000);
  await pauseOnItsRow('frames');
  await restart(true, { inPlace: true, whileDown: unhold });
  await shot('take-up-upload-paused');
  await oneResumeEnds('frames', 12);
  await storageMatches('frames', frames.sums);

  expectNoProblems(problems);
  console.log('ok: a download with deleted files, an upload killed under an open page, and a paused upload and ' +
    'download killed each end with every file where it belongs, on one Resume at most');
} finally {
  await session.close();
}
