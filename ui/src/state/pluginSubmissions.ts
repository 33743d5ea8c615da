// Plug-in submissions of this session as the Jobs screen shows them: listed
// once, then kept up to date from "plugin-submission" events. Events may
// arrive out of order, so a record only replaces one with a lower seq.
import {
  PLUGIN_RESULT_CANCELLED,
  PLUGIN_RESULT_FAILED,
  SUBMISSION_PANEL_WAITS,
  SUBMISSION_STATES,
  type Code,
  type SubmissionState,
} from '../generated/catalogue';
import { invoke, listen } from '../ipc';
import { knownCode } from '../ipc/protocol';
import { isRecord } from '../json';
import { session } from './session';
import { createStore } from './store';

export type { SubmissionState };

export interface Submission {
  submissionId: string;
  sceneName: string;
  dcc: string;
  state: SubmissionState;
  percent: number;
  filesCompleted: number;
  totalFiles: number;
  bytesCompleted: number;
  totalBytes: number;
  bytesPerSec: number;
  jobId: number | null;
  error: string | null;
  errorCode?: Code;
  /** The placeholder values of the code's text. */
  errorParams?: Record<string, unknown>;
  note: string | null;
  seq: number;
  history: string[];
  resumed: boolean;
}

export const submissions = createStore<Submission[]>([]);

const KNOWN_STATES: ReadonlySet<string> = new Set(SUBMISSION_STATES);

/**
 * A record from the core; none without its id and seq, or in a state the catalogue does not
 * name (the core and the page are built from one list: no record of theirs). A code the
 * catalogue does not know is left off: the record's own text is then its words.
 */
export function readSubmission(v: unknown): Submission | null {
  if (!isRecord(v) || typeof v.submissionId !== 'string' || typeof v.seq !== 'number') return null;
  if (typeof v.state !== 'string' || !KNOWN_STATES.has(v.state)) {
    console.warn(`plug-in submission ${v.submissionId}: a state the page does not know: ${String(v.state)}`);
    return null;
  }
  const { errorCode, ...s } = v as unknown as Submission & { errorCode?: unknown };
  const code = typeof errorCode === 'string' ? knownCode(errorCode) : undefined;
  return code ? { ...s, errorCode: code } : s;
}

/** The list with `next` in place of the record of its id, unless that one is newer. */
export function upsertSubmission(list: readonly Submission[], next: Submission): Submission[] {
  const at = list.findIndex((s) => s.submissionId === next.submissionId);
  if (at < 0) return [...list, next];
  if (list[at]!.seq >= next.seq) return list as Submission[];
  const copy = [...list];
  copy[at] = next;
  return copy;
}

// The events heard while a listing is on its way: they may be newer than it.
let heardDuringLoad: Submission[] | null = null;

export async function loadSubmissions(): Promise<void> {
  const heard: Submission[] = [];
  heardDuringLoad = heard;
  let listed: Submission[] = [];
  try {
    const got = await invoke<unknown>('plugin_submissions');
    listed = Array.isArray(got) ? got.map(readSubmission).filter((s) => s !== null) : [];
  } catch {
    listed = [];
  }
  if (heardDuringLoad === heard) heardDuringLoad = null;
  submissions.set(heard.reduce(upsertSubmission, listed));
}

/** A submission's event: into the list, and kept for a listing that is on its way. */
export function heardSubmission(next: Submission): void {
  submissions.set(upsertSubmission(submissions.get(), next));
  heardDuringLoad?.push(next);
}

/** Display names of the programs behind the extensions a label may be. */
const PROGRAMS: Record<string, string> = {
  max: '3ds Max',
  ma: 'Maya',
  mb: 'Maya',
  blend: 'Blender',
  c4d: 'Cinema 4D',
  hip: 'Houdini',
  hiplc: 'Houdini',
  hipnc: 'Houdini',
  // The capabilities and the queue name programs by their kind tokens, a
  // plug-in by its client id.
  maya: 'Maya',
  '3dsmax': '3ds Max',
  max3ds: '3ds Max',
  blender: 'Blender',
  cinema4d: 'Cinema 4D',
  houdini: 'Houdini',
};
export function programLabel(dcc: string): string {
  return PROGRAMS[dcc.toLowerCase()] ?? dcc;
}
/** A job's program and version as one line; the farm may name the program by its token. */
export function softwareText(program: string | null | undefined, version: string | null | undefined): string | null {
  return [program ? programLabel(program) : null, version].filter(Boolean).join(' · ') || null;
}

