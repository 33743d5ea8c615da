// The page's transfer flows in Debian's chromium against `pmf-harness serve` and
// the farm emulator: a folder of 200 files is uploaded and watched to its end,
// found in the transfers history and in the cloud-space listing, downloaded back
// into a new folder and compared byte for byte; an upload is paused and resumed;
// a folder is deleted after the question is confirmed. A flow whose commands the
// core does not offer yet is skipped and named; when every flow is skipped the
// run exits 77. Screens are written in both themes to SCREENS_DIR.
// Usage: node serve_transfers_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  closeToasts,
  expectNoProblems,
  fail,
  goToScreen,
  missingCommands,
  signInDemo,
  SKIP,
  startSession,
  typePath,
} from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);

/** The first file called `name` under `dir`. */
function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const got = findFile(p, name);
      if (got) return got;
    }
  }
  return null;
}

/** Every file under a folder, as relative path → SHA-256. */
function tree(dir) {
  const out = new Map();
  const walk = (d, rel) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      const r = rel ? `${rel}/${name}` : name;
      if (statSync(p).isDirectory()) walk(p, r);
      else out.set(r, createHash('sha256').update(readFileSync(p)).digest('hex'));
    }
  };
  walk(dir, '');
  return out;
}

function makeFolder(dir, count, bytes) {
  const contents = new Map();
  for (let i = 0; i < count; i++) {
    const rel = i < count * 0.75 ? `f${String(i).padStart(3, '0')}.bin` : `sub/deeper/f${String(i).padStart(3, '0')}.bin`;
    const p = path.join(dir, rel);
    mkdirSync(path.dirname(p), { recursive: true });
    // Text bytes, so the same contents can also be seeded through the emulator's JSON control API.
    const n = bytes(i);
    const body = Buffer.from(randomBytes(Math.ceil(n / 2)).toString('hex').slice(0, n));
    writeFileSync(p, body);
    contents.set(rel, body);
  }
  return contents;
}

