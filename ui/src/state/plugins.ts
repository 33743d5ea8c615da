import { errorText } from '../frame/errorText';
import { showError, showErrorText, showNotice } from '../frame/toasts';
import { hasText, t, type TextKey } from '../i18n';
import { invoke, listen } from '../ipc';
import { isCmdError } from '../ipc/protocol';
import { appName, dccListWanted, readDccList, scanDccs, type DccInstallationView } from './dcc';
import { createStore } from './store';

// --- what the native side answers ---

export interface AutoManageNote {
  code: string;
  params: Record<string, unknown>;
}

export interface AutoManageReport {
  trigger: string | null;
  enabled: boolean;
  planned: number;
  installed: string[];
  deferred: string[];
  repaired: string[];
  finished: number;
  recovered: number;
  failed: [string, string][];
  attention: number;
  intro: boolean;
  toast: string | null;
  notes: AutoManageNote[];
  /** One per `failed` entry: its code and params. */
  failed_codes?: AutoManageNote[];
  /** Installations that wait for the farm's plug-in list. */
  waiting?: string[];
}

export interface UninstallReport {
  plugin_dir_removed: boolean;
  pointers_removed: number;
  staged_removed: boolean;
  marker_removed: boolean;
  backups_removed: number;
  ledger_rows: number;
  unmanaged_rows: number;
}

export type LegacyKind = 'max_startup_dir' | 'max_startup_file' | 'maya_scripts_dir' | 'maya_user_setup_block';
export interface LegacyItem {
  kind: LegacyKind;
  path: string;
}
export interface LegacyScan {
  app_uninstaller: string | null;
  plugin_markers: LegacyItem[];
}
export interface LegacyOutcome {
  marker: LegacyItem;
  ok: boolean;
  error: string;
}

// --- the page's state ---

/** The row an action works on ("dcc version install_path"), while it runs. */
export const busyRow = createStore<string | null>(null);
/** A question waiting for the user's answer. */
export type Question =
  | { kind: 'confirm-install'; view: DccInstallationView }
  | { kind: 'uninstall'; view: DccInstallationView };
export const question = createStore<Question | null>(null);
/** The app whose install waits for it to close. */
export const waitingFor = createStore<string | null>(null);
/** A row's flag could not be stored because the row is gone: offer a scan. */
export const offerScan = createStore<boolean>(false);

export const autoManageBusy = createStore<boolean>(false);
/** The [label, reason] pairs of the last report. */
export const lastFailed = createStore<readonly [string, string][]>([]);
export const introShown = createStore<boolean>(false);

export const legacy = createStore<LegacyScan | null>(null);
export const legacyOutcomes = createStore<readonly LegacyOutcome[] | null>(null);

export const rowKey = (v: DccInstallationView) => `${v.dcc}\u0000${v.version}\u0000${v.install_path}`;

// --- texts ---

/** A refusal as the plug-in screen tells it. */
export function pluginErrorText(e: unknown): string {
  if (isCmdError(e)) {
    const params = (e.params ?? {}) as Record<string, unknown>;
    if (e.code === 'internal' && e.message.trim() !== '') return e.message;
    if (e.code === 'dcc.folder-missing' && params.path === undefined) return t('plugins.folderMissing');
  }
  return errorText(e);
}

/** A note's params as its text takes them: a list joined, and its length (or {n}) choosing the count form. */
function noteParams(params: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...params };
  if (Array.isArray(out.list)) {
    out.count = out.list.length;
    out.list = (out.list as unknown[]).join(', ');
  } else if (typeof out.n === 'number') {
    out.count = out.n;
  }
  return out;
}

/** The toast of a report: its notes translated, else its English text; null when it says nothing. */
export function reportToast(r: AutoManageReport): string | null {
  const notes = (r.notes ?? []).filter((n) => n.code !== 'plugins.auto_manage_intro');
  if (notes.length === 0) return r.intro ? null : r.toast;
  const texts = notes.map((n) => (hasText(n.code) ? t(n.code, noteParams(n.params ?? {})) : null));
  if (texts.includes(null)) return r.toast;
  return texts.join(' · ');
}

export function verdictText(verdict: string): string {
  const key = `plugins.verdict.${verdict}`;
  return hasText(key) ? t(key) : verdict;
}

export function uninstallQuestion(v: DccInstallationView): string[] {
  const lines = [t('plugins.uninstallAsk', { dir: v.plugin.plugin_dir ?? v.install_path })];
  if (v.plugin.shared_install) lines.push(t('plugins.uninstallShared', { app: appName(v.dcc) }));
  return lines;
}

/** What an uninstall did: loader files, backups and unmanaged installations only when there were some. */
export function uninstallText(v: DccInstallationView, r: UninstallReport): string {
  const app = v.plugin.shared_install ? appName(v.dcc) : `${appName(v.dcc)} ${v.version}`;
  const parts = [t(r.plugin_dir_removed ? 'plugins.uninstalled' : 'plugins.uninstalledNothing', { app })];
  if (r.pointers_removed > 0) parts.push(t('plugins.uninstalledLoaders', { count: r.pointers_removed }));
  if (r.backups_removed > 0) parts.push(t('plugins.uninstalledBackups', { count: r.backups_removed }));
  if (r.unmanaged_rows > 0) parts.push(t('plugins.uninstalledUnmanaged', { count: r.unmanaged_rows }));
  return parts.join(' ');
}

