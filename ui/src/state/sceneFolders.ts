import { invoke } from '../ipc';
import type { SpaceEntry } from '../transfer/cloud';

// A plug-in's scene goes into the space under its absolute local path (C:\jobs\shot.mb as
// C/jobs/shot.mb, \\?\C:\… as ?/C/…, /home/ana/… as home/ana/…), and a plug-in's
// content-addressed package under autopackage/. So the top of the space holds the roots of
// local paths beside the user's own folders: the page shows them under one folder of their own.

/** The folder of a plug-in's content-addressed packages. */
const PACKAGE_FOLDER = 'autopackage';

/** The key of the one folder that holds them at the top; no object key begins with NUL. */
export const SCENES_KEY = '\u0000scenes';

/** A top-level folder that a local path's root makes: a drive, the extended-length mark, one of `localRoots`. */
export function isSceneRoot(name: string, localRoots: ReadonlySet<string>): boolean {
  return name === PACKAGE_FOLDER || name === '?' || /^[A-Za-z]$/.test(name) || localRoots.has(name);
}

/**
 * Of these top-level folder names, those that are folders at the root of this computer's file
 * system (home for /home): where a scene stored under its local path begins. None when the
 * native side cannot tell.
 */
export async function localRootsAmong(names: readonly string[]): Promise<Set<string>> {
  const asked = names.filter((n) => n !== '' && n !== '.' && n !== '..' && !isSceneRoot(n, new Set()));
  if (asked.length === 0) return new Set();
  try {
    const kinds = await invoke<{ path: string; isDir: boolean }[]>('local_paths_kind', { paths: asked.map((n) => `/${n}`) });
    return new Set(kinds.filter((k) => k.isDir).map((k) => k.path.slice(1)));
  } catch {
    return new Set();  // shown among the user's own folders, as before
  }
}

/**
 * The top of the space as shown: the user's folders, then one folder holding the scene roots
 * (its `size` their count), those roots themselves when it is open, then the files.
 */
export function withSceneFolder(entries: readonly SpaceEntry[], localRoots: ReadonlySet<string>, open: boolean): SpaceEntry[] {
  const scenes = entries.filter((e) => e.is_folder && isSceneRoot(e.name, localRoots));
  if (scenes.length === 0) return [...entries];
  const rest = entries.filter((e) => !scenes.includes(e));
  const group: SpaceEntry = { key: SCENES_KEY, name: '', size: scenes.length, is_folder: true, mtime: null };
  return [...rest.filter((e) => e.is_folder), group, ...(open ? scenes : []), ...rest.filter((e) => !e.is_folder)];
}
