import { isUnreachable } from '../frame/errorText';
import { t } from '../i18n';
import { Channel, invoke, listen } from '../ipc';
import { baseName } from '../transfer/paths';
import { findExisting, listingOf, parentKey, type ListFolder, type SpaceEntry, type SpacesListing } from '../transfer/cloud';
import { isWaiting, parseProgress, type ProgressEvent } from '../transfer/progress';
import { readRenamed, renamedFiles, type RenamedFile } from '../transfer/cloudNames';
import { planLabel, planUpload, type DirFile, type LocalPathKind, type PickedItem, type UploadEntry } from '../transfer/uploadPlan';
import { createStore } from './store';

// The uploads and downloads this page started or attached to, with their live
// progress. The history of every transfer is the transfers screen's; this keeps
// what the page needs to steer a run: its engine id, its channel and, for an
// upload, the entries it sent (submit_partial needs them again).

export type RunKind = 'upload' | 'download';

/** Each engine's commands by the kind of run, named in full so that a search finds every caller. */
export const ENGINE_COMMANDS = {
  upload: { pause: 'upload_pause', resume: 'upload_resume', cancel: 'upload_cancel', resumeAll: 'upload_resume_all' },
  download: { pause: 'download_pause', resume: 'download_resume', cancel: 'download_cancel', resumeAll: 'download_resume_all' },
} as const satisfies Record<RunKind, Record<string, string>>;
export type RunPhase = 'scanning' | 'checking' | 'asking' | 'renaming' | 'preparing' | 'running' | 'ended' | 'failed';

/** What to do with planned files whose cloud keys hold a file already. */
export type OverwriteChoice = 'overwrite' | 'keep';

/** The check for files already in the cloud, when the user does not simply overwrite. */
export interface ExistingCheck {
  mode: 'keep' | 'ask';
  /** The space's own key prefix ("" when not known yet). */
  spaceRoot: string;
}

export interface PartialVerdict {
  synced: boolean;
  decision: string;
  criticalMissing: string[];
}

export interface Run {
  id: number;
  jobId: string | null;
  kind: RunKind;
  label: string;
  where: string;
  phase: RunPhase;
  scanFound: number;
  /** Cloud folders read so far while looking for files already there. */
  foldersChecked: number;
  /** Planned keys that hold a file in the cloud already (asked about, or kept). */
  existing: string[];
  /** The existing files were left as they are in the cloud and not sent. */
  keptExisting: boolean;
  /** The run's state in words when the page itself ended it before any engine ran. */
  endText: string | null;
  prepare: { done: number; total: number } | null;
  progress: ProgressEvent | null;
  paused: boolean;
  error: unknown;
  entries: UploadEntry[] | null;
  sameName: string[];
  /** Files that arrive in the cloud space under another name (asked about before the upload). */
  renamed: RenamedFile[];
  notes: string[];
  partial: 'idle' | 'sending' | PartialVerdict;
  /** Taken up after the application ended: how many of its files go on (told until it ends). */
  resumedFiles: number | null;
  /** Not shown until its command has answered that there is something to show. */
  hidden: boolean;
  /** The user asked for the run to stop: an unfinished end reads as cancelled, not failed. */
  cancelled: boolean;
  /** When its counts last moved, or it started or resumed (ms). */
  quietSince: number;
  /** Running, but no byte moved for a while: it waits for the farm. */
  waiting: boolean;
  /** Starts the same transfer again, as a new run (offered when the farm could not be reached). */
  retry: (() => Promise<unknown>) | null;
}

export const runs = createStore<readonly Run[]>([]);
let nextId = 1;

function update(id: number, change: (r: Run) => Partial<Run>): void {
  runs.set(runs.get().map((r) => (r.id === id ? { ...r, ...change(r) } : r)));
}

function add(run: Omit<Run, 'id'>): number {
  const id = nextId++;
  runs.set([{ ...run, id }, ...runs.get()]);
  return id;
}

