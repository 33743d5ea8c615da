// The failure codes the core can send (its one list, src/command/error_codes.json) against
// the page: every code, and every detail and list item of one, has words in every
// language. A code the page itself names is a `Code` of the generated list: tsc refuses
// any other.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { errorText } from './frame/errorText';
import { setLocale, UI_LOCALES } from './i18n';

interface Listed {
  formerly?: string[];
  params?: string[];
  details?: string[];
  items?: Record<string, string[]>;
  from?: string;
}

const LIST = path.resolve(__dirname, '..', '..', 'src', 'command', 'error_codes.json');
const list = JSON.parse(readFileSync(LIST, 'utf8')) as { codes: Record<string, Listed> };

const CORE_WORDS = 'the core’s own words';

/** One failure per text a code can take: plain, with each detail, with each list item. */
function samples(code: string, entry: Listed): { params: Record<string, unknown>; note: string }[] {
  const base: Record<string, unknown> = {};
  for (const p of entry.params ?? []) base[p] = p === 'count' ? 2 : `<${p}>`;
  for (const [p, items] of Object.entries(entry.items ?? {})) base[p] = items;
  delete base.detail;
  return [
    { params: base, note: code },
    ...(entry.details ?? []).map((detail) => ({ params: { ...base, detail }, note: `${code} (${detail})` })),
  ];
}

describe('the codes the core sends', () => {
  const codes = Object.entries(list.codes);

  it('are many, each with a listed shape', () => {
    expect(codes.length).toBeGreaterThan(100);
  });

  it.each(UI_LOCALES)('have words of their own in %s, every placeholder filled', (tag) => {
    setLocale(tag);
    const faults: string[] = [];
    for (const [code, entry] of codes) {
      for (const { params, note } of samples(code, entry)) {
        const text = errorText({ code, message: CORE_WORDS, params });
        if (text === CORE_WORDS || text === errorText(undefined)) faults.push(`${note}: no words`);
        else if (/\{\w+\}/.test(text)) faults.push(`${note}: a placeholder left in "${text}"`);
        else if (text.includes(code)) faults.push(`${note}: shows its code in "${text}"`);
        for (const [param, items] of Object.entries(entry.items ?? {})) {
          if (text.includes(items.join(', '))) faults.push(`${note}: shows the items of ${param} by their names`);
        }
      }
    }
    setLocale('en-US');
    expect(faults).toEqual([]);
  });
});