// --- which actions a row offers ---

export type PluginAction = 'install' | 'update' | 'repair' | 'reinstall' | 'uninstall';

export function hasPlugin(v: DccInstallationView): boolean {
  return v.plugin.installed_version !== null || v.plugin.state === 'needs_repair' || v.plugin.state === 'waiting_restart';
}

export function actionsFor(v: DccInstallationView): PluginAction[] {
  const p = v.plugin;
  if (!p.installable) return p.state === 'needs_repair' ? ['repair'] : [];
  const out: PluginAction[] = [];
  if (p.state === 'not_installed' || (p.state === 'unsupported' && !hasPlugin(v))) out.push('install');
  // Not managed and no plug-in that reads: a broken one is repaired; where
  // nothing stands (the user removed it) it can only be installed.
  if (p.state === 'unmanaged' && !hasPlugin(v)) out.push(p.folder === 'damaged' ? 'repair' : 'install');
  if (p.state === 'update_available') out.push('update');
  if (p.state === 'needs_repair') out.push('repair');
  if (hasPlugin(v)) out.push('reinstall', 'uninstall');
  return out;
}

// --- the actions ---

async function relist(): Promise<void> {
  try {
    await readDccList('cached');
  } catch (e) {
    showError(e);
  }
}

async function onRow<T>(v: DccInstallationView, work: () => Promise<T>): Promise<T | undefined> {
  if (busyRow.get() !== null) return undefined;
  busyRow.set(rowKey(v));
  try {
    return await work();
  } catch (e) {
    showErrorText(pluginErrorText(e));
    return undefined;
  } finally {
    busyRow.set(null);
    await relist();
  }
}

type InstallKind = 'install' | 'update' | 'reinstall';
const INSTALLED_TEXT: Record<InstallKind, TextKey> = {
  install: 'plugins.installedOne',
  update: 'plugins.updatedOne',
  reinstall: 'plugins.reinstalledOne',
};

function installed(v: DccInstallationView, outcome: unknown, kind: InstallKind): void {
  if (outcome === 'deferred') {
    waitingFor.set(appName(v.dcc));
    showNotice(t('plugins.deferredOne', { app: appName(v.dcc) }));
  } else {
    showNotice(t(INSTALLED_TEXT[kind], { app: `${appName(v.dcc)} ${v.version}` }));
  }
}

/** Install or update; outside the farm's window the user is asked first. */
export function installPlugin(v: DccInstallationView, confirm = false): Promise<void> {
  const kind: InstallKind = hasPlugin(v) ? 'update' : 'install';
  return onRow(v, async () => {
    try {
      installed(v, await invoke<unknown>('dcc_install_plugin', { dcc: v.dcc, version: v.version, confirm }), kind);
    } catch (e) {
      if (isCmdError(e) && e.code === 'dcc.needs-confirm' && !confirm) {
        question.set({ kind: 'confirm-install', view: v });
        return;
      }
      throw e;
    }
  }).then(() => undefined);
}

export function reinstallPlugin(v: DccInstallationView): Promise<void> {
  return onRow(v, async () => {
    try {
      installed(v, await invoke<unknown>('dcc_reinstall_plugin', { dcc: v.dcc, version: v.version }), 'reinstall');
    } catch (e) {
      // It never confirms: outside the window an install with the question stands in.
      if (isCmdError(e) && e.code === 'dcc.needs-confirm') {
        question.set({ kind: 'confirm-install', view: v });
        return;
      }
      throw e;
    }
  }).then(() => undefined);
}

export function repairPlugin(v: DccInstallationView): Promise<void> {
  return onRow(v, async () => {
    const verdict = await invoke<string>('dcc_repair_plugin', { dcc: v.dcc, version: v.version });
    showNotice(t('plugins.repairedOne', { app: `${appName(v.dcc)} ${v.version}`, verdict: verdictText(verdict) }));
  }).then(() => undefined);
}

export function uninstallPlugin(v: DccInstallationView): Promise<void> {
  return onRow(v, async () => {
    const r = await invoke<UninstallReport>('dcc_uninstall_plugin', { dcc: v.dcc, version: v.version });
    showNotice(uninstallText(v, r));
  }).then(() => undefined);
}

export function setManaged(v: DccInstallationView, managed: boolean): Promise<void> {
  return onRow(v, async () => {
    offerScan.set(false);
    try {
      await invoke('dcc_set_managed', { dcc: v.dcc, version: v.version, installPath: v.install_path, managed });
    } catch (e) {
      if (isCmdError(e) && e.code === 'dcc.unknown') offerScan.set(true);
      throw e;
    }
  }).then(() => undefined);
}

