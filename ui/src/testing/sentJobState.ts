// The state the native side sends beside the farm's status texts these tests
// use; its parser and its table are the native side's, tested there.
import type { JobState } from '../state/jobWords';

const SENT: Record<string, JobState> = {
  queued: 'queued',
  InRendering: 'rendering',
  JobStarted: 'rendering',
  Rendering: 'rendering',
  rendering: 'rendering',
  Completed: 'completed',
  JobCompleted: 'completed',
  completed: 'completed',
  JobFailed: 'failed',
  Failed: 'failed',
  failed: 'failed',
};

export function sentJobState(status: unknown): JobState | null {
  return typeof status === 'string' ? SENT[status] ?? 'unknown' : null;
}
