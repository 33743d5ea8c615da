import { joinRel } from './paths';

// Entries of the cloud space as `spaces_list` gives them, and which planned
// upload keys are already taken there.

export interface SpaceEntry {
  key: string;
  name: string;
  size: number;
  is_folder: boolean;
  mtime: string | null;
  /** A top folder that a plug-in submission wrote into. */
  is_scene_folder: boolean;
}

export interface SpacesListing {
  entries: SpaceEntry[];
  next_cursor: string | null;
}

/** A listing answer as the page uses it; anything else reads as an empty last page. */
export function listingOf(v: unknown): SpacesListing {
  const l = v as Partial<SpacesListing> | null;
  return {
    entries: Array.isArray(l?.entries) ? l.entries : [],
    next_cursor: typeof l?.next_cursor === 'string' && l.next_cursor !== '' ? l.next_cursor : null,
  };
}

/** The key of the folder an entry of a listing lies in. */
export function parentKey(e: Pick<SpaceEntry, 'key' | 'name' | 'is_folder'>): string {
  const own = e.is_folder ? e.name.length + 1 : e.name.length;
  return e.key.slice(0, Math.max(0, e.key.length - own));
}

/** Every entry of one cloud folder (all pages), by its path relative to the space. */
export type ListFolder = (folder: string) => Promise<Pick<SpaceEntry, 'name' | 'is_folder'>[]>;

const parentOf = (rel: string) => {
  const cut = rel.lastIndexOf('/');
  return cut < 0 ? '' : rel.slice(0, cut);
};

/** The folders that hold `rels`, with every folder between them and `target`. */
export function foldersToRead(rels: readonly string[], target: string): Set<string> {
  const out = new Set<string>([target]);
  for (const rel of rels) {
    for (let f = parentOf(rel); f !== target && f.length > target.length && !out.has(f); f = parentOf(f)) out.add(f);
  }
  return out;
}

/**
 * The planned keys (relative to the space) that name a file already in the cloud.
 * The listing reads one folder level at a time, so only the folders the upload
 * writes into, and that exist in the cloud, are read. Only files count: a folder
 * of the same name is another key.
 */
export async function findExisting(
  rels: readonly string[],
  target: string,
  list: ListFolder,
  onFolderRead?: (read: number) => void,
  parallel = 4,
): Promise<Set<string>> {
  const wanted = new Set(rels);
  const needed = foldersToRead(rels, target);
  const found = new Set<string>();
  const queue: string[] = [];
  let read = 0;
  const running = new Set<Promise<void>>();
  const start = (folder: string) => {
    const p: Promise<void> = list(folder)
      .then((entries) => {
        onFolderRead?.(++read);
        for (const e of entries) {
          const rel = joinRel(folder, e.name.replace(/\/+$/, ''));
          if (e.is_folder) {
            if (needed.has(rel)) queue.push(rel);
          } else if (wanted.has(rel)) {
            found.add(rel);
          }
        }
      })
      .finally(() => running.delete(p));
    // The first failure ends the check; later ones have nobody to tell.
    p.catch(() => {});
    running.add(p);
  };
  start(target);
  while (running.size > 0) {
    await Promise.race(running);
    while (queue.length > 0 && running.size < parallel) start(queue.shift()!);
  }
  return found;
}