function blank(kind: RunKind, label: string, where: string): Omit<Run, 'id'> {
  return {
    jobId: null, kind, label, where, phase: 'running', scanFound: 0, foldersChecked: 0, existing: [], keptExisting: false,
    endText: null, prepare: null, progress: null, paused: false,
    error: null, entries: null, sameName: [], renamed: [], notes: [], partial: 'idle', hidden: false,
    cancelled: false, quietSince: Date.now(), waiting: false, retry: null, resumedFiles: null,
  };
}

export function dismissRun(id: number): void {
  answerExisting(id, null);
  runs.set(runs.get().filter((r) => r.id !== id));
}

/** The run could not reach the farm: it failed to start, or ended for that reason. */
export function unreachableRun(r: Run): boolean {
  if (r.phase === 'failed') return isUnreachable(r.error);
  const reason = r.progress?.finished ? r.progress.failedReason : null;
  return r.phase === 'ended' && !r.cancelled && reason != null && isUnreachable({ code: reason, message: reason });
}

/** Keeps how to start the run again; the runs screen offers it once the farm could not be reached. */
function offerRetry(id: number, again: () => Promise<unknown>): void {
  update(id, () => ({ retry: again }));
}

/** Starts a run again in place of the one that could not reach the farm. */
export async function retryRun(id: number): Promise<void> {
  const r = runOf(id);
  if (!r?.retry) return;
  dismissRun(id);
  await r.retry();
}

/** One progress message moves the run on. */
function applyProgress(id: number, p: ProgressEvent): void {
  const now = Date.now();
  update(id, (r) => {
    const before = r.progress;
    // The engine's speed goes to zero some seconds after the last byte moved; the counts tell when that was.
    const moved = !before || p.bytesCompleted !== before.bytesCompleted || p.filesCompleted !== before.filesCompleted;
    const quietSince = moved ? now : r.quietSince;
    const paused = r.paused || transfersPaused.get() === true;
    return { progress: p, phase: p.finished ? 'ended' : 'running', quietSince, waiting: isWaiting(p, quietSince, now, paused) };
  });
}

/** A channel whose messages move the run on; it closes itself after the last one. */
function progressChannel(id: number): Channel<unknown> {
  const ch = new Channel<unknown>((raw) => {
    const p = parseProgress(raw);
    if (!p) return;
    applyProgress(id, p);
    if (p.finished) ch.close();
  });
  return ch;
}

// The entries of a running upload outlive a reload of the page in session storage.
const ENTRIES_KEY = 'pmf.uploadEntries.';

function keepEntries(jobId: string, label: string, where: string, entries: UploadEntry[]): void {
  try {
    window.sessionStorage?.setItem(ENTRIES_KEY + jobId, JSON.stringify({ label, where, entries }));
  } catch {
    // Too large for the storage: the page still holds them until it reloads.
  }
}

function keptEntries(jobId: string): { label: string; where: string; entries: UploadEntry[] } | null {
  try {
    const text = window.sessionStorage?.getItem(ENTRIES_KEY + jobId);
    const v: unknown = text ? JSON.parse(text) : null;
    if (typeof v === 'object' && v !== null && Array.isArray((v as { entries?: unknown }).entries)) {
      return v as { label: string; where: string; entries: UploadEntry[] };
    }
  } catch {
    // Unreadable: nothing kept.
  }
  return null;
}

async function listAll(prefix: string | null): Promise<SpaceEntry[]> {
  const out: SpaceEntry[] = [];
  let cursor: string | null = null;
  do {
    const page = listingOf(await invoke<SpacesListing>('spaces_list', { prefix, cursor }));
    out.push(...page.entries);
    cursor = page.next_cursor;
  } while (cursor);
  return out;
}

