// The farm's words for a job, as the page says them: one word per state of
// a job (the native side parses the farm's status once and sends its state
// beside the text), the page's text for a failure reason, and the labels of
// the analysis and QC entries the page knows. What the page does not know
// stays the farm's, shown as data; a status no rule names is worded as
// unknown, never shown raw.
import { JOB_STATES, JOB_TERMINAL, type JobState } from '../generated/catalogue';
import { hasText, t } from '../i18n';

export type { JobState };

const STATES: readonly string[] = JOB_STATES;

/** A state field as the native side sends it; anything else reads as unknown. */
export function readJobState(v: unknown): JobState {
  return typeof v === 'string' && STATES.includes(v) ? (v as JobState) : 'unknown';
}

/** A state as one word of the page's catalogue; null (no status yet) has its own. */
export function jobStatusText(state: JobState | null): string {
  return state === null ? t('jobs.status.none') : t(`jobs.status.${state}`);
}

/** Whether a state ends the job. */
export function isTerminal(state: JobState | null): boolean {
  return state !== null && JOB_TERMINAL.includes(state);
}

/** A farm failure reason code in the page's words; a code the page has no text for reads as a stopped job. */
export function reasonText(code: string): string {
  const key = `job.reason.${code}`;
  return hasText(key) ? t(key) : t('job.reason.other');
}

/** A farm reason: a code in the page's words (an unknown one as "other"), a sentence as the farm wrote it. */
export function failureReasonText(reason: string): string {
  return /^[a-z0-9_]+(\.[a-z0-9_-]+)*$/.test(reason) ? reasonText(reason) : reason;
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
