// The per-folder list/grid choice, kept in the setting as JSON text of
// [folder, view] pairs; the native side keeps at most 200 of them.
export type SpaceView = 'list' | 'grid';
const MAX_PAIRS = 200;

export function parseViews(text: string): [string, SpaceView][] {
  try {
    const v: unknown = JSON.parse(text);
    if (!Array.isArray(v)) return [];
    return v.filter(
      (p): p is [string, SpaceView] =>
        Array.isArray(p) && p.length === 2 && typeof p[0] === 'string' && (p[1] === 'list' || p[1] === 'grid'),
    );
  } catch {
    return [];
  }
}

export function viewFor(text: string, folder: string): SpaceView {
  let view: SpaceView = 'list';
  for (const [f, v] of parseViews(text)) if (f === folder) view = v;
  return view;
}

/** The text with the folder's choice moved to the end; the oldest choices go first past the limit. */
export function withView(text: string, folder: string, view: SpaceView): string {
  const pairs = parseViews(text).filter(([f]) => f !== folder);
  pairs.push([folder, view]);
  return JSON.stringify(pairs.slice(-MAX_PAIRS));
}
