// The page's copy of the core's codes and states is the one list's
// (src/command/error_codes.json, written by tools/gen-catalogue): a state the
// core adds reaches the page, and the page's readers take it as the core sends it.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import * as catalogue from './generated/catalogue';
import { isTerminal, readJobState } from './state/jobWords';
import { readResult, readSubmission, submissionWaits } from './state/pluginSubmissions';

interface Listed {
  codes: Record<string, { groups?: string[]; formerly?: string[] }>;
  groups: Record<string, string>;
  states: Record<string, Record<string, string[] | string>>;
}

const LIST = path.resolve(__dirname, '..', '..', 'src', 'command', 'error_codes.json');
const list = JSON.parse(readFileSync(LIST, 'utf8')) as Listed;
const values = (kind: string) => list.states[kind]!.values as string[];
const subset = (kind: string, name: string) => list.states[kind]![name] as string[];

describe('the catalogue', () => {
  it('holds every code, group and former name of the list', () => {
    expect([...catalogue.CODES]).toEqual(Object.keys(list.codes).sort());
    for (const group of Object.keys(list.groups)) {
      const members = Object.keys(list.codes).filter((c) => list.codes[c]!.groups?.includes(group)).sort();
      expect([...catalogue.GROUPS[group as catalogue.Group]], group).toEqual(members);
    }
    for (const [code, entry] of Object.entries(list.codes))
      for (const former of entry.formerly ?? []) expect(catalogue.FORMER_CODES[former]).toBe(code);
  });

  it('holds the states of the list', () => {
    expect([...catalogue.JOB_STATES]).toEqual(values('job'));
    expect([...catalogue.JOB_TERMINAL]).toEqual(subset('job', 'terminal'));
    expect([...catalogue.SUBMISSION_STATES]).toEqual(values('submission'));
    expect([...catalogue.SUBMISSION_PANEL_WAITS]).toEqual(subset('submission', 'panel_waits'));
    expect([...catalogue.PLUGIN_RESULT_STATES]).toEqual(values('plugin_result'));
  });

  it('is what the page reads states by', () => {
    for (const state of values('job')) {
      expect(readJobState(state)).toBe(state);
      expect(isTerminal(readJobState(state))).toBe(subset('job', 'terminal').includes(state));
    }
    const shown = { findings: [], scene_info: {} };
    for (const state of values('submission')) {
      const read = readSubmission({ submissionId: 's', seq: 1, state });
      expect(read?.state, state).toBe(state);
      expect(submissionWaits(read!, shown, null, false), state).toBe(subset('submission', 'panel_waits').includes(state));
    }
    for (const word of subset('plugin_result', 'failed')) expect(readResult({ status: word.toUpperCase() }).kind).toBe('failed');
    for (const word of subset('plugin_result', 'cancelled')) expect(readResult({ state: word }).kind).toBe('cancelled');
    expect(readResult({ status: 'nofailure' }).kind).toBe('answered');
  });
});
