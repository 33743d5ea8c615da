// The page's locales, in the order the language choice and texts.json list them.
// The build reads this too (vite.config.ts), so it stays free of imports.
export const UI_LOCALES = ['en-US', 'vi', 'ja', 'de-DE', 'es-ES', 'fr-FR', 'pt-PT', 'it-IT', 'ko', 'tr-TR'] as const;
export type UiLocale = (typeof UI_LOCALES)[number];

/**
 * The name of a locale's texts in the catalogue files (the page's texts.json, the native side's
 * tray.json and notify.json): Vietnamese, which goes by its language code "vi", is kept there
 * under "vn".
 */
export function catalogueColumn(locale: string): string {
  return locale === 'vi' ? 'vn' : locale;
}
