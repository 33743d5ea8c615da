// The transfer paths a user found broken, in Debian's chromium against
// `pmf-harness serve` and the farm emulator: large uploads one after another and
// two at once into different folders all finish; a selection larger than one
// message of the page's IPC goes in pieces and every file lands; folders whose names need
// encoding are created, opened and downloaded through the page; a cancelled
// download of a large file leaves no ".part", is not taken up again when the page
// opens anew, reads Cancelled in the history, and a new start brings it back.
// Screens are written in both themes to SCREENS_DIR.
// Usage: node serve_transfer_edges_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  closeToasts,
  expectNoProblems,
  fail,
  goToScreen,
  signInDemo,
  startSession,
  typePath,
  writeFixture,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const SPACE = 'u1001/';
const BUCKET_PATH = '/pmf-emu-bucket/';
// Over the 16 MiB part size: two parts, so a multipart upload with its lease.
const LARGE = 17 * 1024 * 1024;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

/** Every file under a folder, as relative path → bytes. */
function filesUnder(dir) {
  const out = new Map();
  const walk = (d, rel) => {
    if (!existsSync(d)) return;
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      const r = rel ? `${rel}/${name}` : name;
      if (statSync(p).isDirectory()) walk(p, r);
      else out.set(r, p);
    }
  };
  walk(dir, '');
  return out;
}