/** Lists cloud folders by their path in the space; an unknown space prefix is read off the top folder. */
function cloudLister(spaceRoot: string): ListFolder {
  let rootListing: Promise<SpaceEntry[]> | null = null;
  const listRoot = () => (rootListing ??= listAll(null));
  let top: Promise<string> | null = spaceRoot ? Promise.resolve(spaceRoot) : null;
  const topOf = () => (top ??= listRoot().then((all) => (all[0] ? parentKey(all[0]) : '')));
  return async (folder) => {
    if (folder === '') return listRoot();
    const root = await topOf();
    // An empty space has no folders to find files in.
    return root ? listAll(`${root}${folder}/`) : [];
  };
}

/** The check the `uploadOverwrite` preference asks for; "overwrite" needs none. */
export function existingCheckFor(pref: string | undefined, spaceRoot: string): ExistingCheck | undefined {
  return pref === 'keep' || pref === 'ask' ? { mode: pref, spaceRoot } : undefined;
}

const waitingAnswers = new Map<number, (choice: OverwriteChoice | null) => void>();

/** The user's answer to the question about files already in the cloud; null cancels the upload. */
export function answerExisting(id: number, choice: OverwriteChoice | null): void {
  const answer = waitingAnswers.get(id);
  waitingAnswers.delete(id);
  answer?.(choice);
}

// A large run tells its preparation hundreds of times a second; the run is
// drawn again at most this often, so the window keeps answering meanwhile.
const REDRAW_EVERY_MS = 250;

/**
 * Hands `apply` the newest of the values it is given, at most once every REDRAW_EVERY_MS
 * (one held back is applied when that time is up), and a `last` one at once.
 */
function paced<T>(apply: (v: T) => void, last: (v: T) => boolean): (v: T) => void {
  let appliedAt = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let held: { v: T } | null = null;
  const applyHeld = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!held) return;
    const { v } = held;
    held = null;
    appliedAt = Date.now();
    apply(v);
  };
  return (v) => {
    held = { v };
    const wait = appliedAt + REDRAW_EVERY_MS - Date.now();
    if (last(v) || wait <= 0) applyHeld();
    else timer ??= setTimeout(applyHeld, wait);
  };
}

/**
 * Walks the dropped folders, plans the files and starts one upload into `target`.
 * With `existing`, files whose keys the cloud already holds are kept there or
 * asked about first; without it they are overwritten.
 */
