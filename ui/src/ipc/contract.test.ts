// @vitest-environment node
// The page's commands and events against the core's own lists: a command, an
// argument or an event renamed on one side fails here, not on a user's click.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  contractProblems,
  pageFiles,
  parseCommandList,
  parseEvents,
  readCoreContract,
  scanPage,
  type CoreContract,
} from '../testing/pageContract';

const SRC = path.resolve(__dirname, '..');
const REPO = path.resolve(SRC, '..', '..');

function readOrNull(file: string): string | null {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null; // not a file: the import resolver tries the next name
  }
}

describe('the page against the core', () => {
  const core = readCoreContract(REPO);
  const scan = scanPage(pageFiles(SRC), readOrNull, (f) => path.relative(SRC, f));
  const problems = contractProblems(scan, core);

  it('calls only commands the core registers, with the arguments each declares', () => {
    expect(scan.calls.filter((c) => c.kind === 'invoke').length).toBeGreaterThan(100);
    expect(problems.filter((p) => p.includes(': invoke'))).toEqual([]);
  });

  it('listens only to events the core sends', () => {
    expect(scan.calls.filter((c) => c.kind === 'listen').length).toBeGreaterThan(10);
    expect(problems.filter((p) => p.includes(': listen'))).toEqual([]);
  });

  it('calls invoke and listen only directly, so that every call is seen', () => {
    expect(scan.hidden).toEqual([]);
  });
});

describe('the contract check', () => {
  // A small core, as the core's files would say it.
  const arg = (name: string, kind: string, optional = false) => ({ name, kind, optional });
  const row = (name: string, ...args: ReturnType<typeof arg>[]) => ({ name, mainThread: false, built: true, args });
  const core: CoreContract = {
    commands: parseCommandList(
      JSON.stringify({
        commands: [
          row('spaces_list', arg('prefix', 'text', true), arg('cursor', 'text', true)),
          row('upload_cancel', arg('jobId', 'text')),
          row('download_cancel', arg('jobId', 'text')),
          row('dcc_set_managed', arg('dcc', 'text'), arg('version', 'text'), arg('managed', 'boolean')),
          row('app_settings_set', arg('closeHides', 'boolean', true), arg('uiTheme', 'text', true)),
          { ...row('os_platform'), mainThread: true },
          { ...row('upload_stop', arg('jobId', 'text')), built: false },
        ],
      }),
    ),
    events: parseEvents(`inline constexpr std::string_view kBellChanged = "bell-changed";
      inline constexpr std::string_view kAll[] = { kBellChanged, };`),
    frameworkCommands: new Set(['plugin:window|close']),
  };
  const check = (source: string, others: Record<string, string> = {}) => {
    const files = new Map(Object.entries({ '/p/a.ts': source, ...others }));
    return contractProblems(scanPage(['/p/a.ts'], (f) => files.get(f) ?? null, (f) => path.basename(f)), core);
  };
  const HEAD = "import { invoke, listen } from './ipc';\n";

  it.each<[string, string, string[]]>([
    ['a known command with its arguments', "invoke('spaces_list', { prefix: 'a', cursor: null });", []],
    ['optional arguments left out', "invoke('spaces_list');", []],
    ['a renamed command', "invoke('spaces_listing', { prefix: 'a' });", ["a.ts:2: invoke('spaces_listing'): the core has no such command"]],
    ['a renamed argument', "invoke('upload_cancel', { jobID: 'j' });", [
      `a.ts:2: invoke('upload_cancel'): sends "jobID", which the command does not take (it takes jobId)`,
      `a.ts:2: invoke('upload_cancel'): leaves out "jobId" (text), which the command needs`,
    ]],
    ['a needed argument left out', "invoke('dcc_set_managed', { dcc, version });", [
      `a.ts:2: invoke('dcc_set_managed'): leaves out "managed" (boolean), which the command needs`,
    ]],
    ['an argument sent to a command that takes none', "invoke('os_platform', { x: 1 });", [
      `a.ts:2: invoke('os_platform'): sends "x", which the command does not take (it takes nothing)`,
    ]],
    ['each branch of a chosen argument set', "invoke('spaces_list', more ? { prefix, cursor } : { prefix, after });", [
      `a.ts:2: invoke('spaces_list'): sends "after", which the command does not take (it takes prefix, cursor)`,
    ]],
    ['names from a const table, each checked', "const C = { up: 'upload_cancel', down: 'download_cancl' } as const;\ninvoke(C[kind], { jobId });", [
      "a.ts:3: invoke('download_cancl'): the core has no such command",
    ]],
    ['names from a template over constants', "const k = on ? 'upload' : 'download';\ninvoke(`${k}_cancel`, { jobId });", []],
    ['a name known only at run time', 'invoke(`${kind}_cancel`, { jobId });', [
      'a.ts:2: invoke: which command it names is not known before it runs; name it with a literal or a const table',
    ]],
    ['arguments of an object changed after it was made', "const args = { prefix };\nargs.after = 1;\ninvoke('spaces_list', args);", [
      "a.ts:4: invoke('spaces_list'): which arguments it sends is not known before it runs; pass an object literal",
    ]],
    ['arguments from a typed parameter',
      "interface S { closeHides: boolean; uiTheme: string; lastScreen: string }\n" +
      "export const save = (patch: Partial<Pick<S, 'closeHides' | 'lastScreen'>>) => invoke('app_settings_set', patch);", [
        `a.ts:3: invoke('app_settings_set'): sends "lastScreen", which the command does not take (it takes closeHides, uiTheme)`,
      ]],
    ['a table imported from another module',
      "import { ENGINE } from './engine';\ninvoke(ENGINE[kind].stop, { jobId });", ["a.ts:3: invoke('upload_stop'): the core has no such command"]],
    ['a framework command not granted', "invoke('plugin:window|minimize', { label });", [
      "a.ts:2: invoke('plugin:window|minimize'): no framework command of that name is granted to the page",
    ]],
    ['an event the core sends', "listen('bell-changed', () => {});", []],
    ['an event the core never sends', "listen('bell-change', () => {});", ["a.ts:2: listen('bell-change'): the core sends no such event"]],
    ['a renamed import, still seen', "import { invoke as call } from './ipc';\ncall('spaces_lst');", ["a.ts:3: invoke('spaces_lst'): the core has no such command"]],
    ['invoke handed on, which would hide its calls', 'const send = invoke;\nsend(name);', ['a.ts:2: invoke used other than by a call']],
  ])('%s', (_what, body, expected) => {
    expect(check(HEAD + body, { '/p/engine.ts': "export const ENGINE = { up: { stop: 'upload_stop' } } as const;" })).toEqual(expected);
  });

  it.each<[string, string, RegExp]>([
    ['no list', '{"command": []}', /no "commands" array/],
    ['a row written as a text', '{"commands": ["a(x:text)!"]}', /the pinned command "a\(x:text\)!" is no \{name, mainThread, built, args\} row/],
    ['an argument written as a text', '{"commands": [{"name": "a", "mainThread": false, "built": true, "args": ["x:text"]}]}', /is no \{name/],
    ['a row without its flags', '{"commands": [{"name": "a", "args": []}]}', /is no \{name/],
    ['an argument without its optional flag', '{"commands": [{"name": "a", "mainThread": false, "built": true, "args": [{"name": "x", "kind": "text"}]}]}', /is no \{name/],
  ])('refuses a pinned list it cannot read whole: %s', (_what, list, error) => {
    expect(() => parseCommandList(list)).toThrow(error);
  });
});
