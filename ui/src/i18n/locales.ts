// Texts of the other UI locales, one file each. Every en-US key has a text in
// each of them; a key added to en-US later shows its en-US text there until it
// is translated, and a failure code without any text shows the native message.
// Most counts stand in labels ("…: {n}"); a text that reads as a sentence
// around its count has a form for one and one for many ("key_one", "key_other"),
// in every locale, and t() picks the one the language uses for the count.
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
