// The page's side of its contract with the core, read from the sources: every
// invoke('name', {args}) and listen('event') the page makes, with the command
// names and argument names each can send, resolved without running the page.
// The core's side is read from its own files: the command table's pinned list
// (src/command/page_commands.json, which the table's unit test holds the table
// to), the events of page_events.hpp and the framework commands the page is
// granted. Node only; used by the tests.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { parseSync } from 'vite';

// --- the core's side ----------------------------------------------------------

export interface CommandArg {
  name: string;
  kind: string;
  optional: boolean;
}

export interface CoreContract {
  /** Page arguments of each command, in declaration order. */
  commands: Map<string, CommandArg[]>;
  /** "plugin:<plugin>|<command>" names the page may call. */
  frameworkCommands: Set<string>;
  events: Set<string>;
}

/** The one file of that name below `dir`, found wherever a reorganisation put it. */
export function findFile(dir: string, name: string): string {
  const found = (readdirSync(dir, { recursive: true }) as string[]).filter(
    (p) => path.basename(p) === name && !p.split(path.sep).includes('node_modules'),
  );
  if (found.length !== 1) throw new Error(`expected one ${name} below ${dir}, found ${found.length}: ${found.join(', ')}`);
  return path.join(dir, found[0]!);
}

/** The C string literals of a block, adjacent literals joined, one entry per comma. */
function cStringList(block: string): string[] {
  const out: string[] = [];
  let current: string | null = null;
  const token = /"((?:[^"\\]|\\.)*)"|(,)|\/\/[^\n]*|\/\*[\s\S]*?\*\//g;
  for (const m of block.matchAll(token)) {
    if (m[1] !== undefined) current = (current ?? '') + m[1].replace(/\\(.)/g, '$1');
    else if (m[2] !== undefined && current !== null) {
      out.push(current);
      current = null;
    }
  }
  if (current !== null) out.push(current);
  return out;
}

function between(text: string, start: RegExp, what: string): string {
  const m = start.exec(text);
  if (!m) throw new Error(`no ${what}`);
  const from = m.index + m[0].length;
  const to = text.indexOf('};', from);
  if (to < 0) throw new Error(`${what} has no end`);
  return text.slice(from, to);
}

const isArg = (a: CommandArg) => typeof a?.name === 'string' && typeof a.kind === 'string' && typeof a.optional === 'boolean';

/** The pinned command list (page_commands.json): one {name, mainThread, built, args} object a row. */
export function parseCommandList(listJson: string): Map<string, CommandArg[]> {
  const rows: unknown = (JSON.parse(listJson) as { commands?: unknown }).commands;
  if (!Array.isArray(rows)) throw new Error('the pinned command list has no "commands" array');
  const commands = new Map<string, CommandArg[]>();
  for (const row of rows as { name: string; mainThread: boolean; built: boolean; args: CommandArg[] }[]) {
    if (typeof row?.name !== 'string' || typeof row.mainThread !== 'boolean' || typeof row.built !== 'boolean' || !Array.isArray(row.args) || !row.args.every(isArg)) {
      throw new Error(`the pinned command ${JSON.stringify(row)} is no {name, mainThread, built, args} row`);
    }
    // A row without a body is no command the page can call.
    if (row.built) commands.set(row.name, row.args);
  }
  return commands;
}

/** The names of `events::kAll` in page_events.hpp. */
export function parseEvents(header: string): Set<string> {
  const values = new Map<string, string>();
  for (const m of header.matchAll(/constexpr\s+std::string_view\s+(k\w+)\s*=\s*"([^"]+)"/g)) values.set(m[1]!, m[2]!);
  const all = between(header, /kAll\[\]\s*=\s*\{/, 'kAll list');
  return new Set(
    [...all.matchAll(/\bk\w+/g)].map(([name]) => {
      const value = values.get(name);
      if (value === undefined) throw new Error(`kAll names ${name}, which page_events.hpp does not define`);
      return value;
    }),
  );
}

/** The framework commands page_permissions.cpp grants, as the page names them. */
export function parseGrants(source: string): Set<string> {
  const out = new Set<string>();
  for (const m of source.matchAll(/grant\(t,\s*"([\w-]+)",\s*\{([^}]*)\}\)/g)) {
    for (const command of cStringList(m[2]!)) out.add(`plugin:${m[1]}|${command}`);
  }
  return out;
}