const session = await startSession('edges', { harness, uiDir, emulator, screensDir });
const { farm } = session;
try {
  const work = session.tempDir('local');
  const passed = [];
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);
  const heading = page.locator('h1.screen-title');

  const nav = (link, title) => goToScreen(page, link, title);
  // Ended run cards closed, so the next screens show the runs they are about.
  const closeEnded = async () => {
    await closeToasts(page);
    const close = page.locator('.run .run-actions button', { hasText: /^Close$/ });
    while (await close.count()) await close.first().click();
  };
  const entry = (name) => page.locator('.entry-name', { hasText: exactly(name) });
  const card = (kind, label) =>
    page.locator(`.run[data-run-kind=${kind}]`, { has: page.locator('.transfer-label', { hasText: exactly(label) }) }).first();
  // A card has ended once it carries one of the end classes; answers its state text.
  const ended = async (c, timeout = 120000) => {
    await c.and(page.locator('.run-ended, .run-failed, .run-partial, .run-cancelled')).waitFor({ timeout });
    return (await c.locator('[data-testid=run-state]').textContent()) ?? '';
  };
  const mustFinish = async (c, what) => {
    const state = await ended(c);
    if (state !== 'Finished') fail(`${what} ended: ${state} — ${await c.textContent()}`);
  };
  const uploadPath = async (p) => {
    await page.locator('[data-testid=upload-open]').click();
    await typePath(page, p, 'Add');
  };
  const openFolder = async (name) => {
    await entry(name).click();
    await page.locator('.crumbs .crumb', { hasText: exactly(name) }).waitFor({ timeout: 5000 });
  };
  const toRoot = async () => {
    await page.locator('.crumbs .crumb').first().click();
    await page.locator('.crumbs .crumb').nth(1).waitFor({ state: 'detached', timeout: 5000 });
  };
  const noLockRefusal = async () => {
    const texts = [
      ...(await page.locator('.toast-text').allTextContents()),
      ...(await page.locator('.run-error').allTextContents()),
    ];
    const refused = texts.filter((s) => /Another upload into this folder/.test(s));
    if (refused.length) fail(`an upload was refused: ${refused.join(' | ')}`);
  };
  const mpuKeys = async () => (await farm.control('GET', '/mpus')).mpus.map((m) => m.key);
  const waitFor = async (what, test, timeout = 60000) => {
    const end = Date.now() + timeout;
    while (!(await test())) {
      if (Date.now() > end) fail(`waited ${timeout / 1000} s for ${what}`);
      await page.waitForTimeout(100);
    }
  };

  await nav('Spaces', 'Cloud spaces');

  // Two large uploads in a row: the lease of the first is given back, so the second
  // is not refused as if the first still ran.
  const big = randomBytes(LARGE);
  writeFixture(path.join(work, 'big1', 'big.bin'), big);
  const second = writeFixture(path.join(work, 'second.bin'), randomBytes(LARGE));
  await uploadPath(path.join(work, 'big1'));
  await mustFinish(card('upload', 'big1'), 'the first large upload');
  await entry('big1').waitFor({ timeout: 15000 });
  await uploadPath(second);
  await mustFinish(card('upload', 'second.bin'), 'the second large upload');
  await noLockRefusal();
  await entry('second.bin').waitFor({ timeout: 15000 });
  await shot('upload-large-in-a-row');
  passed.push('two large uploads in a row both finished');

  // Two at once into different folders: storage holds their parts until both
  // multipart uploads are open, so they surely overlap.
  await closeEnded();
  writeFixture(path.join(work, 'par_a', 'a.bin'), randomBytes(LARGE));
  writeFixture(path.join(work, 'par_b', 'b.bin'), randomBytes(LARGE));
  await farm.control('POST', '/faults', { server: 's3', method: 'PUT', path_prefix: `${BUCKET_PATH}${SPACE}par_`, hold: true });
  await uploadPath(path.join(work, 'par_a'));
  await card('upload', 'par_a').waitFor({ timeout: 10000 });
  await uploadPath(path.join(work, 'par_b'));
  await waitFor('both multipart uploads to open', async () => {
    const keys = await mpuKeys();
    return keys.includes(`${SPACE}par_a/a.bin`) && keys.includes(`${SPACE}par_b/b.bin`);
  });
  await shot('upload-large-at-once-running');
  // Clearing the rules also lets the held requests go on.
  await farm.control('DELETE', '/faults');
  await mustFinish(card('upload', 'par_a'), 'the upload into par_a');
  await mustFinish(card('upload', 'par_b'), 'the upload into par_b');
  await noLockRefusal();
  await entry('par_b').waitFor({ timeout: 15000 });
  await shot('upload-large-at-once');
  passed.push('two large uploads into different folders at once both finished');

  // A selection whose call is larger than one message of the page's IPC: the
  // page hands it over in pieces, and every file lands.
  await closeEnded();
  const longDir = path.join(work, `sel-${'d'.repeat(200)}`);
  mkdirSync(longDir, { recursive: true });
  const fileName = (i) => `${'f'.repeat(190)}-${String(i).padStart(6, '0')}.bin`;
  const oneMessage = 4 * 1024 * 1024;
  const picked = Math.ceil(oneMessage / path.join(longDir, fileName(0)).length) + 500;
  for (let i = 0; i < picked; i++) writeFileSync(path.join(longDir, fileName(i)), '');
  const pieces = [];
  const watchPieces = (req) => {
    if (req.url().includes('/__pmf/invoke') && (req.postData() ?? '').includes('"piece":')) pieces.push(req);
  };
  page.on('request', watchPieces);
  await uploadPath(longDir);
  const selCard = card('upload', path.basename(longDir));
  const selState = await ended(selCard, 240000);
  if (selState !== 'Finished') fail(`the large selection ended: ${selState} — ${await selCard.textContent()}`);
  page.off('request', watchPieces);
  if (pieces.length < 2) fail(`the large selection went in ${pieces.length} pieces`);
  const landed = (await farm.control('GET', `/objects?prefix=${encodeURIComponent(`${SPACE}${path.basename(longDir)}/`)}`)).objects;
  if (landed.length !== picked) fail(`${landed.length} of the ${picked} picked files landed`);
  rmSync(longDir, { recursive: true, force: true });
  passed.push(`a selection of ${picked} files, over one message, went in ${pieces.length} pieces and every file landed`);

  // Cancel a download of a large file: storage sends its first 8 MiB and then
  // holds the rest, so the ".part" holds bytes when the cancel comes.
  await closeEnded();
  const STALL = 8 * 1024 * 1024;
  await farm.control('POST', '/objects/read-quirks', { key: `${SPACE}big1/big.bin`, stall_after: STALL });
  const down = path.join(work, 'down');
  await openFolder('big1');
  await page.locator('[aria-label="Download big.bin"]').click();
  await typePath(page, down, 'Download here');
  const downCard = card('download', 'big.bin');
  await downCard.locator('[data-testid=run-state]', { hasText: 'Downloading' }).waitFor({ timeout: 15000 });
  const parts = () => [...filesUnder(down).keys()].filter((k) => k.endsWith('.part'));
  const partSize = () => (parts().length === 1 ? statSync(filesUnder(down).get(parts()[0])).size : -1);
  await waitFor('the first 8 MiB in the .part', async () => partSize() === STALL);
  await downCard.locator('button', { hasText: 'Cancel' }).click({ timeout: 10000 });
  const cancelState = await ended(downCard, 30000);
  if (cancelState !== 'Cancelled') fail(`the cancelled download reads ${cancelState}`);
  // Lets the held answer end and forgets the stall.
  await farm.control('DELETE', '/faults');
  await farm.control('DELETE', '/objects/read-quirks');
  if (filesUnder(down).size) fail(`a cancelled download left ${[...filesUnder(down).keys()]}`);
  await shot('download-cancelled');

  // Opened anew, the page takes up interrupted downloads: a cancelled one is not among them.
  await page.evaluate(() => sessionStorage.removeItem('pmf.resumedThisSession'));
  const resumeAnswer = page.waitForResponse(
    (r) => r.url().includes('/__pmf/invoke') && (r.request().postData() ?? '').includes('"download_resume_all"'),
    { timeout: 30000 },
  );
  await page.reload();
  const resumed = (await (await resumeAnswer).json())?.value?.resumed;
  if (!Array.isArray(resumed) || resumed.length) fail(`the reopened page resumed ${JSON.stringify(resumed)}`);
  await heading.filter({ hasText: 'Cloud spaces' }).waitFor({ timeout: 15000 }).catch(() => nav('Spaces', 'Cloud spaces'));
  await entry('big1').waitFor({ timeout: 15000 });
  await nav('Transfers', 'Transfers');
  // The only download so far.
  const row = page.locator('li.transfer', { has: page.locator('.kind-down') });
  await row.first().waitFor({ timeout: 15000 });
  if ((await row.count()) !== 1) fail(`the history holds ${await row.count()} downloads: ${await row.allTextContents()}`);
  await row.locator('[data-testid=transfer-state]', { hasText: 'Cancelled' }).waitFor({ timeout: 15000 });
  if (/Finished|failed/.test((await row.textContent()) ?? '')) fail(`the history row of the cancel reads ${await row.textContent()}`);
  if (await page.getByText(/interrupted downloads? go(es)? on/i).count()) fail('the reopened page resumes a cancelled download');
  if (filesUnder(down).size) fail(`the reopened page brought back ${[...filesUnder(down).keys()]}`);
  await shot('transfers-download-cancelled');
  passed.push('a cancelled download left no .part, was not resumed on reopening and reads Cancelled');

  // A new start of the same download is the way back.
  await nav('Spaces', 'Cloud spaces');
  await openFolder('big1');
  await page.locator('[aria-label="Download big.bin"]').click();
  await typePath(page, down, 'Download here');
  await mustFinish(card('download', 'big.bin'), 'the download started again');
  const got = filesUnder(down);
  if (got.size !== 1 || !got.has('big.bin')) fail(`the new start left ${[...got.keys()]}`);
  if (sha256(readFileSync(got.get('big.bin'))) !== sha256(big)) fail('the file downloaded again differs from the one uploaded');
  await shot('download-after-cancel');
  passed.push('a new start of the cancelled download brought the file byte for byte');
  await toRoot();

  // Folders whose names need encoding: created, opened and downloaded through the page.
  await closeEnded();
  const names = ['with space', 'a+b', 'tilde~x', 'star*', 'paren(', '%41', 'ü', '+ %2B ü'];
  for (const name of names) {
    await page.locator('.head-actions button', { hasText: 'New folder' }).click();
    await page.locator('input[aria-label="Folder name"]').fill(name);
    await page.locator('.inline-form button[type=submit]', { hasText: 'Create' }).click();
    await entry(name).waitFor({ timeout: 15000 });
  }
  await shot('spaces-encoded-names');
  for (const [i, name] of names.entries()) {
    const note = `the note in «${name}»`;
    await farm.control('POST', '/objects', { key: `${SPACE}${name}/note.txt`, body: note });
    await openFolder(name);
    await entry('note.txt').waitFor({ timeout: 15000 });
    if (await page.getByText('This folder could not be read').count()) fail(`folder ${name} could not be read`);
    if (name === '+ %2B ü') await shot('spaces-encoded-folder');
    await toRoot();
    // Chosen in the listing, the folder lands under its own name.
    const dest = path.join(work, 'names', String(i));
    await page.getByRole('button', { name: `Download ${name}`, exact: true }).click();
    await typePath(page, dest, 'Download here');
    await mustFinish(card('download', name), `the download of folder ${name}`);
    if (name === '+ %2B ü') await shot('download-encoded-folder');
    const files = filesUnder(dest);
    // This folder takes every name as it is ("*" included).
    const want = `${name}/note.txt`;
    if (files.size !== 1 || !files.has(want)) fail(`folder ${name} downloaded as ${[...files.keys()]}, not ${want}`);
    if (readFileSync(files.get(want), 'utf8') !== note) fail(`folder ${name} downloaded other bytes`);
    await closeEnded();
  }
  if (await page.locator('.toast-error').count()) fail(`errors were shown: ${await page.locator('.toast-error').allTextContents()}`);
  passed.push(`${names.length} folders whose names need encoding created, listed and downloaded`);

  expectNoProblems(problems);
  for (const p of passed) console.log(`ok: ${p}`);
} finally {
  await session.close();
}
