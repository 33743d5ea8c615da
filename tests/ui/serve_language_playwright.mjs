// The page in the user's language, in Debian's chromium against `pmf-harness serve`
// and the farm emulator: with a cloud space, an upload, a download and a farm job
// behind it, the language is switched in Settings to German and then to Japanese,
// and every screen (with the bell and the sign-in screen) is walked. The run fails
// on any text shown that is not one of the language's catalogue texts (placeholders
// filled), unless it is a name that stays as it is (ALLOWED); on an English word of
// the catalogue that the language's own texts do not use (a raw state name, a text
// left untranslated), shown on a screen or in the tray's texts; on any ISO date or
// raw code, wherever it shows; on credits and sizes not written the language's way;
// and on a path in Settings that breaks inside a name. Screens are written in both
// themes to SCREENS_DIR.
// Usage: node serve_language_playwright.mjs PMF_HARNESS UI_DIR FARM_EMULATOR SCREENS_DIR
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeToasts, expectNoProblems, fail, goToScreen, signInDemo, startSession, typePath } from './e2e_env.mjs';

const [harness, uiDir, emulator, screensDir] = process.argv.slice(2);
const DEMO_ID = 1001;
const FOLDER = 'Projekt Ünïcode 渲染';
const FILES = ['shot_010_beauty.0001.exr', 'notes.txt'];
// Figures that read differently in each language: 1.234,5 and 1,234.5; 2,5 kB and 2.5 kB.
const CREDITS = 1234.5;
const NUMBERS = {
  'de-DE': { credits: '1.234,5', size: /^2,5\skB von 2,5\skB$/ },
  ja: { credits: '1,234.5', size: /^2\.5\skB \/ 2\.5\skB$/ },
};

// Texts that stay as they are in every language: names of products and programs,
// the user's own names (files, folders, the account), and the languages by their own names.
const ALLOWED = new Set([
  'Plover Mantic', 'Plover Mantic Farm', '3ds Max', 'Maya', 'Blender', 'Cinema 4D', 'Houdini', 'demo',
  FOLDER, 'upload-src', ...FILES,
  // The scenes and software of the demo account's farm jobs, as the farm names them.
  'bottle_studio.blend', 'robot_walk.mb', 'courtyard_day.max',
  'Blender 4.2 · Cycles', 'Maya 2025 · Arnold 7.3', '3ds Max 2025 · V-Ray 6.2',
  'English', 'Tiếng Việt', '日本語', 'Deutsch', 'Español', 'Français', 'Português', 'Italiano', '한국어', 'Türkçe',
]);
// Where the page shows a name or a path of the user's as it is (checked for ISO dates and raw codes still).
const NAME_PLACES = [
  '.titlebar-name', '.entry-name', '.transfer-label', '.nav-account-name', '.nav-avatar', 'code', '.meta-file',
  '.run-keys', '.plugin-scene', '.output-dir', 'pre', '.job-name', '.dialogue-last', '.progress',
  // Moments, written by Intl in the page's language.
  '.meta-time', '.entry-time', '.job-time',
];
// Numbers the page writes the language's way: sizes, speeds, counts, percentages, waits, glyphs.
const FORMS = [
  /^[\d\s.,\u00a0\u202f%+×—–\-·:/()…→#]*$/u,
  /^[\d.,\s\u00a0\u202f]+\s?(B|kB|MB|GB|TB)(\/s)?$/u,
];

const readJson = (...parts) => JSON.parse(readFileSync(path.join(uiDir, ...parts), 'utf8'));
/** The texts of a locale, by key, from the page's one source of texts. */
function catalogue(tag) {
  const source = readJson('src', 'i18n', 'texts.json');
  const texts = new Map();
  for (const [key, byTag] of Object.entries(source)) if (typeof byTag[tag] === 'string') texts.set(key, byTag[tag]);
  if (texts.size < 400) fail(`the ${tag} catalogue reads as ${texts.size} texts`);
  return texts;
}
/** The native side's texts of a locale: the tray's and the notifications'. */
function nativeTexts(tag) {
  return ['tray.json', 'notify.json'].flatMap((f) =>
    Object.values(readJson('..', 'src', 'i18n', f)).map((byTag) => byTag[tag]).filter((t) => typeof t === 'string'));
}

// Latin words of texts, without placeholders and the product's name.
const wordsOf = (text) =>
  text.replace(/\{[^}]*\}/g, ' ').replace(/Plover ?Mantic( Farm)?/g, ' ').toLowerCase().match(/\p{Script=Latin}{3,}/gu) ?? [];