export function readCoreContract(repo: string): CoreContract {
  const read = (dir: string, name: string) => readFileSync(findFile(path.join(repo, dir), name), 'utf8');
  return {
    commands: parseCommandList(readFileSync(path.join(repo, 'src', 'command', 'page_commands.json'), 'utf8')),
    events: parseEvents(read('src', 'page_events.hpp')),
    frameworkCommands: parseGrants(read('src', 'page_permissions.cpp')),
  };
}

// --- the page's side ----------------------------------------------------------

type Node = { type: string; start: number; end: number } & Record<string, unknown>;

interface Module {
  file: string;
  source: string;
  program: Node;
}

/** The argument names one call may send; `open` when a spread may add others. */
export interface ArgShape {
  keys: Set<string>;
  required: Set<string>;
  open: boolean;
}

export interface PageCall {
  file: string;
  line: number;
  kind: 'invoke' | 'listen';
  /** Every name the call may use; null when the sources do not tell. */
  names: string[] | null;
  /** The argument sets the call may send (invoke only); null when the sources do not tell. */
  args: ArgShape[] | null;
}

export interface PageScan {
  calls: PageCall[];
  /** Uses of invoke or listen other than a call, which would hide what they call. */
  hidden: string[];
}

const isNode = (v: unknown): v is Node => typeof v === 'object' && v !== null && typeof (v as Node).type === 'string';
const child = (n: Node, key: string): Node | null => (isNode(n[key]) ? (n[key] as Node) : null);
const children = (n: Node, key: string): Node[] => (Array.isArray(n[key]) ? (n[key] as unknown[]).filter(isNode) : []);
const nameOf = (n: Node | null): string | null => (n?.type === 'Identifier' ? (n.name as string) : null);
const WRAPPERS = new Set(['TSAsExpression', 'TSSatisfiesExpression', 'TSNonNullExpression', 'ParenthesizedExpression', 'TSTypeAssertion']);
const FUNCTIONS = new Set(['FunctionDeclaration', 'FunctionExpression', 'ArrowFunctionExpression']);
const IPC = new Set(['invoke', 'listen']);

function unwrap(n: Node): Node {
  while (WRAPPERS.has(n.type)) n = child(n, 'expression')!;
  return n;
}

function stringLiteral(n: Node | null): string | null {
  return n?.type === 'Literal' && typeof n.value === 'string' ? n.value : null;
}

/** A property's name when the source writes it out (`a`, `'a'`), else null. */
function keyName(p: Node): string | null {
  const key = child(p, 'key');
  if (p.computed === true || !key) return null;
  return nameOf(key) ?? stringLiteral(key);
}

class Sources {
  private modules = new Map<string, Module | null>();
  constructor(private read: (file: string) => string | null) {}

  module(file: string): Module | null {
    if (!this.modules.has(file)) {
      const source = this.read(file);
      let mod: Module | null = null;
      if (source !== null) {
        const parsed = parseSync(file, source, { preserveParens: false });
        if (parsed.errors.length > 0) throw new Error(`${file}: ${parsed.errors[0]!.message}`);
        mod = { file, source, program: parsed.program as unknown as Node };
      }
      this.modules.set(file, mod);
    }
    return this.modules.get(file)!;
  }

  private mutations = new Map<Module, Set<string>>();

  /** Names whose objects the module changes after making them (`x.a = 1`, `delete x.a`, `Object.assign(x, …)`). */
  mutated(mod: Module): Set<string> {
    let names = this.mutations.get(mod);
    if (!names) {
      const found = new Set<string>();
      const root = (n: Node | null): void => {
        while (n && n.type === 'MemberExpression') n = child(n, 'object');
        const name = nameOf(n);
        if (name) found.add(name);
      };
      const visit = (n: Node) => {
        if (n.type === 'AssignmentExpression' && child(n, 'left')?.type === 'MemberExpression') root(child(n, 'left'));
        if (n.type === 'UpdateExpression' || (n.type === 'UnaryExpression' && n.operator === 'delete')) root(child(n, 'argument'));
        if (n.type === 'CallExpression') {
          const callee = child(n, 'callee');
          if (callee?.type === 'MemberExpression' && nameOf(child(callee, 'object')) === 'Object' && nameOf(child(callee, 'property')) === 'assign') {
            root(children(n, 'arguments')[0] ?? null);
          }
        }
        for (const v of Object.values(n)) {
          if (isNode(v)) visit(v);
          else if (Array.isArray(v)) for (const item of v) if (isNode(item)) visit(item);
        }
      };
      visit(mod.program);
      names = found;
      this.mutations.set(mod, names);
    }
    return names;
  }

