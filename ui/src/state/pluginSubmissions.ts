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

/** For tests: forget the started flag and the list. */
export function resetSubmissionsForTests(): void {
  started = false;
  submissions.set([]);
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

/** Polls until the plug-in has answered (non-null), every `everyMs`. */
export async function waitPanelResult(
  submissionId: string,
  everyMs = 1000,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<unknown> {
  for (;;) {
    const got = await invoke<unknown>('plugin_submit_result', { submissionId });
    if (got !== null && got !== undefined) return got;
    await sleep(everyMs);
  }
}
