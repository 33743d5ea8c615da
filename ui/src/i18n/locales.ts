// Texts of the other UI locales, one file each. Every en-US key has a text in
// each of them; a key added to en-US later shows its en-US text there until it
// is translated, and a failure code without any text shows the native message.
// Counts stand in labels ("…: {n}"), so no text needs a plural form.
import { DE_DE } from './de-DE';
import { ES_ES } from './es-ES';
import { FR_FR } from './fr-FR';
import { IT_IT } from './it-IT';
import { JA } from './ja';
import { KO } from './ko';
import { PT_PT } from './pt-PT';
import { TR_TR } from './tr-TR';
import { VN } from './vn';

export const OTHER_LOCALES: Record<string, Record<string, string>> = {
  vn: VN,
  ja: JA,
  'de-DE': DE_DE,
  'es-ES': ES_ES,
  'fr-FR': FR_FR,
  'pt-PT': PT_PT,
  'it-IT': IT_IT,
  ko: KO,
  'tr-TR': TR_TR,
};
