import { baseName, joinRel, relBelow } from './paths';

/** One picked file as `upload_start` and `submit_partial` take it. */
export interface UploadEntry {
  path: string;
  rel: string;
  size?: number;
}

export interface LocalPathKind {
  path: string;
  isDir: boolean;
}

export interface DirFile {
  path: string;
  size: number;
}

/** One dropped or picked item, with the files found under it when it is a folder. */
export interface PickedItem {
  path: string;
  isDir: boolean;
  files?: DirFile[];
}

export interface UploadPlan {
  entries: UploadEntry[];
  /** Local files left out because an earlier file already takes their place in the cloud. */
  sameName: string[];
  totalBytes: number;
}

/**
 * The files to send into the cloud folder `target` (relative to the space).
 * Keeping the local path puts a folder's files under the folder's own name with
 * its structure below; without it every file lands in `target` by its name.
 * Two files of one place would overwrite each other: the first one is sent and
 * the others are listed, never silently lost.
 */
export function planUpload(items: PickedItem[], target: string, keepLocalPath: boolean): UploadPlan {
  const entries: UploadEntry[] = [];
  const sameName: string[] = [];
  const taken = new Set<string>();
  let totalBytes = 0;
  const add = (path: string, rel: string, size: number | undefined) => {
    if (taken.has(rel)) {
      sameName.push(path);
      return;
    }
    taken.add(rel);
    const e: UploadEntry = { path, rel };
    if (size !== undefined) {
      e.size = size;
      totalBytes += size;
    }
    entries.push(e);
  };
  for (const item of items) {
    if (!item.isDir) {
      add(item.path, joinRel(target, baseName(item.path)), undefined);
      continue;
    }
    const folder = baseName(item.path);
    for (const f of item.files ?? []) {
      const below = relBelow(item.path, f.path) ?? baseName(f.path);
      add(f.path, keepLocalPath ? joinRel(target, folder, below) : joinRel(target, baseName(f.path)), f.size);
    }
  }
  return { entries, sameName, totalBytes };
}

/** A short name for what was picked: the one item's name, or the target folder. */
export function planLabel(items: PickedItem[], target: string): string {
  if (items.length === 1 && items[0]) return baseName(items[0].path);
  return target === '' ? '' : baseName(target);
}
