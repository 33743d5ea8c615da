// Texts of the other UI locales. All texts live in texts.json, each key with its
// texts side by side; the build makes one table per locale from it. Every en-US
// key has a text in each locale; a key without one shows its en-US text there
// until it is translated, and a failure code without any text shows the native
// message. Most counts stand in labels ("…: {n}"); a text that reads as a sentence
// around its count has a form for one and one for many ("key_one", "key_other"),
// in every locale, and t() picks the one the language uses for the count.
//
// For translators: in French a no-break space (\u00a0) goes before ? : ; and
// inside large numbers, so the sign never wraps onto a line of its own. In
// European Portuguese "transmissões" are transfers in general; "carregamentos"
// are uploads and "transferências" downloads.
import DE_DE from 'virtual:texts/de-DE';
import ES_ES from 'virtual:texts/es-ES';
import FR_FR from 'virtual:texts/fr-FR';
import IT_IT from 'virtual:texts/it-IT';
import JA from 'virtual:texts/ja';
import KO from 'virtual:texts/ko';
import PT_PT from 'virtual:texts/pt-PT';
import TR_TR from 'virtual:texts/tr-TR';
import VI from 'virtual:texts/vi';

export const OTHER_LOCALES: Record<string, Readonly<Record<string, string>>> = {
  vi: VI,
  ja: JA,
  'de-DE': DE_DE,
  'es-ES': ES_ES,
  'fr-FR': FR_FR,
  'pt-PT': PT_PT,
  'it-IT': IT_IT,
  ko: KO,
  'tr-TR': TR_TR,
};