export async function startUpload(
  paths: string[],
  target: string,
  keepLocalPath: boolean,
  existing?: ExistingCheck,
): Promise<number | null> {
  if (paths.length === 0) return null;
  const where = target;
  const id = add({ ...blank('upload', paths.length === 1 ? baseName(paths[0]!) : t('spaces.count', { n: paths.length }), where), phase: 'scanning' });
  try {
    const kinds = await invoke<LocalPathKind[]>('local_paths_kind', { paths });
    const items: PickedItem[] = [];
    for (const k of kinds) {
      if (!k.isDir) {
        items.push({ path: k.path, isDir: false });
        continue;
      }
      const before = runs.get().find((r) => r.id === id)?.scanFound ?? 0;
      const onScan = new Channel<{ found?: unknown; tooDeep?: unknown; depthLimit?: unknown }>((m) => {
        if (typeof m?.found === 'number') update(id, () => ({ scanFound: before + (m.found as number) }));
        // Folders past the walk's depth limit are left out, and the run says so once.
        if (typeof m?.tooDeep === 'number' && m.tooDeep > 0) {
          const note = t('upload.tooDeep', { count: m.tooDeep, depth: typeof m.depthLimit === 'number' ? m.depthLimit : 64 });
          update(id, (r) => ({ notes: [...r.notes, note] }));
        }
      });
      try {
        const files = await invoke<DirFile[]>('enumerate_dir_files', { dir: k.path, onScan });
        items.push({ path: k.path, isDir: true, files });
        update(id, () => ({ scanFound: before + files.length }));
      } finally {
        onScan.close();
      }
    }
    const plan = planUpload(items, target, keepLocalPath);
    const label = planLabel(items, target) || t('spaces.root');
    if (plan.entries.length === 0) {
      update(id, () => ({ phase: 'failed', label, error: t('upload.nothing'), sameName: plan.sameName }));
      return id;
    }
    let entries = plan.entries;
    if (existing) {
      update(id, () => ({ phase: 'checking', label, sameName: plan.sameName }));
      const found = await findExisting(entries.map((e) => e.rel), target, cloudLister(existing.spaceRoot),
        (n) => update(id, () => ({ foldersChecked: n })));
      if (found.size > 0) {
        const clashing = entries.filter((e) => found.has(e.rel)).map((e) => e.rel);
        let choice: OverwriteChoice | null = 'keep';
        if (existing.mode === 'ask') {
          update(id, () => ({ phase: 'asking', existing: clashing, prepare: { done: 0, total: entries.length } }));
          choice = await new Promise<OverwriteChoice | null>((resolve) => waitingAnswers.set(id, resolve));
          if (choice === null) {
            update(id, () => ({ phase: 'ended', existing: [], endText: t('outcome.cancelled'), notes: [t('upload.exists.nothingSent')] }));
            return id;
          }
        }
        if (choice === 'keep') {
          entries = entries.filter((e) => !found.has(e.rel));
          update(id, () => ({ existing: clashing, keptExisting: true }));
          if (entries.length === 0) {
            update(id, () => ({ phase: 'ended', endText: t('upload.exists.allThere'), notes: [t('upload.exists.nothingSent')] }));
            return id;
          }
        } else {
          update(id, () => ({ existing: [] }));
        }
      }
    }
    // Files the cloud space names otherwise: the user hears it before any byte moves.
    const renamed = renamedFiles(entries.map((e) => e.rel));
    if (renamed.length > 0) {
      update(id, () => ({ phase: 'renaming', renamed, prepare: { done: 0, total: entries.length } }));
      const go = await new Promise<OverwriteChoice | null>((resolve) => waitingAnswers.set(id, resolve));
      if (go === null) {
        update(id, () => ({ phase: 'ended', endText: t('outcome.cancelled'), notes: [t('upload.exists.nothingSent')] }));
        return id;
      }
    }
    const sent = entries;
    update(id, () => ({ phase: 'preparing', label, entries: sent, sameName: plan.sameName, prepare: { done: 0, total: sent.length } }));
    const prepared = paced<{ done: number; total: number }>((prepare) => update(id, () => ({ prepare })), (p) => p.done >= p.total);
    const onPrepare = new Channel<{ done?: unknown; total?: unknown }>((m) => {
      if (typeof m?.done === 'number' && typeof m.total === 'number') prepared({ done: m.done, total: m.total });
    });
    const onProgress = progressChannel(id);
    let jobId: string;
    try {
      const answer = await invoke<{ job_id: string; renamed?: unknown }>('upload_start', { entries: sent, files: null, onProgress, onPrepare });
      jobId = answer.job_id;
      // The core's own list of the files it names otherwise, for the finished run.
      const named = readRenamed(answer.renamed);
      if (named) update(id, () => ({ renamed: named }));
    } catch (e) {
      onProgress.close();
      throw e;
    } finally {
      onPrepare.close();
    }
    keepEntries(jobId, label, where, sent);
    update(id, (r) => ({ jobId, phase: r.phase === 'ended' ? 'ended' : 'running' }));
    // The history row remembers which cloud folder the upload went to.
    invoke('transfer_set_target', { engineId: jobId, target }).catch(() => {});
  } catch (e) {
    update(id, () => ({ phase: 'failed', error: e }));
  }
  offerRetry(id, () => startUpload(paths, target, keepLocalPath, existing));
  return id;
}

/**
 * Connects to uploads that run without this page knowing them (after a reload).
 * Answers how many run, or null when the core cannot tell.
 */
