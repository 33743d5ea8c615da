import i18next from 'i18next';
import EN_US from 'virtual:texts/en-US';
import { UI_LOCALES, type UiLocale } from './i18n/localeTags';
import { OTHER_LOCALES } from './i18n/locales';
import type CATALOGUE from './i18n/texts.json';
import { createStore, useStore } from './state/store';

// The page's own texts, keyed by dotted message keys (src/i18n/texts.json). en-US is
// complete; another locale falls back key by key to en-US, and a code nobody wrote a
// text for shows the native message (errorText asks hasText first).
export { EN_US, UI_LOCALES, type UiLocale };

type CatalogueKey = Extract<keyof typeof CATALOGUE, string>;
/** A key with count forms is asked for by its stem: "upload.files" for "upload.files_one" and "_other". */
type CountStem<K extends string> = K extends `${infer Stem}_one` | `${infer Stem}_other` ? Stem : never;
/**
 * A key of the catalogue, so a mistyped literal fails the type check. A key built
 * at run time (from a failure code, a state) becomes one only through hasText.
 */
export type TextKey = CatalogueKey | CountStem<CatalogueKey>;

/** Each language by its own name, as the language choice lists them. */
export const LANGUAGE_NAMES: Record<UiLocale, string> = {
  'en-US': 'English',
  vi: 'Tiếng Việt',
  ja: '日本語',
  'de-DE': 'Deutsch',
  'es-ES': 'Español',
  'fr-FR': 'Français',
  'pt-PT': 'Português',
  'it-IT': 'Italiano',
  ko: '한국어',
  'tr-TR': 'Türkçe',
};

// Held under their language tags, so that the plural rules are the language's own.
const resources = Object.fromEntries([
  ['en-US', { translation: EN_US }],
  ...Object.entries(OTHER_LOCALES).map(([tag, texts]) => [tag, { translation: texts }]),
]);

const i18n = i18next.createInstance();
void i18n.init({
  resources,
  lng: 'en-US',
  fallbackLng: 'en-US',
  initAsync: false,
  // Keys are flat dotted names, not paths into nested objects.
  keySeparator: false,
  nsSeparator: false,
  returnNull: false,
  interpolation: {
    prefix: '{',
    suffix: '}',
    // React escapes text nodes itself; texts never become markup.
    escapeValue: false,
  },
  // A placeholder without a value stays visible as typed.
  missingInterpolationHandler: (_text: string, match: RegExpExecArray) => match[0],
});

// The language shown; the page re-renders when it changes.
const shownLocale = createStore<string>('en-US');

export function setLocale(tag: string): void {
  const known = (UI_LOCALES as readonly string[]).includes(tag) ? tag : 'en-US';
  void i18n.changeLanguage(known);
  document.documentElement.lang = known;
  shownLocale.set(known);
}

/** The page's language tag, for components that must show a change at once. */
export function useLocale(): string {
  return useStore(shownLocale);
}

/** The language tag that numbers and dates follow. */
export function currentLocale(): string {
  return i18n.language || 'en-US';
}

/** A key has a text, either plain or in count forms ("key_one", "key_other"). */
export function hasText(key: string): key is TextKey {
  return Object.hasOwn(EN_US, key) || Object.hasOwn(EN_US, `${key}_other`);
}

// Placeholders that name a thing by its number (a job, a frame, a year): shown as the
// farm numbers it, never grouped ("Job 910002", not "Job 910.002").
const NUMBER_NAMES = new Set(['id', 'job', 'year', 'frame', 'start', 'end', 'status']);

/**
 * The text of a key with {name} placeholders filled; an unknown key shows itself.
 * A numeric `count` picks the form the language uses for it ("key_one", "key_other")
 * and shows as {n}. Every number is written the language's way ("12,5" in German).
 */
export function t(key: TextKey, params: Record<string, unknown> = {}): string {
  if (!hasText(key)) return key;
  const values: Record<string, unknown> = {};
  for (const [name, v] of Object.entries(params)) {
    // i18next picks the form by the number itself.
    const plain = name === 'count' || NUMBER_NAMES.has(name) || typeof v !== 'number' || !Number.isFinite(v);
    values[name] = plain ? v : formatNumber(v);
  }
  const count = params.count;
  if (typeof count === 'number' && params.n === undefined) values.n = formatNumber(count);
  return i18n.t(key, values as Record<string, string>);
}

// Formatters are costly to build and progress rows format on every repaint.
const numberFormats = new Map<string, Intl.NumberFormat>();

export function formatNumber(n: number, options?: Intl.NumberFormatOptions): string {
  const locale = currentLocale();
  const key = `${locale} ${options ? JSON.stringify(options) : ''}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, options);
    numberFormats.set(key, format);
  }
  return format.format(n);
}

/** "1 min 05 s", "42 s": a short wait told plainly. */
export function formatWait(secs: number): string {
  const s = Math.max(0, Math.ceil(secs));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  const rest = s % 60;
  return rest === 0 ? `${m} min` : `${m} min ${String(rest).padStart(2, '0')} s`;
}
