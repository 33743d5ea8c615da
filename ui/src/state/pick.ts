import { invoke } from '../ipc';

export type Picked = { paths: string[] } | { unsupported: true };

/**
 * Asks the shell's own file chooser. A shell without one (the harness in a
 * browser) answers that it cannot; the page then asks for a typed path.
 */
export async function chooseLocal(opts: { directory: boolean; multiple: boolean; title: string }): Promise<Picked> {
  try {
    const got = await invoke<unknown>('plugin:dialog|open', { options: opts });
    if (typeof got === 'string') return { paths: [got] };
    if (Array.isArray(got)) return { paths: got.filter((p): p is string => typeof p === 'string') };
    return { paths: [] };
  } catch {
    return { unsupported: true };
  }
}

const DEST_KEY = 'pmf.lastDownloadFolder';

export function lastDownloadFolder(): string {
  try {
    return window.localStorage?.getItem(DEST_KEY) ?? '';
  } catch {
    return '';
  }
}

export function rememberDownloadFolder(path: string): void {
  try {
    window.localStorage?.setItem(DEST_KEY, path);
  } catch {
    // Not kept; the next download asks again.
  }
}
