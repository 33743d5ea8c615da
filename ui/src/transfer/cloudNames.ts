// The names files have in the cloud space. The core keeps the key rule (a
// backslash separates folders, the farm and other machines read the keys
// so); this says before an upload which names the rule changes, from the
// same table of cases (tests/fixtures/cloud_names.json) that the core's own
// test reads. A download writes each name as its folder allows and tells
// what it could not write itself.

/** A file whose name in the cloud space is not the one the user gave it. */
export interface RenamedFile {
  rel: string;
  arrives: string;
}

/** The "/"-separated path below the project that the key of `rel` names; null when the key rule refuses it. */
export function cloudName(rel: string): string | null {
  if (rel.includes('\0')) return null;
  const path = rel.replace(/\\/g, '/');
  if (path.startsWith('/')) return null;
  const parts: string[] = [];
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') return null;
    parts.push(part);
  }
  return parts.length === 0 ? null : parts.join('/');
}

/** The planned files whose names change on the way, in their order (the start refuses those the rule refuses). */
export function renamedFiles(rels: readonly string[]): RenamedFile[] {
  return rels.flatMap((rel) => {
    const arrives = cloudName(rel);
    return arrives === null || arrives === rel ? [] : [{ rel, arrives }];
  });
}

/** The core's list of them in the answer of `upload_start`; null when the answer has none. */
export function readRenamed(v: unknown): RenamedFile[] | null {
  if (!Array.isArray(v)) return null;
  return v.flatMap((r) => {
    const o = r as { rel?: unknown; arrives?: unknown } | null;
    if (typeof o?.rel !== 'string' || typeof o.arrives !== 'string') return [];
    return [{ rel: o.rel, arrives: o.arrives }];
  });
}
