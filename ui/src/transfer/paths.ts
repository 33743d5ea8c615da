// Local paths as the native side gives them: "/" on this machine, "\" from a
// Windows walk. Until the native side names its platform both separate parts;
// elsewhere than on Windows a "\" is a character of a name, as "a\b.png" is.
let separators = /[\\/]+/;

/** Follows the platform the native side names ("windows", "linux"); null: not known. */
export function setLocalPlatform(platform: string | null): void {
  separators = platform === null || platform === 'windows' ? /[\\/]+/ : /\/+/;
}

export function pathParts(path: string): string[] {
  return path.split(separators).filter((p) => p !== '');
}

/** The last part of a path; a root keeps its own text. */
export function baseName(path: string): string {
  const parts = pathParts(path);
  return parts.at(-1) ?? path;
}

/**
 * The part of `path` below the folder `root`, joined with "/"; null when the
 * path is not inside it. Parts are compared exactly, as the file system names them.
 */
export function relBelow(root: string, path: string): string | null {
  const r = pathParts(root);
  const p = pathParts(path);
  if (p.length <= r.length) return null;
  for (let i = 0; i < r.length; i++) if (r[i] !== p[i]) return null;
  return p.slice(r.length).join('/');
}

/**
 * The local paths of a dropped "text/uri-list": file URLs only, comments and
 * other schemes left out, percent escapes decoded.
 */
export function fileUrisToPaths(uriList: string): string[] {
  const out: string[] = [];
  for (const raw of uriList.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== 'file:' || (url.host !== '' && url.host !== 'localhost')) continue;
    let path: string;
    try {
      path = decodeURIComponent(url.pathname);
    } catch {
      continue;
    }
    // file:///C:/x is a Windows drive path.
    if (/^\/[A-Za-z]:\//.test(path)) path = path.slice(1);
    if (path !== '' && !path.includes('\0')) out.push(path);
  }
  return out;
}

/** Joins cloud-space folder parts with "/", leaving out empty ones. */
export function joinRel(...parts: string[]): string {
  return parts.flatMap((p) => p.split('/')).filter((p) => p !== '').join('/');
}