export async function attachRunning(): Promise<number | null> {
  let active: { jobId: string; progress: unknown; label?: unknown; paused?: unknown }[];
  try {
    active = await invoke<{ jobId: string; progress: unknown; label?: unknown; paused?: unknown }[]>('upload_active');
  } catch {
    return null;
  }
  if (!Array.isArray(active)) return null;
  for (const a of active) {
    adoptUpload(a.jobId, typeof a.label === 'string' ? a.label : '', a.paused === true, parseProgress(a.progress));
  }
  return active.length;
}

/**
 * Shows a running upload of the core's that the page did not start (after a reload, or taken up
 * after a restart) and attaches to its progress; answers the run's id, or the one that shows it already.
 */
function adoptUpload(jobId: string, label: string, paused: boolean, progress: ProgressEvent | null, resumedFiles: number | null = null): number {
  const known = runs.get().find((r) => r.kind === 'upload' && r.jobId === jobId);
  if (known) return known.id;
  const kept = keptEntries(jobId);
  const id = add({
    ...blank('upload', kept?.label ?? (label || jobId), kept?.where ?? ''),
    jobId,
    progress,
    paused,
    resumedFiles,
    entries: kept?.entries ?? null,
  });
  const onProgress = progressChannel(id);
  invoke('upload_attach', { jobId, onProgress }).catch(() => onProgress.close());
  return id;
}

interface ResumedRun {
  jobId: string;
  label: string;
  files: number;
  paused: boolean;
}

/** The runs a resume-all command took up, as it names them. */
function resumedRuns(answer: { runs?: unknown } | null): ResumedRun[] {
  if (!Array.isArray(answer?.runs)) return [];
  return answer.runs
    .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null && typeof (r as { jobId?: unknown }).jobId === 'string')
    .map((r) => ({
      jobId: r.jobId as string,
      label: typeof r.label === 'string' ? r.label : '',
      files: typeof r.files === 'number' ? r.files : 0,
      paused: r.paused === true,
    }));
}

const RESUMED_KEY = 'pmf.resumedThisSession';

/**
 * Takes up interrupted transfers once per page session, and uploads only while no
 * upload runs: the interrupted-upload rows also describe the files of a running
 * upload, which a second driver would send twice.
 */
export async function resumeOnce(running: number | null): Promise<void> {
  try {
    if (window.sessionStorage?.getItem(RESUMED_KEY)) return;
    window.sessionStorage?.setItem(RESUMED_KEY, '1');
  } catch {
    // Without storage the page still resumes once per load.
  }
  // A download resume skips the jobs that run; only the upload resume needs the guard.
  await resumeAll(running === 0);
}

/** Takes up interrupted uploads and downloads once a session exists. */
export async function resumeAll(uploadsToo = true): Promise<void> {
  if (uploadsToo) await resumeUploads();
  await resumeDownloads();
}

/**
 * Takes up the interrupted uploads: each one is its own run again, under the id its history row
 * has, which the page attaches to as to any running upload.
 */
async function resumeUploads(): Promise<void> {
  // Each run reports under its own id, which the page follows; the command's channel repeats them.
  const onProgress = new Channel<unknown>(() => {});
  const answer = await invoke<{ runs?: unknown }>(ENGINE_COMMANDS.upload.resumeAll, { onProgress }).catch(() => null);
  onProgress.close();
  for (const r of resumedRuns(answer)) adoptUpload(r.jobId, r.label || t('spaces.root'), r.paused, null, r.files);
}

/**
 * Takes up the interrupted downloads: each job is its own run, whose messages come on the one
 * channel with their job's id.
 */
async function resumeDownloads(): Promise<void> {
  const byJob = new Map<string, number>();
  const early = new Map<string, ProgressEvent>();
  const onProgress = new Channel<unknown>((raw) => {
    const p = parseProgress(raw);
    const jobId = (raw as { jobId?: unknown } | null)?.jobId;
    if (!p || typeof jobId !== 'string') return;
    const id = byJob.get(jobId);
    if (id == null) early.set(jobId, p);
    else applyProgress(id, p);
  });
  const answer = await invoke<{ runs?: unknown }>(ENGINE_COMMANDS.download.resumeAll, { onProgress }).catch(() => null);
  const taken = resumedRuns(answer);
  if (taken.length === 0) {
    onProgress.close();
    return;
  }
  for (const r of taken) {
    const id = add({ ...blank('download', r.label || t('download.resumed', { count: 1 }), ''), jobId: r.jobId, paused: r.paused });
    byJob.set(r.jobId, id);
    const p = early.get(r.jobId);
    if (p) applyProgress(id, p);
  }
}

