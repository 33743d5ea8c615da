// Plug-in submissions of this session as the Jobs screen shows them: listed
// once, then kept up to date from "plugin-submission" events. Events may
// arrive out of order, so a record only replaces one with a lower seq.
import { invoke, listen } from '../ipc';
import { session } from './session';
import { createStore } from './store';

export type SubmissionState =
  | 'received'
  | 'uploading'
  | 'creating'
  | 'packaged'
  | 'submitted'
  | 'failed'
  | 'retrying';

export interface Submission {
  submissionId: string;
  sceneName: string;
  dcc: string;
  state: SubmissionState | string;
  percent: number;
  filesCompleted: number;
  totalFiles: number;
  bytesCompleted: number;
  totalBytes: number;
  bytesPerSec: number;
  jobId: number | null;
  error: string | null;
  errorCode?: string;
  /** The placeholder values of the code's text. */
  errorParams?: Record<string, unknown>;
  note: string | null;
  seq: number;
  history: string[];
  resumed: boolean;
}

export const submissions = createStore<Submission[]>([]);

function isSubmission(v: unknown): v is Submission {
  const s = v as Submission;
  return typeof v === 'object' && v !== null && typeof s.submissionId === 'string' && typeof s.seq === 'number';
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

export async function loadSubmissions(): Promise<void> {
  try {
    const got = await invoke<unknown>('plugin_submissions');
    submissions.set(Array.isArray(got) ? got.filter(isSubmission) : []);
  } catch {
    submissions.set([]);
  }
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
  // The capabilities name programs by their kind tokens.
  blender: 'Blender',
  cinema4d: 'Cinema 4D',
};
export function programLabel(dcc: string): string {
  return PROGRAMS[dcc.toLowerCase()] ?? dcc;
}

let started = false;
/** Lists once and follows the events; lists again when the account changes. */
export function startSubmissions(): void {
  if (started) return;
  started = true;
  void loadSubmissions();
  listen<unknown>('plugin-submission', (payload) => {
    if (isSubmission(payload)) submissions.set(upsertSubmission(submissions.get(), payload));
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
 * Submissions waiting for the confirmation panel, the shown one first. A
 * ready event queues behind the panel in use, so an answer in progress is
 * never swapped out; a row's button brings its submission to the front.
 */
export const panelQueue = createStore<readonly string[]>([]);
/** Counts the row openings: a Review press loads the panel afresh, even for the one shown. */
export const panelOpenings = createStore(0);

export function openPanel(submissionId: string): void {
  panelQueue.set([submissionId, ...panelQueue.get().filter((id) => id !== submissionId)]);
  panelOpenings.set(panelOpenings.get() + 1);
}

export function queuePanel(submissionId: string): void {
  if (!panelQueue.get().includes(submissionId)) panelQueue.set([...panelQueue.get(), submissionId]);
}

export function closePanel(submissionId: string): void {
  panelQueue.set(panelQueue.get().filter((id) => id !== submissionId));
}

/** "plugin-submit-ready" {"submissionId"} from the bridge: the panel opens as a prompt on any screen. */
export function listenSubmitReady(): () => void {
  return listen<unknown>('plugin-submit-ready', (payload) => {
    const id = (payload as { submissionId?: unknown } | null)?.submissionId;
    if (typeof id === 'string' && id !== '') queuePanel(id);
  });
}

/** For tests: forget the started flag, the list and the panels. */
export function resetSubmissionsForTests(): void {
  started = false;
  submissions.set([]);
  panelQueue.set([]);
  panelOpenings.set(0);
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
