// The page's locales, in the order the language choice and texts.json list them.
// The build reads this too (vite.config.ts), so it stays free of imports.
export const UI_LOCALES = ['en-US', 'vn', 'ja', 'de-DE', 'es-ES', 'fr-FR', 'pt-PT', 'it-IT', 'ko', 'tr-TR'] as const;
export type UiLocale = (typeof UI_LOCALES)[number];

/**
 * The language tag of a page locale, for everything outside the page's own catalogue (the document's
 * lang, Intl, plural rules): Vietnamese is stored as "vn", its language is "vi".
 */
export function languageTag(locale: string): string {
  return locale === 'vn' ? 'vi' : locale;
}