  /** The module a relative import names, as the bundler finds it. */
  imported(from: Module, spec: string): Module | null {
    if (!spec.startsWith('.')) return null;
    const base = path.join(path.dirname(from.file), spec);
    for (const file of [base, `${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts'), path.join(base, 'index.tsx')]) {
      const mod = this.module(file);
      if (mod) return mod;
    }
    return null;
  }
}

type Binding =
  | { kind: 'value'; init: Node; mod: Module; scope: Node[] }
  | { kind: 'param'; node: Node; mod: Module }
  | { kind: 'type'; node: Node; mod: Module }
  | { kind: 'unknown' };

type Value = { str: string } | { obj: Node; mod: Module };

/** Declarations of a statement list: const values, types, and imports. */
function declared(statements: Node[], name: string, mod: Module, scope: Node[], src: Sources, wantType: boolean): Binding | null {
  for (let s of statements) {
    if (s.type === 'ExportNamedDeclaration' && child(s, 'declaration')) s = child(s, 'declaration')!;
    if (s.type === 'VariableDeclaration' && !wantType) {
      for (const d of children(s, 'declarations')) {
        const id = child(d, 'id')!;
        if (nameOf(id) !== name) {
          if (binds(id, name)) return { kind: 'unknown' };
          continue;
        }
        const init = child(d, 'init');
        return s.kind === 'const' && init ? { kind: 'value', init, mod, scope } : { kind: 'unknown' };
      }
    }
    if (wantType && (s.type === 'TSTypeAliasDeclaration' || s.type === 'TSInterfaceDeclaration') && nameOf(child(s, 'id')) === name) {
      return { kind: 'type', node: s, mod };
    }
    if (!wantType && (s.type === 'FunctionDeclaration' || s.type === 'ClassDeclaration') && nameOf(child(s, 'id')) === name) {
      return { kind: 'unknown' };
    }
    if (s.type === 'ImportDeclaration') {
      for (const spec of children(s, 'specifiers')) {
        if (nameOf(child(spec, 'local')) !== name) continue;
        const other = spec.type === 'ImportSpecifier' ? src.imported(mod, stringLiteral(child(s, 'source')) ?? '') : null;
        const exported = nameOf(child(spec, 'imported'));
        if (!other || !exported) return { kind: 'unknown' };
        return declared(children(other.program, 'body'), exported, other, [other.program], src, wantType) ?? { kind: 'unknown' };
      }
    }
  }
  return null;
}

/** A destructuring pattern declares the name. */
function binds(pattern: Node, name: string): boolean {
  switch (pattern.type) {
    case 'Identifier':
      return pattern.name === name;
    case 'ObjectPattern':
      return children(pattern, 'properties').some((p) => binds(p.type === 'RestElement' ? child(p, 'argument')! : child(p, 'value')!, name));
    case 'ArrayPattern':
      return children(pattern, 'elements').some((e) => binds(e, name));
    case 'AssignmentPattern':
      return binds(child(pattern, 'left')!, name);
    case 'RestElement':
      return binds(child(pattern, 'argument')!, name);
    default:
      return false;
  }
}

/** What a name refers to where it is used: the innermost declaration, or unknown. */
function lookUp(name: string, scope: Node[], mod: Module, src: Sources, wantType = false): Binding {
  for (let i = scope.length - 1; i >= 0; i--) {
    const n = scope[i]!;
    if (FUNCTIONS.has(n.type) && !wantType) {
      for (let p of children(n, 'params')) {
        if (p.type === 'AssignmentPattern') p = child(p, 'left')!;
        if (nameOf(p) === name) return { kind: 'param', node: p, mod };
        if (binds(p, name)) return { kind: 'unknown' };
      }
    }
    const body = n.type === 'Program' || n.type === 'BlockStatement' ? children(n, 'body') : null;
    if (body) {
      const found = declared(body, name, mod, scope.slice(0, i + 1), src, wantType);
      if (found) return found;
    }
  }
  return { kind: 'unknown' };
}

function product(parts: string[][]): string[] {
  return parts.reduce<string[]>((acc, options) => acc.flatMap((a) => options.map((o) => a + o)), ['']);
}

/** Every value an expression can have, as far as constants tell; null when they do not. */
function valuesOf(expr: Node, mod: Module, scope: Node[], src: Sources): Value[] | null {
  const n = unwrap(expr);
  const text = stringLiteral(n);
  if (text !== null) return [{ str: text }];
  switch (n.type) {
    case 'TemplateLiteral': {
      const quasis = children(n, 'quasis').map((q) => (q.value as { cooked: string }).cooked);
      const parts: string[][] = [];
      const exprs = children(n, 'expressions');
      for (let i = 0; i < quasis.length; i++) {
        parts.push([quasis[i]!]);
        if (i < exprs.length) {
          const v = valuesOf(exprs[i]!, mod, scope, src);
          if (!v || v.some((x) => !('str' in x))) return null;
          parts.push(v.map((x) => (x as { str: string }).str));
        }
      }
      return product(parts).map((str) => ({ str }));
    }
    case 'ConditionalExpression': {
      const a = valuesOf(child(n, 'consequent')!, mod, scope, src);
      const b = valuesOf(child(n, 'alternate')!, mod, scope, src);
      return a && b ? [...a, ...b] : null;
    }
    case 'ObjectExpression':
      return [{ obj: n, mod }];
    case 'Identifier': {
      const b = lookUp(n.name as string, scope, mod, src);
      return b.kind === 'value' ? valuesOf(b.init, b.mod, b.scope, src) : null;
    }
    case 'MemberExpression': {
      const objects = valuesOf(child(n, 'object')!, mod, scope, src);
      if (!objects || objects.some((o) => !('obj' in o))) return null;
      const prop = child(n, 'property')!;
      let keys: string[] | null = null; // null: any key
      if (n.computed !== true) keys = [nameOf(prop)!];
      else {
        const k = valuesOf(prop, mod, scope, src);
        if (k && k.every((x) => 'str' in x)) keys = k.map((x) => (x as { str: string }).str);
      }
      const out: Value[] = [];
      for (const o of objects as { obj: Node; mod: Module }[]) {
        for (const p of children(o.obj, 'properties')) {
          const key = p.type === 'Property' ? keyName(p) : null;
          if (key === null) return null; // a spread or computed key: not known
          if (keys && !keys.includes(key)) continue;
          const v = valuesOf(child(p, 'value')!, o.mod, [o.mod.program], src);
          if (!v) return null;
          out.push(...v);
        }
      }
      return out.length > 0 ? out : null;
    }
    default:
      return null;
  }
}

function stringsOf(expr: Node, mod: Module, scope: Node[], src: Sources): string[] | null {
  const v = valuesOf(expr, mod, scope, src);
  return v && v.every((x) => 'str' in x) ? v.map((x) => (x as { str: string }).str) : null;
}

/** String literal types of a type: 'a' | 'b', through aliases. */
function typeStrings(t: Node, mod: Module, src: Sources): string[] | null {
  if (t.type === 'TSLiteralType') {
    const s = stringLiteral(child(t, 'literal'));
    return s === null ? null : [s];
  }
  if (t.type === 'TSUnionType') {
    const all = children(t, 'types').map((x) => typeStrings(x, mod, src));
    return all.every((x) => x !== null) ? (all as string[][]).flat() : null;
  }
  if (t.type === 'TSTypeReference') {
    const b = lookUp(nameOf(child(t, 'typeName')) ?? '', [mod.program], mod, src, true);
    if (b.kind === 'type' && b.node.type === 'TSTypeAliasDeclaration') return typeStrings(child(b.node, 'typeAnnotation')!, b.mod, src);
  }
  return null;
}

/** The properties of an object type, each with whether it may be left out. */
function typeKeys(t: Node, mod: Module, src: Sources): Map<string, boolean> | null {
  if (t.type === 'TSTypeLiteral' || t.type === 'TSInterfaceBody') {
    const out = new Map<string, boolean>();
    for (const m of children(t, t.type === 'TSTypeLiteral' ? 'members' : 'body')) {
      const key = m.type === 'TSPropertySignature' ? keyName(m) : null;
      if (key === null) return null;
      out.set(key, m.optional === true);
    }
    return out;
  }
  if (t.type === 'TSIntersectionType') {
    const out = new Map<string, boolean>();
    for (const part of children(t, 'types')) {
      const k = typeKeys(part, mod, src);
      if (!k) return null;
      for (const [key, optional] of k) out.set(key, (out.get(key) ?? true) && optional);
    }
    return out;
  }
  if (t.type !== 'TSTypeReference') return null;
  const name = nameOf(child(t, 'typeName'));
  const params = children(child(t, 'typeArguments') ?? ({} as Node), 'params');
  const inner = params[0] ? typeKeys(params[0], mod, src) : null;
  switch (name) {
    case 'Partial':
      return inner && new Map([...inner.keys()].map((k) => [k, true]));
    case 'Required':
      return inner && new Map([...inner.keys()].map((k) => [k, false]));
    case 'Readonly':
      return inner;
    case 'Pick':
    case 'Omit': {
      const chosen = params[1] ? typeStrings(params[1], mod, src) : null;
      if (!inner || !chosen) return null;
      return new Map([...inner].filter(([k]) => chosen.includes(k) === (name === 'Pick')));
    }
  }
  const b = lookUp(name ?? '', [mod.program], mod, src, true);
  if (b.kind !== 'type') return null;
  if (b.node.type === 'TSTypeAliasDeclaration') return typeKeys(child(b.node, 'typeAnnotation')!, b.mod, src);
  if (children(b.node, 'extends').length > 0) return null;
  return typeKeys(child(b.node, 'body')!, b.mod, src);
}

/** The argument sets an expression may send; null when the sources do not tell. */
function argShapes(expr: Node | undefined, mod: Module, scope: Node[], src: Sources): ArgShape[] | null {
  if (!expr) return [{ keys: new Set(), required: new Set(), open: false }];
  const n = unwrap(expr);
  if (n.type === 'ObjectExpression') {
    const keys = new Set<string>();
    let open = false;
    for (const p of children(n, 'properties')) {
      const key = p.type === 'Property' ? keyName(p) : null;
      if (key === null) open = true;
      else keys.add(key);
    }
    return [{ keys, required: new Set(keys), open }];
  }
  if (n.type === 'ConditionalExpression') {
    const a = argShapes(child(n, 'consequent')!, mod, scope, src);
    const b = argShapes(child(n, 'alternate')!, mod, scope, src);
    return a && b ? [...a, ...b] : null;
  }
  if (n.type !== 'Identifier') return null;
  const b = lookUp(n.name as string, scope, mod, src);
  // An object the code changes after making it may send more than it was made with.
  if (b.kind === 'value') return src.mutated(b.mod).has(n.name as string) ? null : argShapes(b.init, b.mod, b.scope, src);
  const annotation = b.kind === 'param' ? child(child(b.node, 'typeAnnotation') ?? ({} as Node), 'typeAnnotation') : null;
  const keys = annotation ? typeKeys(annotation, b.kind === 'param' ? b.mod : mod, src) : null;
  if (!keys) return null;
  return [{ keys: new Set(keys.keys()), required: new Set([...keys].filter(([, optional]) => !optional).map(([k]) => k)), open: false }];
}

function lineOf(source: string, offset: number): number {
  let line = 1;
  for (let i = 0; i < offset; i++) if (source.charCodeAt(i) === 10) line++;
  return line;
}

/** Which IPC function a call's callee is: invoke(...), ipc.invoke(...), or an imported alias. */
function ipcCallee(callee: Node, aliases: Map<string, string>): 'invoke' | 'listen' | null {
  const c = unwrap(callee);
  const name = c.type === 'Identifier' ? aliases.get(c.name as string) : c.type === 'MemberExpression' && c.computed !== true ? nameOf(child(c, 'property')) : null;
  return name === 'invoke' || name === 'listen' ? name : null;
}

/** Every invoke and listen call of the given modules (paths as `read` knows them). */
export function scanPage(files: string[], read: (file: string) => string | null, relative: (file: string) => string = (f) => f): PageScan {
  const src = new Sources(read);
  const scan: PageScan = { calls: [], hidden: [] };
  for (const file of files) {
    const mod = src.module(file);
    if (!mod) throw new Error(`cannot read ${file}`);
    // Local names of the IPC functions: their own names, and what an import renames them to.
    const aliases = new Map<string, string>([...IPC].map((n) => [n, n]));
    for (const s of children(mod.program, 'body')) {
      if (s.type !== 'ImportDeclaration') continue;
      for (const spec of children(s, 'specifiers')) {
        const imported = nameOf(child(spec, 'imported'));
        const local = nameOf(child(spec, 'local'));
        if (imported && local && IPC.has(imported)) aliases.set(local, imported);
      }
    }
    const where = (n: Node) => `${relative(file)}:${lineOf(mod.source, n.start)}`;
    const visit = (n: Node, scope: Node[], parent: Node | null, key: string) => {
      if (n.type === 'CallExpression') {
        const kind = ipcCallee(child(n, 'callee')!, aliases);
        if (kind) {
          const [first, second] = children(n, 'arguments');
          scan.calls.push({
            file: relative(file),
            line: lineOf(mod.source, n.start),
            kind,
            names: first ? stringsOf(first, mod, scope, src) : null,
            args: kind === 'invoke' ? argShapes(second, mod, scope, src) : null,
          });
        }
      }
      const referenced =
        n.type === 'Identifier' && aliases.has(n.name as string) ? aliases.get(n.name as string)
          : n.type === 'MemberExpression' && n.computed !== true && IPC.has(nameOf(child(n, 'property')) ?? '') ? nameOf(child(n, 'property'))
            : null;
      if (referenced && parent) {
        const called = parent.type === 'CallExpression' && key === 'callee';
        const declaredHere = ['ImportSpecifier', 'TSPropertySignature', 'TSMethodSignature', 'TSQualifiedName'].includes(parent.type) || (parent.type === 'Property' && key === 'key' && parent.shorthand !== true);
        const memberName = parent.type === 'MemberExpression' && key === 'property';
        if (!called && !declaredHere && !memberName) scan.hidden.push(`${where(n)}: ${referenced} used other than by a call`);
      }
      const inner = FUNCTIONS.has(n.type) || n.type === 'BlockStatement' || n.type === 'Program' ? [...scope, n] : scope;
      for (const [k, v] of Object.entries(n)) {
        if (k === 'typeAnnotation' || k === 'typeArguments' || k === 'returnType') continue;
        if (isNode(v)) visit(v, inner, n, k);
        else if (Array.isArray(v)) for (const item of v) if (isNode(item)) visit(item, inner, n, k);
      }
    };
    visit(mod.program, [], null, '');
  }
  return scan;
}

/** The page's sources that talk to the core: all but tests, type declarations and the IPC itself. */
export function pageFiles(srcDir: string): string[] {
  return (readdirSync(srcDir, { recursive: true }) as string[])
    .filter((p) => /\.tsx?$/.test(p) && !/\.test\.tsx?$/.test(p) && !p.endsWith('.d.ts'))
    .filter((p) => !p.startsWith(`testing${path.sep}`))
    // The IPC's own definition of invoke and listen, and its re-export.
    .filter((p) => p !== path.join('ipc', 'core.ts') && p !== path.join('ipc', 'index.ts'))
    .sort()
    .map((p) => path.join(srcDir, p));
}

// --- the contract -------------------------------------------------------------

/** What a call gets wrong against the core, one line each. */
export function contractProblems(scan: PageScan, core: CoreContract): string[] {
  const out = [...scan.hidden];
  for (const call of scan.calls) {
    const at = `${call.file}:${call.line}: ${call.kind}`;
    if (call.names === null) {
      out.push(`${at}: which ${call.kind === 'invoke' ? 'command' : 'event'} it names is not known before it runs; name it with a literal or a const table`);
      continue;
    }
    for (const name of call.names) {
      if (call.kind === 'listen') {
        if (!core.events.has(name)) out.push(`${at}('${name}'): the core sends no such event`);
        continue;
      }
      if (name.startsWith('plugin:')) {
        if (!core.frameworkCommands.has(name)) out.push(`${at}('${name}'): no framework command of that name is granted to the page`);
        continue;
      }
      const declared = core.commands.get(name);
      if (!declared) {
        out.push(`${at}('${name}'): the core has no such command`);
        continue;
      }
      if (call.args === null) {
        out.push(`${at}('${name}'): which arguments it sends is not known before it runs; pass an object literal`);
        continue;
      }
      const known = new Set(declared.map((a) => a.name));
      for (const shape of call.args) {
        for (const key of shape.keys) {
          if (!known.has(key)) out.push(`${at}('${name}'): sends "${key}", which the command does not take (it takes ${[...known].join(', ') || 'nothing'})`);
        }
        if (shape.open) continue;
        for (const a of declared) {
          if (!a.optional && !shape.required.has(a.name)) out.push(`${at}('${name}'): leaves out "${a.name}" (${a.kind}), which the command needs`);
        }
      }
    }
  }
  return out;
}