/**
 * Takes up the interrupted transfers of one kind now, as the once-per-session resume does:
 * the history's interrupted rows offer it, since that resume may have run before them (or
 * held back while an upload ran). The core leaves alone the files a running upload drives.
 */
export function resumeInterrupted(kind: RunKind): Promise<void> {
  return kind === 'upload' ? resumeUploads() : resumeDownloads();
}

function runOf(id: number): Run | undefined {
  return runs.get().find((r) => r.id === id);
}

export async function setPaused(id: number, paused: boolean): Promise<void> {
  const r = runOf(id);
  if (!r?.jobId) return;
  await invoke(ENGINE_COMMANDS[r.kind][paused ? 'pause' : 'resume'], { id: r.jobId });
  // A resumed run starts its wait afresh: the time it was held is no stall.
  update(id, () => ({ paused, waiting: false, quietSince: Date.now() }));
}

export async function cancelRun(id: number): Promise<void> {
  const r = runOf(id);
  if (!r?.jobId) return;
  // Marked first: the run's last progress message may come before the command's answer.
  update(id, () => ({ cancelled: true }));
  try {
    await invoke(ENGINE_COMMANDS[r.kind].cancel, { jobId: r.jobId });
  } catch (e) {
    update(id, () => ({ cancelled: false }));
    throw e;
  }
}

/** The global pause of every transfer (the tray's, or the transfers screen's); null while unknown. */
export const transfersPaused = createStore<boolean | null>(null);

/** Reads the global pause once. */
export function readGlobalPause(): void {
  invoke<unknown>('upload_paused').then((v) => transfersPaused.set(v === true), () => {});
}

/** The pause the tray toggled, as its event tells it. */
export function noteGlobalPause(payload: unknown): void {
  transfersPaused.set(payload === true);
}

/** Reads the global pause once and follows its changes; answers the function that stops following. */
export function followGlobalPause(): () => void {
  readGlobalPause();
  return listen<unknown>('lifecycle-paused', noteGlobalPause);
}

export async function setGlobalPause(paused: boolean): Promise<void> {
  await invoke(paused ? 'upload_pause_all' : 'upload_resume_paused');
  transfersPaused.set(paused);
}

// Every run starts its wait afresh when the global pause ends.
transfersPaused.subscribe(() => {
  if (transfersPaused.get() === true) return;
  const now = Date.now();
  runs.set(runs.get().map((r) => (r.phase === 'running' ? { ...r, waiting: false, quietSince: now } : r)));
});

/** Asks the farm to complete the upload without the files it reported missing. */
export async function acceptPartial(id: number): Promise<void> {
  const r = runOf(id);
  if (!r?.jobId || !r.entries || !r.progress) return;
  const accepted = r.progress.omittedKeys.map((o) => ({ key: o.key, reason: o.reason ?? 'unsent', tier: null }));
  update(id, () => ({ partial: 'sending' }));
  try {
    const v = await invoke<PartialVerdict>('submit_partial', { jobId: r.jobId, entries: r.entries, accepted });
    update(id, () => ({
      partial: {
        synced: v?.synced === true,
        decision: typeof v?.decision === 'string' ? v.decision : '',
        criticalMissing: Array.isArray(v?.criticalMissing) ? v.criticalMissing.filter((k) => typeof k === 'string') : [],
      },
    }));
  } catch (e) {
    update(id, () => ({ partial: 'idle' }));
    throw e;
  }
}