const session = await startSession('transfers', { harness, uiDir, emulator, screensDir });
const { farm, dataHome } = session;
const prefix = 'u1001/';
try {
  const work = session.tempDir('local');
  const passed = [];
  const { page, problems, shot } = await session.open({ watchPolicy: true });
  await signInDemo(page, farm.info);
  const heading = page.locator('h1.screen-title');

  // Which commands the core answers yet: a probe whose arguments change nothing (and
  // raise no page event, so no toast lands in the screenshots).
  const channel = '__pmf_channel__:999999';
  const missing = await missingCommands(page, [
    ['spaces_list', {}],
    ['spaces_delete', { key: '' }],
    ['upload_start', { entries: [], files: [], onProgress: channel, onPrepare: channel }],
    ['upload_pause', { id: 'no-such-run' }],
    ['download_transfer_id', { prefix: 'x/', destFolder: '/tmp' }],
  ]);
  const have = (...cmds) => cmds.filter((c) => missing.includes(c));
  const skip = (flow, cmds) => {
    console.log(`skipped: ${flow} — ${cmds.join(', ')} ${cmds.length === 1 ? 'is' : 'are'} not available yet`);
  };

  const nav = (link, title) => goToScreen(page, link, title);
  const runState = (kind) => page.locator(`.run[data-run-kind=${kind}]`).first().locator('[data-testid=run-state]');
  const waitEnded = async (kind, timeout = 120000) => {
    const state = runState(kind);
    const end = Date.now() + timeout;
    for (;;) {
      const text = (await state.textContent().catch(() => '')) ?? '';
      if (/^(Finished|Failed|Sent)/.test(text)) return text;
      if (Date.now() > end) fail(`the ${kind} did not end: ${await page.locator('.run').first().textContent()}`);
      await page.waitForTimeout(200);
    }
  };
  const entry = (name) => page.locator('.entry-name', { hasText: new RegExp(`^${name}$`) });

  if (have('spaces_list').length) {
    skip('every flow', have('spaces_list'));
  } else {
    await nav('Spaces', 'Cloud spaces');
    const local = path.join(work, 'batch');
    const contents = makeFolder(local, 200, (i) => 1 + ((i * 7919) % 24000));

    // Upload a folder of 200 files and watch it finish.
    const noUpload = have('upload_start');
    if (noUpload.length) {
      skip('upload of 200 files, its transfers row and listing', noUpload);
      for (const [rel, body] of contents) await farm.control('POST', '/objects', { key: `${prefix}batch/${rel}`, body: body.toString('utf8') });
    } else {
      await page.locator('[data-testid=upload-open]').click();
      await page.locator('input[name=local-path]').fill(local);
      await shot('upload-prompt');
      await page.locator('.path-prompt button[type=submit]', { hasText: 'Add' }).click();
      await page.locator('.run[data-run-kind=upload]').first().waitFor({ timeout: 10000 });
      await shot('upload-running');
      const ended = await waitEnded('upload');
      if (ended !== 'Finished') fail(`the upload of 200 files ended: ${ended}`);
      const files = (await page.locator('.run[data-run-kind=upload]').first().locator('[data-testid=run-files]').textContent()) ?? '';
      if (!files.includes('200 of 200')) fail(`the finished upload tells ${files}`);
      await entry('batch').waitFor({ timeout: 15000 });
      await shot('spaces-uploaded');
      passed.push('upload of 200 files watched to its end and listed');

      await nav('Transfers', 'Transfers');
      const row = page.locator('li.transfer', { hasText: 'batch' }).first();
      await row.waitFor({ timeout: 15000 });
      await row.locator('.state', { hasText: 'Finished' }).waitFor({ timeout: 15000 });
      if (!((await row.textContent()) ?? '').includes('200 of 200 files')) fail(`the transfers row reads ${await row.textContent()}`);
      await shot('transfers-history');
      passed.push('the upload in the transfers history');
      await nav('Spaces', 'Cloud spaces');
    }
    await entry('batch').waitFor({ timeout: 15000 });

    // Download it back into a new folder and compare the bytes.
    const noDownload = have('download_transfer_id');
    if (noDownload.length) {
      skip('download back and compare', noDownload);
    } else {
      const back = path.join(work, 'back', 'here');
      await page.locator('[aria-label="Download batch"]').click();
      await page.locator('input[name=local-path]').fill(back);
      await shot('download-prompt');
      await page.locator('.path-prompt button[type=submit]', { hasText: 'Download here' }).click();
      await page.locator('.run[data-run-kind=download]').first().waitFor({ timeout: 10000 });
      const ended = await waitEnded('download');
      if (ended !== 'Finished') fail(`the download ended: ${ended} — ${await page.locator('.run[data-run-kind=download]').first().textContent()}`);
      await shot('spaces-downloaded');
      const got = tree(back);
      // A folder chosen in the listing lands under its own name in the destination.
      const outside = [...got.keys()].filter((k) => !k.startsWith('batch/'));
      if (outside.length) fail(`downloaded files outside back/here/batch/: ${outside.slice(0, 3).join(', ')}`);
      const want = new Map([...contents].map(([rel, body]) => [rel, createHash('sha256').update(body).digest('hex')]));
      if (got.size !== want.size) fail(`downloaded ${got.size} files, uploaded ${want.size}`);
      for (const [rel, sum] of got) {
        if (want.get(rel.slice('batch/'.length)) !== sum) fail(`downloaded ${rel} differs from what was uploaded`);
      }
      passed.push('downloaded back into a new folder under its own name, 200 files byte for byte');
    }

    // Files already in the cloud. No command writes this preference, so the test writes the
    // table as an administrator would; with "ask" the page asks, and keeping leaves the cloud copy.
    if (!noUpload.length) {
      const db = findFile(dataHome, 'resume.sqlite3');
      if (!db) fail('no database under the data folder');
      const setOverwrite = async (value) => {
        execFileSync('sqlite3', ['-cmd', '.timeout 5000', db,
          `INSERT INTO app_settings(key, value) VALUES('upload_overwrite', '${value}') ON CONFLICT(key) DO UPDATE SET value = excluded.value`]);
        await page.reload();
        await heading.filter({ hasText: 'Cloud spaces' }).waitFor({ timeout: 15000 }).catch(() => nav('Spaces', 'Cloud spaces'));
        await entry('batch').waitFor({ timeout: 15000 });
      };
      const etagOf = async (key) => (await farm.control('GET', `/objects?prefix=${encodeURIComponent(key)}`)).objects.find((o) => o.key === key)?.etag;
      const kept = `${prefix}batch/f000.bin`;
      const before = await etagOf(kept);
      writeFileSync(path.join(local, 'f000.bin'), 'changed on this machine');
      writeFileSync(path.join(local, 'sub', 'new.bin'), 'new on this machine');
      await setOverwrite('ask');
      await page.locator('[data-testid=upload-open]').click();
      await typePath(page, local, 'Add');
      const card = page.locator('.run[data-run-kind=upload]').first();
      const question = card.locator('.run-question');
      await question.waitFor({ timeout: 30000 });
      const asked = (await question.locator('p').textContent()) ?? '';
      if (!asked.startsWith('200 of 201 files are already in the cloud space.')) fail(`the question reads ${asked}`);
      await shot('upload-exists-question');
      await question.locator('button', { hasText: 'Keep the cloud copies' }).click();
      const ended = await waitEnded('upload');
      if (ended !== 'Finished') fail(`the upload of the new file ended: ${ended}`);
      const sent = (await card.locator('[data-testid=run-files]').textContent()) ?? '';
      if (!sent.includes('1 of 1')) fail(`keeping the cloud copies sent ${sent}`);
      if ((await etagOf(kept)) !== before) fail('a file kept in the cloud was replaced');
      if (!(await etagOf(`${prefix}batch/sub/new.bin`))) fail('the new file was not sent');
      await shot('upload-exists-kept');
      await setOverwrite('overwrite');
      passed.push('files already in the cloud asked about and kept, only the new file sent');
    }

    // Pause and resume an upload: storage holds its PUTs, so the run is still going.
    const noPause = have('upload_start', 'upload_pause');
    if (noPause.length) {
      skip('pause and resume of an upload', noPause);
    } else {
      await closeToasts(page);
      const slow = path.join(work, 'slow');
      makeFolder(slow, 60, () => 4096);
      // Storage holds every PUT until released: no file can finish before
      // the pause. Once released, nothing new may start while paused.
      const since = (await farm.control('GET', '/requests')).requests.at(-1)?.seq ?? 0;
      const putsSent = async () =>
        (await farm.control('GET', `/requests?server=s3&method=PUT&since=${since}`)).requests.length;
      const hold = await farm.control('POST', '/faults', { server: 's3', method: 'PUT', path_prefix: '/', hold: true });
      await page.locator('[data-testid=upload-open]').click();
      await typePath(page, slow, 'Add');
      const card = page.locator('.run[data-run-kind=upload]').first();
      for (const end = Date.now() + 60000; (await putsSent()) < 1; await page.waitForTimeout(100))
        if (Date.now() > end) fail('no upload reached storage');
      await card.locator('button', { hasText: 'Pause' }).click({ timeout: 15000 });
      await card.locator('[data-testid=run-state]', { hasText: 'Paused' }).waitFor({ timeout: 5000 });
      await page.waitForTimeout(1000);
      const atPause = await putsSent();
      await farm.control('DELETE', `/faults/${hold.id}`);
      await farm.control('POST', '/release-hangs');
      // Those at storage land, or were cut by the pause and wait for Resume.
      const files = card.locator('[data-testid=run-files]');
      await page.waitForTimeout(3000);
      const held = await files.textContent();
      await page.waitForTimeout(2000);
      const sent = await putsSent();
      const later = await files.textContent();
      const landed = Number(/^(\d+) of/.exec(held ?? '')?.[1]);
      if (sent !== atPause || later !== held || !(landed <= atPause))
        fail(`a paused upload went on: ${sent} PUTs (${atPause} at the pause), ${held} then ${later}`);
      await shot('upload-paused');
      await card.locator('button', { hasText: 'Resume' }).click();
      const ended = await waitEnded('upload');
      if (ended !== 'Finished') fail(`the resumed upload ended: ${ended}`);
      passed.push(`an upload paused at ${held} and resumed to its end`);

      // The global pause holds every row: each says so, offers no pause of its own, and its Resume lifts that pause.
      await closeToasts(page);
      const held2 = path.join(work, 'held');
      makeFolder(held2, 40, () => 4096);
      // Storage holds the PUTs until the end: the run cannot finish before the cancel reaches it.
      const slower = await farm.control('POST', '/faults', { server: 's3', method: 'PUT', path_prefix: '/', hold: true });
      await page.locator('[data-testid=upload-open]').click();
      await typePath(page, held2, 'Add');
      const heldCard = page.locator('.run[data-run-kind=upload]').first();
      await heldCard.locator('[data-testid=run-state]', { hasText: 'Uploading' }).waitFor({ timeout: 15000 });
      await nav('Transfers', 'Transfers');
      await page.locator('button', { hasText: 'Pause transfers' }).click();
      const heldRow = page.locator('li.transfer', { hasText: 'held' }).first();
      await heldRow.locator('[data-testid=transfer-state]', { hasText: 'Paused' }).waitFor({ timeout: 10000 });
      const rowButtons = await heldRow.locator('button').allTextContents();
      if (rowButtons.includes('Pause') || !rowButtons.includes('Resume')) fail(`a row held by the global pause offers ${rowButtons}`);
      await shot('transfers-global-pause');
      await nav('Spaces', 'Cloud spaces');
      await heldCard.locator('[data-testid=run-state]', { hasText: 'Paused' }).waitFor({ timeout: 5000 });
      await shot('upload-global-pause');
      await nav('Transfers', 'Transfers');
      await page.locator('button', { hasText: 'Resume transfers' }).click();
      // Storage still holds its PUTs, so once its bytes are sent the row may read as waiting: either is running.
      await heldRow.locator('[data-testid=transfer-state]', { hasText: /^(Running|Waiting for the farm…)$/ }).waitFor({ timeout: 10000 });
      passed.push('the global pause shown in every row while it holds');

      // A cancel reads as a cancel, in the card and in the history.
      await nav('Spaces', 'Cloud spaces');
      await heldCard.locator('button', { hasText: 'Cancel' }).click({ timeout: 10000 });
      await heldCard.locator('[data-testid=run-state]', { hasText: 'Cancelled' }).waitFor({ timeout: 30000 });
      const cardText = (await heldCard.textContent()) ?? '';
      // The cancel is told as the user's ("You cancelled this upload: …"), never as a failure's count.
      if (/\d+ files? not sent|Finished with files missing/.test(cardText)) fail(`a cancelled upload reads ${cardText}`);
      if (!cardText.includes('You cancelled this upload')) fail(`a cancelled upload does not say what it left: ${cardText}`);
      await farm.control('DELETE', `/faults/${slower.id}`);
      await farm.control('POST', '/release-hangs');
      await shot('upload-cancelled');
      await nav('Transfers', 'Transfers');
      await heldRow.locator('[data-testid=transfer-state]', { hasText: 'Cancelled' }).waitFor({ timeout: 15000 });
      const rowText = (await heldRow.textContent()) ?? '';
      if (/failed|not sent/.test(rowText)) fail(`the history row of a cancelled upload reads ${rowText}`);
      await shot('transfers-cancelled');
      passed.push('a cancelled upload reads Cancelled in its card and in the history');
      await nav('Spaces', 'Cloud spaces');
    }

    // A folder of 2,500 files says there are more than the first page holds.
    {
      for (let i = 0; i < 2500; i++) await farm.control('POST', '/objects', { key: `${prefix}many/f${String(i).padStart(4, '0')}.bin`, size: 1 });
      await page.reload();
      await heading.filter({ hasText: 'Cloud spaces' }).waitFor({ timeout: 15000 }).catch(() => nav('Spaces', 'Cloud spaces'));
      await entry('many').click();
      const count = page.locator('[data-testid=folder-count]');
      await count.filter({ hasText: /^In this folder: 1,000\+$/ }).waitFor({ timeout: 15000 });
      await shot('spaces-count-more');
      passed.push('a folder of 2,500 files counted "1,000+" while more pages exist');
      await page.locator('.crumbs .crumb').first().click();
      await entry('batch').waitFor({ timeout: 15000 });
    }

    // Delete a folder after confirming.
    if (have('spaces_delete').length) {
      skip('deletion of a folder', have('spaces_delete'));
    } else {
      await closeToasts(page);
      await page.locator('[aria-label="Delete batch"]').click();
      const modal = page.locator('.modal', { hasText: 'Delete this folder?' });
      await modal.waitFor({ timeout: 5000 });
      await shot('delete-folder');
      await modal.locator('button', { hasText: 'Delete' }).click();
      await entry('batch').waitFor({ state: 'detached', timeout: 15000 });
      const left = await farm.control('GET', `/objects?prefix=${encodeURIComponent(`${prefix}batch/`)}`);
      const n = Array.isArray(left) ? left.length : Array.isArray(left?.objects) ? left.objects.length : 0;
      if (n !== 0) fail(`${n} objects are left under the deleted folder`);
      await shot('spaces-after-delete');
      passed.push('a folder deleted after confirming');
    }
  }

  // The farm ends the session: the next call brings the sign-in screen back saying why.
  if (!have('spaces_list').length) {
    await closeToasts(page);
    await farm.control('POST', '/tokens/revoke', { account_id: 1001 });
    await farm.control('POST', '/tokens/expire', { account_id: 1001, kind: 'access' });
    await nav('Transfers', 'Transfers');
    await nav('Spaces', 'Cloud spaces').catch(() => {});
    await page.locator('form.signin-card').waitFor({ timeout: 15000 });
    await page.locator('[data-testid=signin-ended]', { hasText: /sign in again/i }).waitFor({ timeout: 5000 });
    if (await page.locator('.toast').count()) fail(`an ended session also left: ${await page.locator('.toast').allTextContents()}`);
    await shot('signin-after-session-end');
    passed.push('an ended session brings the sign-in screen back saying why');
  }

  expectNoProblems(problems);
  for (const p of passed) console.log(`ok: ${p}`);
  if (passed.length === 0) {
    console.log('skipped: no transfer flow could run yet');
    process.exitCode = SKIP;
  }
} finally {
  await session.close();
}
