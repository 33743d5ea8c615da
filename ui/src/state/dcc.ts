import { showError } from '../frame/toasts';
import { errorText } from '../frame/errorText';
import { hasText, t } from '../i18n';
import { invoke } from '../ipc';
import { isRecord, objectMembers } from '../json';
import { createStore } from './store';

export type DccToken = '3dsmax' | 'maya' | 'blender' | 'cinema4d' | 'houdini';
export const DCC_TOKENS: readonly DccToken[] = ['3dsmax', 'maya', 'blender', 'cinema4d', 'houdini'];
export const DCC_NAMES: Record<DccToken, string> = {
  '3dsmax': '3ds Max',
  maya: 'Maya',
  blender: 'Blender',
  cinema4d: 'Cinema 4D',
  houdini: 'Houdini',
};

export type PluginState =
  | 'up_to_date'
  | 'update_available'
  | 'not_installed'
  | 'waiting_restart'
  | 'needs_repair'
  | 'unsupported'
  | 'unmanaged';
export const PLUGIN_STATES: readonly PluginState[] = [
  'up_to_date',
  'update_available',
  'not_installed',
  'waiting_restart',
  'needs_repair',
  'unsupported',
  'unmanaged',
];

export interface LastErrorCode {
  code: string;
  params: Record<string, unknown>;
}

export interface PluginStatus {
  state: PluginState;
  installable: boolean;
  installed_version: string | null;
  latest_version: string | null;
  last_error: string | null;
  managed: boolean;
  plugin_dir: string | null;
  shared_install: boolean;
  registry_unreachable: boolean;
  /** Of those, the farm answered that it is busy: the list is asked again by itself. */
  registry_busy?: boolean;
  /** What stands at plugin_dir; null when no folder resolved. */
  folder: 'healthy' | 'missing' | 'damaged' | null;
  last_error_code?: LastErrorCode;
}

export interface DccInstallationView {
  dcc: string;
  version: string;
  install_path: string;
  executable: string | null;
  os: string;
  source_tier: string;
  renderers_json: string;
  active_renderer: string | null;
  is_supported: boolean;
  raw_version: string;
  last_seen_at: number;
  hidden: boolean;
  pinned: boolean;
  managed: boolean;
  detail: {
    raw_version: string;
    source_tier: string;
    install_path: string;
    renderers: { name: string; version: string | null }[];
  };
  plugin: PluginStatus;
  dcc_running: boolean;
}

export interface FarmSupportRow {
  dcc: string;
  accepts: string;
  floor: string;
  ceiling: string;
  floor_owner: string;
}

/** The installations as the native side last answered them, in its order; null before the first answer. */
export const dccList = createStore<readonly DccInstallationView[] | null>(null);
export const farmSupport = createStore<readonly FarmSupportRow[]>([]);
export const scanning = createStore<boolean>(false);
/** The farm's supported versions as `dcc_farm_versions` answered; null keeps the page's own note. */
export const farmVersions = createStore<unknown>(null);

function views(v: unknown): DccInstallationView[] {
  return Array.isArray(v) ? (v as DccInstallationView[]) : [];
}

export function appName(dcc: string): string {
  return (DCC_NAMES as Record<string, string>)[dcc] ?? dcc;
}

// The reads of the list, numbered as they are asked. Their answers may come
// in another order (a scan takes longer than a cached read), and an answer
// asked before the one the list shows would bring back what a run has
// changed since.
let readsAsked = 0;
let readShown = 0;
let readsOpen = 0;

const LIST_READ = { scan: 'dcc_detect', cached: 'dcc_detect_cached' } as const;

/** A scan or the cached list; its answer replaces the list unless a read asked later is shown already. */
export async function readDccList(read: keyof typeof LIST_READ): Promise<void> {
  const n = ++readsAsked;
  readsOpen += 1;
  try {
    const v = await invoke<unknown>(LIST_READ[read]);
    if (n < readShown) return;
    readShown = n;
    dccList.set(views(v));
  } finally {
    readsOpen -= 1;
  }
}

/** The list is shown or on its way: a change of the installations reads it again. */
export function dccListWanted(): boolean {
  return dccList.get() !== null || readsOpen > 0;
}

/** The cached list at once, and the farm's support windows. */
export async function openDccScreen(): Promise<void> {
  const [cached, support, versions] = await Promise.allSettled([
    readDccList('cached'),
    invoke<unknown>('dcc_farm_support'),
    invoke<unknown>('dcc_farm_versions'),
  ]);
  if (cached.status === 'rejected') {
    dccList.set(dccList.get() ?? []);
    showError(cached.reason);
  }
  if (support.status === 'fulfilled' && Array.isArray(support.value)) farmSupport.set(support.value as FarmSupportRow[]);
  // A null answer brings the page's own note back; a failed call leaves what is shown.
  if (versions.status === 'fulfilled') farmVersions.set(versions.value ?? null);
}

/**
 * One line per program and year of the farm's list ("3dsmax", then "maya"),
 * with its renderers; none when the answer holds nothing to say.
 */