let started = false;
/** Lists once and follows the events; lists again when the account changes. */
export function startSubmissions(): void {
  if (started) return;
  started = true;
  void loadSubmissions();
  listen<unknown>('plugin-submission', (payload) => {
    const s = readSubmission(payload);
    if (s) heardSubmission(s);
  });
  let user = session.get().user?.user.id ?? null;
  session.subscribe(() => {
    const now = session.get().user?.user.id ?? null;
    if (now !== user) {
      user = now;
      void loadSubmissions();
    }
  });
}

/**
 * Submissions shown in the panel, the shown one first: one that waits for
 * the user's answer, or one whose details a Review asked for. A ready event
 * queues behind the panel in use, so an answer in progress is never swapped
 * out; a row's button brings its submission to the front.
 */
export const panelQueue = createStore<readonly string[]>([]);
/** Counts the row openings: a Review press loads the panel afresh, even for the one shown. */
export const panelOpenings = createStore(0);
/** The submissions whose plug-in waits for the user's answer now. */
export const waitingSubmissions = createStore<ReadonlySet<string>>(new Set());

/** The user's answer to a waiting submission, and the plug-in's result once it wrote one. */
export interface PanelAnswer {
  action: 'confirm' | 'cancel';
  result?: unknown;
}
export const panelAnswers = createStore<ReadonlyMap<string, PanelAnswer>>(new Map());

// Closed by the user: a later ready event does not bring the panel back;
// only the row's Review does.
const dismissed = new Set<string>();
// The result polls running, stopped by a reset.
let polls = new AbortController();

export function openPanel(submissionId: string): void {
  dismissed.delete(submissionId);
  panelQueue.set([submissionId, ...panelQueue.get().filter((id) => id !== submissionId)]);
  panelOpenings.set(panelOpenings.get() + 1);
}

export function queuePanel(submissionId: string): void {
  if (dismissed.has(submissionId)) return;
  if (!panelQueue.get().includes(submissionId)) panelQueue.set([...panelQueue.get(), submissionId]);
}

/** Closes the panel of a submission; the user's Close keeps it closed. */
export function closePanel(submissionId: string, byUser = true): void {
  if (byUser) dismissed.add(submissionId);
  panelQueue.set(panelQueue.get().filter((id) => id !== submissionId));
}

function setWaiting(submissionId: string, waits: boolean): void {
  const now = waitingSubmissions.get();
  if (now.has(submissionId) === waits) return;
  const next = new Set(now);
  if (waits) next.add(submissionId);
  else next.delete(submissionId);
  waitingSubmissions.set(next);
}

// Past these the application has the submission's outcome, or still works
// on it: the plug-in does not wait for the user.
const PANEL_WAITS: readonly SubmissionState[] = SUBMISSION_PANEL_WAITS;

/**
 * Whether a submission waits for the user: it has no outcome of its own yet
 * ("packaged", or not listed), its plug-in left what the panel shows (the
 * analysis or the scene information), and neither the user nor the plug-in
 * has answered.
 */
export function submissionWaits(
  s: Pick<Submission, 'state'> | undefined,
  data: Pick<PanelData, 'findings' | 'scene_info'>,
  result: unknown,
  answered: boolean,
): boolean {
  if (answered || (result !== null && result !== undefined)) return false;
  if (s && !PANEL_WAITS.includes(s.state)) return false;
  return data.findings != null || data.scene_info != null;
}

/**
 * Reads what the plug-in left for the panel and whether the submission waits
 * for the user now; remembers the answer for the row. A failed read throws.
 */
export async function judgeWaiting(submissionId: string): Promise<{ data: PanelData; waits: boolean }> {
  const [data, result] = await Promise.all([loadPanel(submissionId), readPanelResult(submissionId)]);
  const s = submissions.get().find((x) => x.submissionId === submissionId);
  const waits = submissionWaits(s, data, result, panelAnswers.get().has(submissionId));
  setWaiting(submissionId, waits);
  return { data, waits };
}

/** "plugin-submit-ready" {"submissionId"} from the bridge: the panel opens, on any screen, only for a submission that waits. */
export function listenSubmitReady(): () => void {
  return listen<unknown>('plugin-submit-ready', (payload) => {
    const id = (payload as { submissionId?: unknown } | null)?.submissionId;
    if (typeof id !== 'string' || id === '') return;
    judgeWaiting(id).then(
      ({ waits }) => {
        if (waits) queuePanel(id);
      },
      () => {},
    );
  });
}

