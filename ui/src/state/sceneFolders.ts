import type { SpaceEntry } from '../transfer/cloud';

// The core marks the top folders that its plug-in submissions wrote into: a scene goes into the
// space under its local path (C:\jobs\shot.mb as C/jobs/shot.mb, /home/ana/… as home/ana/…) or
// under the plug-in's own keys. The page shows those under one folder of their own; the user's
// folders stay as they are, whatever their names.

/** The key of the one folder that holds them at the top; no object key begins with NUL. */
export const SCENES_KEY = '\u0000scenes';

/** A folder the core marked as holding a plug-in submission's files. */
export function isSceneFolder(e: SpaceEntry): boolean {
  return e.is_folder && e.is_scene_folder === true;
}

/**
 * The top of the space as shown: the user's folders, then one folder holding the scene folders
 * (its `size` their count), those folders themselves when it is open, then the files.
 */
export function withSceneFolder(entries: readonly SpaceEntry[], open: boolean): SpaceEntry[] {
  const scenes = entries.filter(isSceneFolder);
  if (scenes.length === 0) return [...entries];
  const rest = entries.filter((e) => !isSceneFolder(e));
  const group: SpaceEntry = { key: SCENES_KEY, name: '', size: scenes.length, is_folder: true, mtime: null, is_scene_folder: false };
  return [...rest.filter((e) => e.is_folder), group, ...(open ? scenes : []), ...rest.filter((e) => !e.is_folder)];
}