export interface KeysSummary {
  jobId: string | null;
  totalFiles: number;
  totalBytes: number;
  alreadyHere: number;
  paths: string[];
  missing: string[];
  /** Found, but their cloud names cannot be file names here: left out. */
  unsafeNames?: string[];
  truncated: boolean;
}

/** "n files could not be saved under their cloud names", in its one and many forms. */
export function unsafeNamesText(n: number): string {
  return n === 1 ? t('download.unsafeNames.one') : t('download.unsafeNames.many', { n });
}

/** Downloads chosen files and folders of one cloud folder into a local folder. */
export async function downloadKeys(base: string, keys: string[], destFolder: string, label: string): Promise<number> {
  const id = add({ ...blank('download', label, destFolder), phase: 'preparing' });
  const onProgress = progressChannel(id);
  try {
    const s = await invoke<KeysSummary>('spaces_download_keys', { base, keys, destFolder, onProgress });
    const notes: string[] = [];
    if (s.alreadyHere > 0) notes.push(t('download.already', { n: s.alreadyHere }));
    if (s.missing?.length) notes.push(t('download.missing', { keys: s.missing.map(baseName).join(', ') }));
    const unsafe = s.unsafeNames?.length ?? 0;
    if (unsafe > 0) notes.push(unsafeNamesText(unsafe));
    if (s.truncated) notes.push(t('download.truncated'));
    if (s.jobId == null) {
      onProgress.close();
      update(id, () => ({ phase: 'ended', notes: unsafe > 0 ? notes : [t('download.nothing'), ...notes] }));
    } else {
      update(id, (r) => ({ jobId: s.jobId, notes, phase: r.phase === 'ended' ? 'ended' : 'running' }));
    }
  } catch (e) {
    onProgress.close();
    update(id, () => ({ phase: 'failed', error: e }));
  }
  offerRetry(id, () => downloadKeys(base, keys, destFolder, label));
  return id;
}

/**
 * Downloads chosen output files of one farm job into the job's own folder.
 * The run shows in the runs store (pause, resume, cancel by its job id);
 * the summary comes back for the job's page. Failures are the caller's.
 */
export async function downloadJobOutput(
  backendJobId: number,
  sceneName: string | null,
  keys: string[],
  label: string,
): Promise<KeysSummary> {
  const id = add({ ...blank('download', label, ''), phase: 'preparing' });
  const onProgress = progressChannel(id);
  try {
    const s = await invoke<KeysSummary>('download_keys', { backendJobId, sceneName, keys, onProgress });
    const where = s.paths[0] ?? '';
    if (s.jobId == null) {
      onProgress.close();
      runs.set(runs.get().filter((r) => r.id !== id));
    } else {
      update(id, (r) => ({ jobId: s.jobId, where, phase: r.phase === 'ended' ? 'ended' : 'running' }));
    }
    return s;
  } catch (e) {
    onProgress.close();
    update(id, () => ({ phase: 'failed', error: e }));
    throw e;
  }
}

/** Downloads a whole cloud folder; the same folder into the same place resumes its earlier run. */
export async function downloadFolder(prefix: string, destFolder: string, label: string): Promise<number> {
  const id = add({ ...blank('download', label, destFolder), phase: 'preparing' });
  const onProgress = progressChannel(id);
  try {
    const transferId = await invoke<string>('download_transfer_id', { prefix, destFolder }).catch(() => null);
    const s = await invoke<{ job_id: string }>('download_start', { prefix, destFolder, onProgress, transferId });
    update(id, (r) => ({ jobId: s.job_id, phase: r.phase === 'ended' ? 'ended' : 'running' }));
  } catch (e) {
    onProgress.close();
    update(id, () => ({ phase: 'failed', error: e }));
  }
  offerRetry(id, () => downloadFolder(prefix, destFolder, label));
  return id;
}

/** Local paths dropped while another screen showed; the cloud-space screen takes them. */
export const pendingDrop = createStore<string[] | null>(null);
