import { afterEach, describe, expect, it, vi } from 'vitest';
import { EN_US, setLocale, t, UI_LOCALES, type TextKey } from '../i18n';
import NOTIFY from '../../../src/i18n/notify.json';
import TRAY from '../../../src/i18n/tray.json';
import { catalogueColumn } from './localeTags';
import { OTHER_LOCALES } from './locales';
import SOURCE from './texts.json';

const TAGS = UI_LOCALES.filter((tag) => tag !== 'en-US');

// The native quit dialog and tray say these for the same things; the page's quit
// question and pause button must read the same, to the byte.
const SHARED: [page: TextKey, native: keyof typeof TRAY][] = [
  ['quit.title', 'quit_title'],
  ['quit.confirm', 'quit_anyway'],
  ['transfers.pauseAll', 'pause'],
  ['transfers.resumeAll', 'resume'],
];
const nativeTexts = (tag: string) =>
  SHARED.map(([, native]) => (TRAY[native] as Record<string, string>)[catalogueColumn(tag)] ?? `(no native text for ${tag})`);
const NATIVE: [string, ...string[]][] = TAGS.map((tag) => [tag, ...nativeTexts(tag)]);

const PLACEHOLDER = /\{(\w+)\}/g;

function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]!))].sort();
}

/** Spaces that look alike on screen, spelled out so that a failure shows which one. */
function spelled(text: string): string {
  return text.replace(/[\u00a0\u2000-\u200f\u202f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

/** Braces that are not part of a {name} placeholder: a mangled one, or another syntax. */
function strayBraces(text: string): boolean {
  return /[{}]/.test(text.replace(PLACEHOLDER, ''));
}

afterEach(() => setLocale('en-US'));

describe('UI locales', () => {
  it('has a catalogue for each UI locale other than en-US, and for no other tag', () => {
    expect(Object.keys(OTHER_LOCALES).sort()).toEqual([...TAGS].sort());
    expect(NATIVE.map((row) => row[0]).sort()).toEqual([...TAGS].sort());
  });

  it('keeps each key\'s texts in the order of the locales, so a new key reads like its neighbours', () => {
    const out = Object.entries(SOURCE).filter(([, texts]) => Object.keys(texts).join() !== UI_LOCALES.map(catalogueColumn).filter((c) => c in texts).join());
    expect(out.map(([key]) => key)).toEqual([]);
  });

  it('has both count forms of every counted text', () => {
    const keys = Object.keys(EN_US);
    const stems = new Set(keys.filter((k) => /_(one|other)$/.test(k)).map((k) => k.replace(/_(one|other)$/, '')));
    const lacking = [...stems].flatMap((stem) => ['one', 'other'].filter((form) => !keys.includes(`${stem}_${form}`)).map((form) => `${stem}_${form}`));
    expect(lacking).toEqual([]);
  });

  describe.each(TAGS)('%s', (tag) => {
    const texts = OTHER_LOCALES[tag]!;

    it('has exactly the en-US keys', () => {
      const unknown = Object.keys(texts).filter((key) => !Object.hasOwn(EN_US, key));
      const missing = Object.keys(EN_US).filter((key) => !Object.hasOwn(texts, key));
      expect({ unknown, missing }).toEqual({ unknown: [], missing: [] });
    });

    it('keeps the placeholders of en-US, the product name, and no empty or padded text', () => {
      const faults = Object.entries(texts).flatMap(([key, text]) => {
        const en = EN_US[key] ?? '';
        const wrong: string[] = [];
        if (placeholders(text).join() !== placeholders(en).join()) wrong.push('placeholders');
        if (strayBraces(text)) wrong.push('braces');
        if (en.includes('Plover Mantic') && !text.includes('Plover Mantic')) wrong.push('product name');
        if (text.trim() === '' || text !== text.trim()) wrong.push('blank or padded');
        return wrong.map((what) => `${key}: ${what}: ${text}`);
      });
      expect(faults.join('\n')).toBe('');
    });

    it('shows each text as written with its placeholders filled', () => {
      setLocale(tag);
      for (const [key, text] of Object.entries(texts)) {
        const params = Object.fromEntries(placeholders(text).map((name) => [name, `<${name}>`]));
        expect(t(key as TextKey, params), key).toBe(text.replace(PLACEHOLDER, (_m, name: string) => `<${name}>`));
      }
    });
  });

  it.each(NATIVE)('%s asks the quit question and names the pause item as the native side does', (tag, ...native) => {
    setLocale(tag);
    const shown = SHARED.map(([key]) => spelled(t(key)));
    expect(shown).toEqual(native.map(spelled));
  });

  it('names the farm\'s credits by one word in the sidebar and on the screens', () => {
    const keys = ['account.credits', 'jobs.cost', 'jobs.credits', 'job.field.credits', 'err.render.out-of-money'];
    const vi = OTHER_LOCALES.vi!;
    expect(keys.filter((key) => !/credit/i.test(vi[key] ?? ''))).toEqual([]);
  });

  // German speaks to the artist as "Sie" throughout; Vietnamese says "render" for rendering, never a second word.
  it.each<[string, RegExp]>([
    ['de-DE', /\b([Dd]u|[Dd]ich|[Dd]ir|[Dd]ein(e[mnrs]?)?)\b/],
    ['vn', /kết xuất|dựng hình/i],
  ])('%s keeps to one form', (column, other) => {
    const catalogues: Record<string, Record<string, string>>[] = [
      SOURCE as Record<string, Record<string, string>>,
      TRAY as unknown as Record<string, Record<string, string>>,
      NOTIFY as unknown as Record<string, Record<string, string>>,
    ];
    const off = catalogues.flatMap((c) => Object.entries(c))
      .filter(([, texts]) => other.test((texts[column] ?? '').replace(PLACEHOLDER, '')))
      .map(([key, texts]) => `${key}: ${texts[column]}`);
    expect(off).toEqual([]);
  });

  it('en-US asks the quit question and names the pause item as the native side does', () => {
    expect(SHARED.map(([key]) => spelled(t(key)))).toEqual(nativeTexts('en-US').map(spelled));
  });

  it('shows the en-US text of a key that a locale lacks', async () => {
    vi.resetModules();
    vi.doMock('./locales', () => ({ OTHER_LOCALES: { ja: { 'quit.title': 'Plover Mantic を終了しますか？' } } }));
    try {
      const partial = await import('../i18n');
      partial.setLocale('ja');
      expect(partial.t('quit.title')).toBe('Plover Mantic を終了しますか？');
      expect(partial.t('upload.pause')).toBe('Pause');
      expect(partial.t('upload.files', { done: 1, total: 2, count: 2 })).toBe('1 of 2 files');
    } finally {
      vi.doUnmock('./locales');
      vi.resetModules();
    }
  });
});
