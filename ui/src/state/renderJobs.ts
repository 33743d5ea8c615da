// Render jobs as the Jobs screen shows them: the user's farm jobs with their
// QC summaries, the local queue of render requests, the credits, and the
// reads of one job. The farm's shapes are the farm's: nothing here trusts a
// member to be there or to have its type.
import { errorText, retryAfter } from '../frame/errorText';
import { invoke } from '../ipc';
import { isCmdError } from '../ipc/protocol';
import { t } from '../i18n';
import { readJobState, type JobState } from './jobWords';
import { liveJobs, type LiveJob } from './liveJobs';
import { submissions } from './pluginSubmissions';
import { session } from './session';
import { createStore, useStore } from './store';

/** One farm job as `render_job_meta` answers it. */
export interface FarmJob {
  job_id: number;
  scene_name: string | null;
  job_priority: number | null;
  gcpu_type: string | null;
  cost: number | null;
  created_at: string | null;
  job_status: string | null;
  /** The status's state, as the native side parsed it (null with no status). */
  job_state: string | null;
  start_frame: string | null;
  end_frame: string | null;
  /** Absent: the farm sent no summary; null: "no report yet". */
  qc?: unknown;
  render_software_display?: string;
  engine_version_display?: string;
  do_spaces_preview_url?: string;
  scene_source?: string;
  camera_v2?: unknown;
  render_progress?: number;
  before_restart_credits_v2?: number;
  credits_used?: number;
  completed_at?: string;
  started_at?: string;
  tasks_total?: number;
  tasks_done?: number;
  tasks_failed?: number;
}

/** One row of the local queue (`render_jobs`). */
export interface QueueRow {
  job_id: string;
  dcc: string;
  /** The file name of its scene; null when its request cannot be read. */
  scene_name: string | null;
  state: string;
  backend_job_id: number | null;
  /** The code of its last failure, worded from the catalogue; null: none to show. */
  last_error_code: string | null;
}

