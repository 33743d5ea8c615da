// The names files arrive under in the cloud space. The core keeps the key rule
// (a backslash separates folders, the farm and other machines read the keys
// so) and a download writes each name in a form Windows can hold; this says
// before an upload what the core will name, from the same table of cases
// (tests/fixtures/cloud_names.json) that the core's own test reads.

/** A file that arrives under another name than the user gave it; null: none a download can write. */
export interface RenamedFile {
  rel: string;
  arrives: string | null;
}

const encoder = new TextEncoder();
// The longest name a volume takes, in bytes; a download adds ".part" while it runs.
const MAX_NAME_BYTES = 255;

const upperAscii = (s: string) => s.replace(/[a-z]/g, (c) => c.toUpperCase());

// Windows' device names, matched up to the first dot with trailing blanks removed.
function reservedName(segment: string): boolean {
  const stem = upperAscii(segment.split('.')[0]!.replace(/ +$/, ''));
  return /^(CON|PRN|AUX|NUL|CONIN\$|CONOUT\$)$/.test(stem) || /^(COM|LPT)([0-9]|\u00b9|\u00b2|\u00b3)$/.test(stem);
}

const escaped = (c: string) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`;

/** The "/"-separated path a download writes for the key of `rel`; null when it writes none. */
export function arrivingName(rel: string): string | null {
  if (rel.includes('\0')) return null;
  const path = rel.replace(/\\/g, '/');
  if (path.startsWith('/')) return null;
  const built: string[] = [];
  for (const segment of path.split('/')) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..' || segment.includes(':') || reservedName(segment)) return null;
    const clean = segment.replace(/[\u0000-\u001f"*<>?|]/g, escaped).replace(/[. ]+$/, '');
    if (clean === '' || reservedName(clean)) return null;
    built.push(clean);
  }
  if (built.length === 0) return null;
  const tooLong = built.some((s, i) => encoder.encode(s).length + (i === built.length - 1 ? 5 : 0) > MAX_NAME_BYTES);
  return tooLong ? null : built.join('/');
}

/** The planned files whose names change on the way, in their order. */
export function renamedFiles(rels: readonly string[]): RenamedFile[] {
  return rels.flatMap((rel) => {
    const arrives = arrivingName(rel);
    return arrives === rel ? [] : [{ rel, arrives }];
  });
}

/** The core's list of them in the answer of `upload_start`; null when the answer has none. */
export function readRenamed(v: unknown): RenamedFile[] | null {
  if (!Array.isArray(v)) return null;
  return v.flatMap((r) => {
    const o = r as { rel?: unknown; arrives?: unknown } | null;
    if (typeof o?.rel !== 'string') return [];
    return [{ rel: o.rel, arrives: typeof o.arrives === 'string' ? o.arrives : null }];
  });
}