function setAnswer(submissionId: string, answer: PanelAnswer): void {
  const next = new Map(panelAnswers.get());
  next.set(submissionId, answer);
  panelAnswers.set(next);
}

/**
 * The user's answer: handed to the plug-in, the panel closed, the row shows
 * the outcome (cancelled at once; waiting for the plug-in until it writes
 * its result, then the result).
 */
export async function answerSubmission(
  submissionId: string,
  action: 'confirm' | 'cancel',
  payload: unknown,
  everyMs = 1000,
  limitMs = RESULT_WAIT_MS,
): Promise<void> {
  await answerPanel(submissionId, action, payload);
  setAnswer(submissionId, { action });
  setWaiting(submissionId, false);
  closePanel(submissionId, false);
  // The plug-in may never answer: the poll ends with a reset or after the limit.
  const all = polls.signal;
  const mine = new AbortController();
  const stop = () => mine.abort();
  all.addEventListener('abort', stop);
  const timer = setTimeout(stop, limitMs);
  void waitPanelResult(submissionId, everyMs, undefined, mine.signal)
    .then(
      (result) => {
        if (result !== undefined && !all.aborted) setAnswer(submissionId, { action, result });
      },
      () => {},
    )
    .finally(() => {
      clearTimeout(timer);
      all.removeEventListener('abort', stop);
    });
}

/** How long the row waits for the plug-in's result after an answer. */
export const RESULT_WAIT_MS = 15 * 60 * 1000;

/** For tests: forget the started flag, the list and the panels. */
export function resetSubmissionsForTests(): void {
  started = false;
  submissions.set([]);
  panelQueue.set([]);
  panelOpenings.set(0);
  waitingSubmissions.set(new Set());
  panelAnswers.set(new Map());
  dismissed.clear();
  polls.abort();
  polls = new AbortController();
}

/** What a plug-in's result says happened, as far as the page can read it. */
export type ResultOutcome =
  | { kind: 'submitted'; jobId: number }
  | { kind: 'cancelled' }
  | { kind: 'failed'; message: string | null }
  | { kind: 'answered' };

export function readResult(result: unknown): ResultOutcome {
  const r = typeof result === 'object' && result !== null && !Array.isArray(result) ? (result as Record<string, unknown>) : {};
  const word = ['status', 'state', 'result', 'action']
    .map((k) => r[k])
    .find((v): v is string => typeof v === 'string')
    ?.toLowerCase() ?? '';
  const message = ['message', 'error', 'msg', 'detail'].map((k) => r[k]).find((v): v is string => typeof v === 'string') ?? null;
  if ((PLUGIN_RESULT_CANCELLED as readonly string[]).includes(word)) return { kind: 'cancelled' };
  if ((PLUGIN_RESULT_FAILED as readonly string[]).includes(word)) return { kind: 'failed', message };
  for (const k of ['job_id', 'jobId', 'backend_job_id', 'job']) {
    const v = r[k];
    const id = typeof v === 'number' ? v : typeof v === 'string' && /^\d+$/.test(v) ? Number(v) : NaN;
    if (Number.isInteger(id) && id > 0) return { kind: 'submitted', jobId: id };
  }
  return { kind: 'answered' };
}

export interface PanelData {
  findings: unknown;
  scene_info: unknown;
  capabilities: Record<string, unknown> | null;
}

export function loadPanel(submissionId: string): Promise<PanelData> {
  return invoke<PanelData>('plugin_submit_load', { submissionId });
}

export function answerPanel(submissionId: string, action: 'confirm' | 'cancel', payload: unknown): Promise<void> {
  return invoke('plugin_submit_action', { submissionId, action, payload });
}

/** The plug-in's result now, or null while it has written none. */
export function readPanelResult(submissionId: string): Promise<unknown> {
  return invoke<unknown>('plugin_submit_result', { submissionId });
}

/**
 * Polls until the plug-in has answered (non-null), every `everyMs`. A closed
 * panel aborts `signal`: the plug-in may never answer, and the poll must not
 * outlive the panel; it then resolves undefined.
 */
export async function waitPanelResult(
  submissionId: string,
  everyMs = 1000,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
  signal?: AbortSignal,
): Promise<unknown> {
  while (!signal?.aborted) {
    const got = await invoke<unknown>('plugin_submit_result', { submissionId });
    if (got !== null && got !== undefined) return got;
    await sleep(everyMs);
  }
  return undefined;
}
