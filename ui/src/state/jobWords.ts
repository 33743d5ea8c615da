// The farm's words for a job, as the page says them: one word per state of
// a job's status, the page's text for a failure reason, and the labels of
// the analysis and QC entries the page knows. What the page does not know
// stays the farm's, shown as data.
import { hasText, t } from '../i18n';

export type JobState = 'queued' | 'rendering' | 'paused' | 'completed' | 'failed' | 'cancelled' | 'deleted';

// The exact texts of the notification Part's table, then the live feed's
// texts that name a state plainly.
const EXACT: Record<string, JobState> = {
  JobFailed: 'failed',
  JobCompletedNoOutput: 'failed',
  JobCompleted: 'completed',
  Completed: 'completed',
  JobRenderFinished: 'completed',
  UserDeleted: 'deleted',
  InRendering: 'rendering',
  JobStarted: 'rendering',
};

const PLAIN: Record<string, JobState> = {
  queued: 'queued',
  queue: 'queued',
  pending: 'queued',
  waiting: 'queued',
  submitted: 'queued',
  created: 'queued',
  jobqueued: 'queued',
  jobsubmitted: 'queued',
  rendering: 'rendering',
  inrendering: 'rendering',
  running: 'rendering',
  started: 'rendering',
  jobstarted: 'rendering',
  inprogress: 'rendering',
  processing: 'rendering',
  paused: 'paused',
  jobpaused: 'paused',
  suspended: 'paused',
  deleted: 'deleted',
  userdeleted: 'deleted',
  done: 'completed',
};

/**
 * The state a farm status names, or null when the page does not know it. The
 * same words the native side calls terminal end as failed, cancelled or
 * completed: "cancel" before "fail" before "complete"/"finish".
 */
export function jobState(status: string | null | undefined): JobState | null {
  if (typeof status !== 'string') return null;
  const trimmed = status.trim();
  if (trimmed === '') return null;
  const exact = EXACT[trimmed];
  if (exact) return exact;
  const plain = trimmed.toLowerCase().replace(/[^a-z]/g, '');
  const known = PLAIN[plain];
  if (known) return known;
  if (plain.includes('cancel')) return 'cancelled';
  if (plain.includes('fail') || plain.includes('error') || plain.includes('nooutput') || plain.includes('incomplete'))
    return 'failed';
  if (plain.includes('complete') || plain.includes('finish')) return 'completed';
  return null;
}

/** A status as one word of the page's catalogue; a status the page does not know is shown as the farm sent it. */
export function jobStatusText(status: string | null | undefined): string {
  const state = jobState(status);
  if (state) return t(`jobs.status.${state}`);
  return typeof status === 'string' && status.trim() !== '' ? status.trim() : t('jobs.status.none');
}

/** Whether a status ends the job, as the native side judges it. */
export function isTerminalStatus(status: string | null | undefined): boolean {
  if (typeof status !== 'string') return false;
  const s = status.toLowerCase();
  return ['complete', 'finish', 'fail', 'cancel', 'error'].some((w) => s.includes(w)) || s === 'done';
}

/** A farm failure reason code in the page's words; a code the page has no text for reads as a stopped job. */
export function reasonText(code: string): string {
  const key = `job.reason.${code}`;
  return hasText(key) ? t(key) : t('job.reason.other');
}

/** The label of an analysis entry the page knows, or null. */
export function analysisLabel(key: string): string | null {
  const k = `job.analysis.${key}`;
  return hasText(k) ? t(k) : null;
}

/** The label of a QC check the page knows, or null. */
export function qcCheckLabel(name: string): string | null {
  const k = `job.qc.check.${name}`;
  return hasText(k) ? t(k) : null;
}

/** A QC result or status word in the page's words; an unknown one stays the farm's. */
export function qcResultText(result: string): string {
  const k = `job.qc.result.${result.toLowerCase()}`;
  return hasText(k) ? t(k) : result;
}