/** A number the farm sent as a number or as its text, or null. */
export function numberOf(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v !== 'string' || v.trim() === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

/** The latest farm time a job read carries (Unix seconds), or null. */
export function readTime(job: Record<string, unknown>): number | null {
  let latest: number | null = null;
  for (const k of ['completed_at', 'updated_at', 'started_at', 'created_at']) {
    const v = job[k];
    const ms = typeof v === 'string' ? Date.parse(v) : NaN;
    if (!Number.isNaN(ms) && (latest === null || ms / 1000 > latest)) latest = ms / 1000;
  }
  return latest;
}

/**
 * A job page's status and progress: the newest of the live picture and the
 * last read. The read wins only when its own farm time is later than the
 * live event's; without a live event the read is all there is.
 */
export function newestStatus(
  read: Record<string, unknown>,
  live: LiveJob | undefined,
): JobNow {
  const status = typeof read.job_status === 'string' ? read.job_status : null;
  const fromRead = {
    status,
    state: status === null ? null : readJobState(read.job_state),
    percent: numberOf(read.render_progress),
  };
  if (!live) return fromRead;
  const at = readTime(read);
  if (live.ts > 0 && at !== null && at > live.ts) return fromRead;
  return { status: live.status, state: live.state, percent: live.percent };
}

/** A job's status, its state (null: no status yet) and progress as every list shows them. */
export interface JobNow {
  status: string | null;
  state: JobState | null;
  percent: number | null;
}

/** The newest the page knows of a job, from the farm list's read and the live picture; null when neither has it. */
export function jobNow(read: FarmJob | undefined, live: LiveJob | undefined): JobNow | null {
  if (!read && !live) return null;
  return newestStatus({ ...read }, live);
}

/** A farm job with the status and progress to show. */
export interface ShownJob extends FarmJob {
  shownStatus: string | null;
  shownState: JobState | null;
  shownProgress: number | null;
}

/** Newest first: by created_at, then job_id (the command's order is undefined). */
export function sortFarmJobs(jobs: readonly FarmJob[]): FarmJob[] {
  const created = (j: FarmJob) => (typeof j.created_at === 'string' ? j.created_at : '');
  return [...jobs].sort((a, b) => {
    const ca = created(a);
    const cb = created(b);
    if (ca !== cb) return ca < cb ? 1 : -1;
    return b.job_id - a.job_id;
  });
}

/** Sorted, each with the newest status and progress of the list's read and the live picture. */
export function shownJobs(jobs: readonly FarmJob[], live: ReadonlyMap<number, LiveJob>): ShownJob[] {
  return sortFarmJobs(jobs).map((j) => {
    const now = jobNow(j, live.get(j.job_id))!;
    return { ...j, shownStatus: now.status, shownState: now.state, shownProgress: now.percent };
  });
}

/** A job's one name on every list: its scene and number where a list knows the scene, else its number. */
export function jobName(id: number, scene?: string | null): string {
  return scene ? t('jobs.nameScene', { id, scene }) : t('jobs.name', { id });
}

/** What the Jobs screen's lists say of one job: its name and the newest state the page knows. */
export interface JobView {
  name: string;
  now: JobNow | null;
}

/**
 * The lists' job by id, from the farm list, the live picture and the plug-in
 * submissions; `scene` names it where none of them knows its scene.
 */
export function useJobView(): (id: number, scene?: string | null) => JobView {
  const farm = useStore(farmJobs);
  const live = useStore(liveJobs);
  const subs = useStore(submissions);
  return (id, fallback) => {
    const read = farm.state === 'ready' ? farm.value.find((j) => j.job_id === id) : undefined;
    const scene = read?.scene_name || subs.find((s) => s.jobId === id)?.sceneName || fallback;
    return { name: jobName(id, scene), now: jobNow(read, live.get(id)) };
  };
}

export type QcBadge = { kind: 'none' } | { kind: 'pending' } | { kind: 'passed' | 'failed' | 'other'; status: string };

/** No `qc` member: no badge; null: "no report yet"; else the summary's status. */
export function qcBadge(job: FarmJob): QcBadge {
  if (!Object.hasOwn(job, 'qc')) return { kind: 'none' };
  const qc = job.qc;
  if (qc === null) return { kind: 'pending' };
  const status = typeof qc === 'object' && qc !== null && typeof (qc as { status?: unknown }).status === 'string'
    ? (qc as { status: string }).status
    : '';
  if (status === 'passed') return { kind: 'passed', status };
  if (status === 'failed') return { kind: 'failed', status };
  return { kind: 'other', status };
}

/** The cost to show: the job's cost, else the credits it used. */
export function jobCost(job: FarmJob): number | null {
  if (typeof job.cost === 'number') return job.cost;
  return typeof job.credits_used === 'number' ? job.credits_used : null;
}

/** The note of a queue row: its last failure in words, or, while pending, that it waits. */
export function queueNote(row: QueueRow): { kind: 'error' | 'waiting' | 'none'; text: string } {
  const code = row.last_error_code;
  if (typeof code === 'string' && code !== '') return { kind: 'error', text: errorText({ code, message: '' }) };
  if (row.state === 'pending') return { kind: 'waiting', text: '' };
  return { kind: 'none', text: '' };
}

export type Loaded<T> =
  | { state: 'loading' }
  | { state: 'ready'; value: T }
  | { state: 'failed'; error: unknown };

export const farmJobs = createStore<Loaded<FarmJob[]>>({ state: 'loading' });
export const queue = createStore<Loaded<QueueRow[]>>({ state: 'loading' });

function asArray<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

/** The farm list; a failure stays a failure (never an empty list). */
export async function loadFarmJobs(): Promise<void> {
  if (farmJobs.get().state !== 'ready') farmJobs.set({ state: 'loading' });
  try {
    const list = asArray<FarmJob>(await invoke<unknown>('render_job_meta'));
    farmJobs.set({ state: 'ready', value: list.filter((j) => typeof j?.job_id === 'number') });
  } catch (error) {
    farmJobs.set({ state: 'failed', error });
  }
}

// The news each read was asked for: a job id with the mark of the news
// (a live event's seq, a submission's), so the same news asks only once.
const askedFor = new Set<string>();

/**
 * Reads the farm list again when this account's news names a job the list
 * does not hold: a job just created, a live event of a job not listed yet.
 * Each piece of news (job id and mark) asks once.
 */
export function refreshForNews(news: Iterable<{ jobId: number; mark: string }>): void {
  const list = farmJobs.get();
  if (list.state !== 'ready') return;
  const held = new Set(list.value.map((j) => j.job_id));
  let ask = false;
  for (const { jobId, mark } of news) {
    const key = `${jobId}:${mark}`;
    if (held.has(jobId) || askedFor.has(key)) continue;
    askedFor.add(key);
    ask = true;
  }
  if (ask) void loadFarmJobs();
}

/** For tests and a new account: the news asked for is forgotten. */
export function resetFarmNews(): void {
  askedFor.clear();
}

export async function loadQueue(): Promise<void> {
  try {
    queue.set({ state: 'ready', value: asArray<QueueRow>(await invoke<unknown>('render_jobs')) });
  } catch (error) {
    queue.set({ state: 'failed', error });
  }
}

/** Sends the pending rows again; answers how many were sent, then reloads both lists. */
export async function resumeAll(): Promise<number> {
  const n = await invoke<unknown>('render_resume_all');
  await Promise.all([loadQueue(), loadFarmJobs()]);
  return typeof n === 'number' ? n : 0;
}

// A throttled credits read is not asked again before the farm's wait ends.
let creditsNotBefore = 0;
let creditsTimer: ReturnType<typeof setTimeout> | undefined;

/** Reads the credits into the session (the navigation shows them). */
export async function refreshCredits(now: () => number = Date.now): Promise<void> {
  if (now() < creditsNotBefore) return;
  try {
    const credits = await invoke<unknown>('credits_check');
    if (typeof credits === 'number' && Number.isFinite(credits)) session.set({ ...session.get(), credits });
  } catch (error) {
    const wait = isCmdError(error) && error.code === 'auth.throttled' ? retryAfter(error) : undefined;
    if (wait === undefined) return;
    creditsNotBefore = now() + wait * 1000;
    clearTimeout(creditsTimer);
    creditsTimer = setTimeout(() => void refreshCredits(now), wait * 1000);
  }
}

/** Forgets a throttle (tests, sign-in of another account). */
export function resetCreditsWait(): void {
  creditsNotBefore = 0;
  clearTimeout(creditsTimer);
}

// --- one job ---

export const DETAIL_TABS = ['log', 'failure', 'analysis', 'qc', 'board'] as const;
export type DetailTab = (typeof DETAIL_TABS)[number];

export const TAB_COMMAND: Record<DetailTab, string> = {
  log: 'job_plaintext_log',
  failure: 'job_failure_reason',
  analysis: 'job_analysis_result',
  qc: 'job_qc_report',
  board: 'job_board',
};

export type TabOutcome = { kind: 'data'; value: unknown } | { kind: 'none' } | { kind: 'error'; error: unknown };

/** The analysis read shows "no analysis" for these two codes; every other failure is an error. */
export function tabOutcome(tab: DetailTab, result: { ok: true; value: unknown } | { ok: false; error: unknown }): TabOutcome {
  if (result.ok) return { kind: 'data', value: result.value };
  const code = isCmdError(result.error) ? result.error.code : '';
  if (tab === 'analysis' && (code === 'analysis.none' || code === 'job.not-found')) return { kind: 'none' };
  return { kind: 'error', error: result.error };
}

export async function readTab(tab: DetailTab, id: number): Promise<TabOutcome> {
  try {
    return tabOutcome(tab, { ok: true, value: await invoke<unknown>(TAB_COMMAND[tab], { id }) });
  } catch (error) {
    return tabOutcome(tab, { ok: false, error });
  }
}

// --- the board, as the farm's fixtures shape it ---

export interface BoardItem {
  id: string | null;
  author: string | null;
  text: string;
  at: string | null;
  flagged: string | null;
}
export interface BoardThread {
  id: string | null;
  question: string;
  answers: { key: string; label: string }[];
  answered: string | null;
}
export interface Board {
  items: BoardItem[];
  threads: BoardThread[];
  chips: { value: string; label: string }[];
  flagKinds: { value: string; label: string }[];
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : null);
const rec = (v: unknown): Record<string, unknown> => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const pairs = (v: unknown, k: string, l: string) =>
  asArray<unknown>(v)
    .map((e) => ({ a: text(rec(e)[k]), b: text(rec(e)[l]) }))
    .filter((p): p is { a: string; b: string | null } => p.a !== null)
    .map((p) => [p.a, p.b ?? p.a] as const);

/** Reads what it knows of a board answer; unknown members are ignored. */
export function readBoard(value: unknown): Board {
  const b = rec(value);
  return {
    items: asArray<unknown>(b.items).map((e) => {
      const r = rec(e);
      return {
        id: text(r.id),
        author: text(r.author),
        text: text(r.text) ?? text(r.chip_value) ?? '',
        at: text(r.at),
        flagged: text(r.flagged),
      };
    }),
    threads: asArray<unknown>(b.threads).map((e) => {
      const r = rec(e);
      return {
        id: text(r.id),
        question: text(r.question) ?? text(r.text) ?? '',
        answers: pairs(r.answers, 'key', 'label').map(([key, label]) => ({ key, label })),
        answered: text(r.answered),
      };
    }),
    chips: pairs(b.chips, 'value', 'label').map(([value, label]) => ({ value, label })),
    flagKinds: pairs(b.flag_kinds, 'value', 'label').map(([value, label]) => ({ value, label })),
  };
}

/** Board posts go once: never again after a failure. */
export function postToBoard(
  id: number,
  post: { say: { text: string } | { chip_value: string } } | { answer: { thread_id: string; answer_key: string } } | { flag: { ref: string; kind: string } },
): Promise<unknown> {
  if ('say' in post) return invoke('job_board_say', { id, body: post.say });
  if ('answer' in post) return invoke('job_board_answer', { id, body: post.answer });
  return invoke('job_board_flag', { id, body: post.flag });
}

// --- the assistant's dialogues ---

export interface DialoguePage {
  rows: Record<string, unknown>[];
  page: number;
  lastPage: number;
}

export function readDialogues(value: unknown): DialoguePage {
  const v = rec(value);
  const page = typeof v.current_page === 'number' ? v.current_page : 1;
  const last = typeof v.last_page === 'number' ? v.last_page : page;
  const rows = Array.isArray(value) ? value : v.data;
  return { rows: asArray<unknown>(rows).map(rec), page, lastPage: Math.max(page, last) };
}

export async function loadDialogues(state: string | null, page: number): Promise<DialoguePage> {
  return readDialogues(await invoke<unknown>('chat_dialogues', state ? { page, state } : { page }));
}