export function farmVersionLines(doc: unknown): string[] {
  const byProgram = new Map(objectMembers(doc));
  const lines: string[] = [];
  for (const dcc of ['3dsmax', 'maya'] as const) {
    for (const [year, renderers] of objectMembers(byProgram.get(dcc))) {
      const names = objectMembers(renderers).map(([key, r]) => {
        const { addon_name: name, version } = isRecord(r) ? r : {};
        const shown = typeof name === 'string' && name !== '' ? name : key;
        return typeof version === 'string' && version !== '' ? `${shown} ${version}` : shown;
      });
      if (names.length > 0) lines.push(t('dcc.farmVersion', { app: appName(dcc), year, renderers: names.join(', ') }));
    }
  }
  return lines;
}

/**
 * The support window of each program the farm's list does not cover
 * ("Blender: versions 4.2 – 5.2"), as the rows name it.
 */
export function farmWindowLines(rows: readonly FarmSupportRow[]): string[] {
  return rows
    .filter((r) => r.dcc !== '3dsmax' && r.dcc !== 'maya' && r.accepts !== '')
    .map((r) => t('dcc.farmWindow', { app: appName(r.dcc), window: r.accepts }));
}

/** What a row says of its automatic management: the switch's real effect. */
export function managedText(p: PluginStatus, autoManageOn: boolean | undefined, app: string): string {
  if (!p.managed) return t('dcc.notManaged');
  if (autoManageOn === false) return t('dcc.managedOff');
  // The farm publishes no plug-in for this program: there is nothing to manage yet.
  if (p.latest_version === null && !p.registry_unreachable && p.installed_version === null) {
    return t('err.dcc.not-published', { app });
  }
  return t('dcc.managed');
}

/** Scans the machine; the answer replaces the list. */
export async function scanDccs(): Promise<void> {
  if (scanning.get()) return;
  scanning.set(true);
  try {
    await readDccList('scan');
  } catch (e) {
    showError(e);
  } finally {
    scanning.set(false);
  }
}

/** Adds a folder chosen by hand; the answered row joins the list. */
export async function addDccFolder(dcc: DccToken, path: string): Promise<boolean> {
  try {
    const v = await invoke<DccInstallationView>('dcc_browse_for_dcc', { dcc, path, mustExist: true });
    const same = (x: DccInstallationView) =>
      x.dcc === v.dcc && x.version === v.version && x.install_path === v.install_path;
    const list = dccList.get() ?? [];
    dccList.set(list.some(same) ? list.map((x) => (same(x) ? v : x)) : [...list, v]);
    return true;
  } catch (e) {
    showError(e);
    return false;
  }
}

// --- texts of one row ---

export function stateText(state: PluginState): string {
  return t(`dcc.state.${state}`);
}

/** The last failure: its translated message key when there is one, else the native text. */
export function lastErrorText(p: PluginStatus): string | null {
  if (p.last_error_code) {
    const params: Record<string, unknown> = { ...p.last_error_code.params };
    if (Array.isArray(params.seen)) params.seen = (params.seen as unknown[]).join(', ');
    return errorText({ code: p.last_error_code.code, message: p.last_error ?? '', params });
  }
  return p.last_error;
}

/** What to say about the newest version: nothing known, or it could not be asked. */
export function latestText(p: PluginStatus): string | null {
  if (p.latest_version !== null) return t('dcc.latest', { version: p.latest_version });
  if (!p.registry_unreachable) return null;
  // Nothing installed yet: say why, and that it comes by itself.
  const waiting = p.state === 'not_installed' && p.installable && p.managed;
  if (p.registry_busy) return t(waiting ? 'dcc.waitingBusyList' : 'dcc.busyList');
  return waiting ? t('dcc.waitingList') : t('dcc.unreachable');
}

export function supportText(v: DccInstallationView, rows: readonly FarmSupportRow[]): string {
  const row = rows.find((r) => r.dcc === v.dcc);
  const window = row ? row.accepts : '';
  return t(v.is_supported ? 'dcc.supported' : 'dcc.unsupported', { window });
}

export function farmSetsFloor(v: DccInstallationView, rows: readonly FarmSupportRow[]): boolean {
  return rows.some((r) => r.dcc === v.dcc && r.floor_owner === 'farm');
}

// The renderers a scan finds, by their makers' names; Cinema 4D's own two are
// words of the program (texts dcc.renderer.*). One the page does not know shows as found.
const RENDERERS: Record<string, string> = {
  redshift: 'Redshift',
  vray: 'V-Ray',
  cycles: 'Cycles',
  eevee: 'EEVEE',
  karma: 'Karma',
  corona: 'Corona',
  arnold: 'Arnold',
};

export function rendererName(id: string): string {
  const key = `dcc.renderer.${id}`;
  return hasText(key) ? t(key) : RENDERERS[id] ?? id;
}

export function renderersText(v: DccInstallationView): string {
  const list = v.detail.renderers.map((r) => (r.version ? `${rendererName(r.name)} ${r.version}` : rendererName(r.name)));
  return list.length ? t('dcc.renderers', { list: list.join(', ') }) : t('dcc.noRenderers');
}