export async function openPluginFolder(v: DccInstallationView): Promise<void> {
  try {
    const path = await invoke<string>('dcc_open_plugin_folder', { dcc: v.dcc, version: v.version });
    showNotice(t('plugins.opened', { path }));
  } catch (e) {
    showErrorText(pluginErrorText(e));
  }
}

/** "Finish now": interrupted and waiting installs settled. */
export async function finishNow(): Promise<void> {
  try {
    const n = await invoke<number>('dcc_install_resume_all');
    waitingFor.set(null);
    showNotice(t('plugins.finishedNow', { n }));
  } catch (e) {
    showErrorText(pluginErrorText(e));
  } finally {
    await relist();
  }
}

export function rescan(): Promise<void> {
  offerScan.set(false);
  return scanDccs();
}

// --- automatic management ---

/** What a run the user asked for did, when none of its reports says anything itself. */
export function quietRunText(scope: 'full' | 'update_all', reports: AutoManageReport[]): string | null {
  if (reports.some((r) => reportToast(r) !== null || (r.failed ?? []).length > 0)) return null;
  if (scope === 'full' && reports.every((r) => r.enabled === false)) return t('plugins.autoOff');
  return t(scope === 'update_all' ? 'plugins.noUpdates' : 'plugins.nothingDone');
}

export async function runAutoManage(scope: 'full' | 'update_all'): Promise<void> {
  if (autoManageBusy.get()) return;
  autoManageBusy.set(true);
  try {
    const reports = await invoke<unknown[]>('dcc_auto_manage_run', { scope });
    // [] means a run was already going: its events tell the rest.
    if (Array.isArray(reports) && reports.length === 0) showNotice(t('plugins.runGoing'));
    else if (Array.isArray(reports)) {
      const quiet = quietRunText(scope, reports.filter((r): r is AutoManageReport => r !== null && typeof r === 'object'));
      if (quiet) showNotice(quiet);
    }
  } catch (e) {
    showErrorText(pluginErrorText(e));
  } finally {
    await refreshBusy();
    await relist();
  }
}

export async function refreshBusy(): Promise<void> {
  try {
    autoManageBusy.set((await invoke<unknown>('dcc_auto_manage_running')) === true);
  } catch {
    autoManageBusy.set(false);
  }
}

/** A report as the page takes it; `toast: false` when its run was already told. */
/** The failures of a report in the user's words: each one's code where the core sent it. */
export function failedRows(r: AutoManageReport): [string, string][] {
  const failed = Array.isArray(r.failed) ? r.failed : [];
  const codes = Array.isArray(r.failed_codes) ? r.failed_codes : [];
  return failed.map(([label, reason], i) => {
    const c = codes[i];
    return [label, c && typeof c.code === 'string' ? errorText({ code: c.code, message: reason, params: c.params ?? {} }) : reason];
  });
}

export function onReport(r: AutoManageReport, toast = true): void {
  lastFailed.set(failedRows(r));
  const text = toast ? reportToast(r) : null;
  if (text) showNotice(text);
  if (r.intro) introShown.set(true);
}

export async function acknowledgeIntro(): Promise<void> {
  introShown.set(false);
  try {
    await invoke('auto_manage_intro_ack');
  } catch (e) {
    showError(e);
  }
}

/**
 * The two run events, for the whole page (their toasts show on any screen).
 * Each run starts with its start event and ends with one report: a report
 * with no run left to end is the same run told again, and toasts only when
 * it says something other than the last toast did (the page may have
 * missed the start of a run under way when it loaded).
 */
export function listenAutoManage(): () => void {
  let open = 0;
  let lastText: string | null = null;
  const offs = [
    listen<unknown>('auto-manage-run-start', () => {
      open += 1;
      autoManageBusy.set(true);
    }),
    listen<AutoManageReport>('auto-manage-run', (r) => {
      if (r && typeof r === 'object') {
        const text = reportToast(r);
        const fresh = open > 0 || (text !== null && text !== lastText);
        open = Math.max(0, open - 1);
        if (fresh && text !== null) lastText = text;
        onReport(r, fresh);
      }
      void refreshBusy();
      if (dccListWanted()) void relist();
    }),
  ];
  return () => offs.forEach((off) => off());
}

// --- the former application ---

export async function scanLegacy(): Promise<void> {
  try {
    legacy.set(await invoke<LegacyScan>('dcc_legacy_scan'));
  } catch {
    legacy.set(null);
  }
}

export function legacyFound(s: LegacyScan | null): boolean {
  return s !== null && (s.app_uninstaller !== null || s.plugin_markers.length > 0);
}

export async function runOldUninstaller(): Promise<void> {
  try {
    await invoke('dcc_legacy_open_uninstaller');
    showNotice(t('legacy.uninstallerStarted'));
  } catch (e) {
    showErrorText(pluginErrorText(e));
  }
}

export async function cleanLegacy(): Promise<void> {
  try {
    const r = await invoke<{ results: LegacyOutcome[]; report: LegacyScan }>('dcc_legacy_cleanup');
    legacyOutcomes.set(r.results);
    legacy.set(r.report);
  } catch (e) {
    showErrorText(pluginErrorText(e));
  }
}