/** The words of the English catalogue that a language's own texts do not use: English left on its screens. */
function englishOnly(tag) {
  const own = new Set([...catalogue(tag).values(), ...nativeTexts(tag)].flatMap(wordsOf));
  for (const name of ALLOWED) for (const w of wordsOf(name)) own.add(w);
  return new Set([...catalogue('en-US').values(), ...nativeTexts('en-US')].flatMap(wordsOf).filter((w) => !own.has(w)));
}

/** One pattern per catalogue text, each placeholder standing for any text. */
function matchers(texts) {
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return [...texts.values()].map((text) => {
    const parts = text.split(/\{\w+\}/);
    return new RegExp(`^${parts.map((p) => escape(p.trim() === '' ? p : p)).join('(.+?)')}$`, 'su');
  });
}

const ISO_DATE = /\b\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}|\b)/;
// A dotted catalogue key or failure code ("downloads.disk-full", "upload.files"), shown raw.
const RAW_CODE =
  /\b(?:err|upload|uploads|download|downloads|auth|net|api|render|dcc|plugins?|transfers?|settings|spaces|jobs|outcome|omitted|autodl|notice|signin|nav|frame|live|bell|quit|legacy|output|aws|shell|lifecycle|panel|submit)\.[a-z][\w-]*(?:\.[\w-]+)*\b/;

/** Every text the page shows now: text nodes and the labels of its controls, with whether a name place holds it. */
async function shownTexts(page) {
  return page.evaluate((places) => {
    const out = [];
    const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest('script, style, noscript, [aria-hidden=true]') || !visible(el)) continue;
      const text = n.textContent.trim();
      if (text) out.push({ text, name: !!el.closest(places.join(',')), where: el.className || el.tagName });
    }
    for (const el of document.querySelectorAll('[aria-label], [title], [placeholder]')) {
      if (!visible(el)) continue;
      for (const attr of ['aria-label', 'title', 'placeholder']) {
        const text = el.getAttribute(attr)?.trim();
        if (text) out.push({ text, name: !!el.closest(places.join(',')), where: `${attr} of ${el.className || el.tagName}` });
      }
    }
    return out;
  }, NAME_PLACES);
}

/** The faults of the texts shown, in the language of `texts`. */
function faults(shown, patterns, english) {
  const found = [];
  for (const { text, name, where } of shown) {
    if (ISO_DATE.test(text)) found.push(`an ISO date in ${where}: ${text}`);
    if (RAW_CODE.test(text) && !name) found.push(`a raw code in ${where}: ${text}`);
    if (name || ALLOWED.has(text) || FORMS.some((f) => f.test(text))) continue;
    // Arrows and bullets beside a text are signs, not words.
    const words = text.replace(/^[←→↑↓·•›‹]\s*|\s*[←→↑↓·•›‹]$/gu, '');
    const match = patterns.map((p) => p.exec(words)).find(Boolean);
    if (!match) found.push(`not from the catalogue, in ${where}: ${text}`);
    // What fills a placeholder (a name, a path) is the user's; the rest is the catalogue's words.
    const own = match ? match.slice(1).reduce((rest, part) => rest.replace(part, ' '), words) : words;
    const left = wordsOf(own).filter((w) => english.has(w));
    if (left.length) found.push(`English (${left.join(', ')}) in ${where}: ${text}`);
  }
  return found;
}

/**
 * How a path would sit in its box: the width of the whole path and of its widest
 * part (up to and with a separator), each on one line, and the width of the box.
 */
