import { errorText } from '../frame/errorText';
import { showErrorText } from '../frame/toasts';
import { setLocale } from '../i18n';
import { invoke } from '../ipc';
import { readCmdError, type CmdError } from '../ipc/protocol';
import { isRecord } from '../json';
import { DEFAULT_PATH, isShown, matchRoute, navigate } from '../router';
import { setLocalPlatform } from '../transfer/paths';
import { createStore } from './store';

export const ZOOM_LEVELS = [1, 1.5, 2] as const;
const ZOOM_KEY = 'pmf.zoom';

export const uiFlag = createStore<{ ui_v2: boolean; known: boolean }>({ ui_v2: false, known: false });
export const zoom = createStore<number>(1);

export function storedZoom(): number {
  const v = Number(window.localStorage?.getItem(ZOOM_KEY));
  return (ZOOM_LEVELS as readonly number[]).includes(v) ? v : 1;
}

/** Applies a zoom level; the native side keeps none, so the page remembers it. */
export async function setZoom(scale: number): Promise<void> {
  await invoke('ui_zoom_set', { scale });
  zoom.set(scale);
  window.localStorage?.setItem(ZOOM_KEY, String(scale));
}

async function quiet<T>(p: Promise<T>): Promise<T | undefined> {
  try {
    return await p;
  } catch {
    return undefined;
  }
}

/** Reads the interface flag the native side stored last (a sign-in stores the account's). */
export async function refreshUiFlag(): Promise<void> {
  const flag = await quiet(invoke<{ ui_v2?: unknown; known?: unknown }>('ui_flag_get'));
  if (flag && typeof flag === 'object') uiFlag.set({ ui_v2: flag.ui_v2 === true, known: flag.known === true });
}

/** What the start had to tell (a damaged database put aside, no history this session), as failures. */
export const startNotices = createStore<readonly CmdError[]>([]);

/** True when the start said the history of transfers cannot be read in this session. */
export function historyUnavailable(notices: readonly CmdError[]): boolean {
  return notices.some((n) => n.code === 'transfers.history-unavailable');
}

/**
 * Takes the start's notices from the native side (it hands them out once) and tells each
 * until the user closes it.
 */
export async function takeStartNotices(): Promise<void> {
  const taken = await quiet(invoke<unknown>('lifecycle_start_notices'));
  if (!Array.isArray(taken)) return;
  const notices: CmdError[] = taken
    .flatMap((n) => (isRecord(n) ? (readCmdError({ code: n.code, message: '', params: isRecord(n.params) ? n.params : undefined }) ?? []) : []));
  if (notices.length === 0) return;
  startNotices.set([...startNotices.get(), ...notices]);
  for (const n of notices) showErrorText(errorText(n), { cause: `start:${n.code}` });
}

/**
 * The start of the page: which tree, which language, which screen, which zoom.
 * A shell that lacks one of these commands leaves its default in place.
 */
export async function startUp(): Promise<void> {
  await refreshUiFlag();

  // Which character separates the parts of a local path here.
  const platform = await quiet(invoke<unknown>('os_platform'));
  setLocalPlatform(typeof platform === 'string' ? platform : null);

  const loc = await quiet(invoke<{ effective?: unknown }>('ui_locale_get'));
  if (loc && typeof loc === 'object' && typeof loc.effective === 'string') setLocale(loc.effective);
  // In the page's language, once it is known.
  await takeStartNotices();

  const last = await quiet(invoke<unknown>('last_screen_get'));
  const here = window.location.pathname;
  const onDefault = here === DEFAULT_PATH || here === '/' || !isShown(matchRoute(here));
  const lastRoute = typeof last === 'string' && last !== '' ? matchRoute(last) : null;
  if (onDefault && lastRoute && lastRoute.name !== 'not-found' && isShown(lastRoute)) {
    navigate(last as string, { replace: true });
  }

  const z = storedZoom();
  if (z !== 1) await quiet(setZoom(z));
}

let lastReported = '';
/** Tells the native side the screen shown, once per change. */
export function reportScreen(path: string): void {
  if (path === lastReported || matchRoute(path).name === 'not-found') return;
  lastReported = path;
  invoke('last_screen_set', { path }).catch(() => {});
}