async function pathWidths(locator) {
  return locator.evaluate((el) => {
    const probe = document.createElement('span');
    probe.style.whiteSpace = 'nowrap';
    probe.style.position = 'absolute';
    probe.style.visibility = 'hidden';
    el.appendChild(probe);
    const width = (t) => {
      probe.textContent = t;
      return probe.getBoundingClientRect().width;
    };
    const text = el.textContent.replace(probe.textContent, '');
    const parts = text.match(/[^\\/]*[\\/]+|[^\\/]+$/g) ?? [];
    const out = { whole: width(text), widest: Math.max(0, ...parts.map(width)), box: el.clientWidth };
    probe.remove();
    return out;
  });
}

/** Where the text of an element breaks onto a new line: the characters that end each line but the last. */
async function lineEnds(locator) {
  return locator.evaluate((el) => {
    const ends = [];
    let top = null;
    let last = '';
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.length; i++) {
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const r = range.getClientRects()[0];
        if (!r) continue;
        if (top !== null && r.top > top + 2) ends.push(last);
        top = r.top;
        last = n.data[i];
      }
    }
    return ends;
  });
}

const session = await startSession('language', { harness, uiDir, emulator, screensDir });
const { farm } = session;
try {
  for (const f of FILES) await farm.control('POST', '/objects', { key: `u${DEMO_ID}/${FOLDER}/${f}`, body: `bytes of ${f}` });
  await farm.control('PATCH', `/accounts/${DEMO_ID}`, { credits: CREDITS });
  await farm.control('POST', '/jobs/events', { account_id: DEMO_ID, job_id: 4000, status: 'Completed', percent: 100 });
  const { page, problems, shot } = await session.open();
  await signInDemo(page, farm.info);

  // History behind the screens: one upload and one download, started in English.
  const work = session.tempDir('local');
  const local = path.join(work, 'upload-src');
  mkdirSync(local, { recursive: true });
  // 2 500 bytes in all, so that the upload's size has a decimal to write.
  for (const f of FILES) writeFileSync(path.join(local, f), f === FILES[0] ? 'x'.repeat(2500 - `local ${FILES[1]}`.length) : `local ${f}`);
  await goToScreen(page, 'Spaces', 'Cloud spaces');
  await page.locator('[data-testid=upload-open]').click();
  await typePath(page, local, 'Add');
  await page.locator('.run[data-run-kind=upload] [data-testid=run-state]', { hasText: /^Finished/ }).waitFor({ timeout: 60000 });
  await page.locator('.entry-name', { hasText: FOLDER }).first().waitFor({ timeout: 15000 });
  await page.locator(`[aria-label="Download ${FOLDER}"]`).click();
  await typePath(page, path.join(work, 'back'), 'Download here');
  await page.locator('.run[data-run-kind=download] [data-testid=run-state]', { hasText: /^Finished/ }).waitFor({ timeout: 60000 });

  const SCREENS = ['/jobs', '/assistant', '/spaces', '/transfers', '/dcc-setup', '/settings'];
  const settle = () => page.waitForTimeout(1200);

  for (const [tag, settingsTitle] of [['de-DE', 'Einstellungen'], ['ja', '設定']]) {
    const patterns = matchers(catalogue(tag));
    const english = englishOnly(tag);
    await page.locator('a.nav-item[href="/settings"]').click();
    await page.locator('#set-language').selectOption(tag);
    await page.locator('h1.screen-title', { hasText: settingsTitle }).waitFor({ timeout: 10000 });
    if ((await page.evaluate(() => document.documentElement.lang)) !== tag) fail(`the page did not take ${tag}`);
    await closeToasts(page);
    const found = [];
    const check = async (what) => {
      for (const f of faults(await shownTexts(page), patterns, english)) found.push(`${tag} ${what}: ${f}`);
    };
    // The tray's items and the notifications say their texts in the language too.
    for (const f of faults(nativeTexts(tag).map((text) => ({ text, name: false, where: 'the native texts' })), [/^/], english))
      found.push(`${tag} tray: ${f}`);
    for (const route of SCREENS) {
      const link = page.locator(`a.nav-item[href="${route}"]`);
      if ((await link.count()) === 0) continue;
      await link.click();
      await page.locator('h1.screen-title').first().waitFor({ timeout: 10000 });
      await settle();
      await check(route);
      await shot(`language-${tag}-${route.slice(1)}`);
      if (route === '/jobs') {
        const credits = await page.locator('[data-testid=jobs-credits]').innerText();
        const own = catalogue(tag).get('jobs.credits').replace('{credits}', NUMBERS[tag].credits);
        if (credits !== own) found.push(`${tag} /jobs: the credits read "${credits}", not "${own}"`);
        const nav = await page.locator('.nav-account-credits').innerText();
        if (!nav.includes(NUMBERS[tag].credits)) found.push(`${tag} navigation: the credits read "${nav}"`);
      }
      if (route === '/transfers') {
        const sizes = await page.locator('li.transfer .transfer-meta > span:first-child').allInnerTexts();
        if (!sizes.some((s) => NUMBERS[tag].size.test(s))) found.push(`${tag} /transfers: no size written the language's way in ${sizes.join(' | ')}`);
      }
      if (route === '/settings') {
        // Narrower windows: a path too long for its box wraps after a separator, never
        // inside a folder's name that fits a line of its own.
        const wide = page.viewportSize();
        let seen = 0;
        for (const width of [wide.width, 1000, 820, 640]) {
          await page.setViewportSize({ width, height: wide.height });
          for (const code of await page.locator('code.output-dir').all()) {
            const w = await pathWidths(code);
            if (w.whole <= w.box || w.widest > w.box) continue;
            seen++;
            const ends = await lineEnds(code);
            if (ends.some((c) => c !== '/' && c !== '\\'))
              found.push(`${tag} /settings at ${width} px: a path breaks inside a name (after ${ends.join(' ')}): ${await code.innerText()}`);
          }
        }
        if (seen === 0) found.push(`${tag} /settings: no window width wraps a path whose parts fit, so none was seen breaking`);
        await page.setViewportSize(wide);
      }
    }
    // A job's page, the cloud folder with the files, and the bell.
    await page.locator('a.nav-item[href="/jobs"]').click();
    await page.locator('a.job-name').first().click();
    await page.locator('h1.screen-title').first().waitFor({ timeout: 10000 });
    await settle();
    await check('job page');
    await shot(`language-${tag}-job`);
    await page.locator('a.nav-item[href="/spaces"]').click();
    await page.locator('.entry-name', { hasText: FOLDER }).first().click();
    await page.locator('.entry-name', { hasText: FILES[0] }).first().waitFor({ timeout: 15000 });
    await check('/spaces folder');
    await page.locator('.bell-button').click();
    await page.locator('.bell-panel').waitFor({ timeout: 5000 });
    await check('bell');
    await shot(`language-${tag}-bell`);
    await page.locator('.bell-button').click();
    // The sign-in screen in the same language, then back in.
    await page.locator('a.nav-item[href="/settings"]').click();
    await page.locator('.card .setting-row button.btn', { hasText: new RegExp(`^${catalogue(tag).get('account.signOut')}$`) }).click();
    await page.locator('form.signin-card').waitFor({ timeout: 10000 });
    await settle();
    await check('sign-in');
    await shot(`language-${tag}-sign-in`);
    await page.fill('input[name=username]', farm.info.demo_username);
    await page.fill('input[name=password]', farm.info.demo_password);
    await page.click('button[type=submit]');
    await page.locator('[data-testid=nav-account]').waitFor({ timeout: 15000 });
    if (found.length) fail(`texts that are not the page's own in ${tag}:\n${[...new Set(found)].join('\n')}`);
  }
  expectNoProblems(problems);
  console.log('ok: German and Japanese on every screen, the bell and the sign-in, every text from the catalogue');
} finally {
  await session.close();
}
