// The live picture of the signed-in user's farm jobs, fed by the native
// side's realtime channel: the stored jobs as a replay, then every change.
// Other screens (the farm list, a job's page) read live status from here
// instead of subscribing a second time.
import { Channel, invoke, onChannelsLost } from '../ipc';
import { endSession, session } from './session';
import { readJobState, type JobState } from './jobWords';
import { createStore } from './store';

export interface LiveJob {
  backendJobId: number;
  userId: number;
  /** The farm's word, exactly as sent. */
  status: string;
  /** Its state, as the native side parsed it. */
  state: JobState;
  /** Null when the farm sent no number (shown as unknown, never as 0 %). */
  percent: number | null;
  frame: number;
  totalFrames: number;
  message: string | null;
  seq: number;
  ts: number;
  replayed: boolean;
}

export type RealtimeMessage =
  | ({ kind: 'job' } & LiveJob)
  | { kind: 'forceLogout'; reason: 'expired' | 'server' }
  | { kind: 'syncSpace' }
  | { kind: 'syncJobOutput'; backendJobId: number };

export const liveJobs = createStore<ReadonlyMap<number, LiveJob>>(new Map());
/** Moves on each time the farm asks for the cloud space to be read again. */
export const spaceSyncRequests = createStore<number>(0);
/** The last subscribe failure, until a subscribe succeeds. */
export const liveFailure = createStore<unknown>(null);

const jobOutputListeners = new Set<(backendJobId: number) => void>();

/** The farm asks for one job's output to be synchronised (the job's output view listens). */
export function onJobOutputSync(handler: (backendJobId: number) => void): () => void {
  jobOutputListeners.add(handler);
  return () => jobOutputListeners.delete(handler);
}

function isInt(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v);
}

/** A job message as the native side encodes it, or null. */
export function readJob(m: unknown): LiveJob | null {
  const o = m as Record<string, unknown> | null;
  if (!o || o.kind !== 'job' || !isInt(o.backendJobId) || !isInt(o.seq) || typeof o.status !== 'string') return null;
  const num = (v: unknown) => (isInt(v) ? v : 0);
  return {
    backendJobId: o.backendJobId,
    userId: num(o.userId),
    status: o.status,
    state: readJobState(o.state),
    percent: typeof o.percent === 'number' && Number.isFinite(o.percent) ? o.percent : null,
    frame: num(o.frame),
    totalFrames: num(o.totalFrames),
    message: typeof o.message === 'string' ? o.message : null,
    seq: o.seq,
    ts: num(o.ts),
    replayed: o.replayed === true,
  };
}

/**
 * The picture with one job message taken in: only when the job is unknown or
 * the seq is newer than the stored one (replayed or live alike). The same map
 * when nothing changed.
 */
export function mergeJob(jobs: ReadonlyMap<number, LiveJob>, job: LiveJob): ReadonlyMap<number, LiveJob> {
  const known = jobs.get(job.backendJobId);
  if (known && job.seq <= known.seq) return jobs;
  const next = new Map(jobs);
  next.set(job.backendJobId, job);
  return next;
}

/** Newest first, the order of the replay: latest update, then the larger job id. */
export function sortedJobs(jobs: ReadonlyMap<number, LiveJob>): LiveJob[] {
  return [...jobs.values()].sort((a, b) => b.ts - a.ts || b.backendJobId - a.backendJobId);
}

export function handleRealtimeMessage(m: unknown): void {
  const kind = (m as { kind?: unknown } | null)?.kind;
  if (kind === 'job') {
    const job = readJob(m);
    if (job) liveJobs.set(mergeJob(liveJobs.get(), job));
  } else if (kind === 'forceLogout') {
    const reason = (m as { reason?: unknown }).reason === 'expired' ? 'expired' : 'server';
    endSession(`live.signedOut.${reason}`);
  } else if (kind === 'syncSpace') {
    spaceSyncRequests.set(spaceSyncRequests.get() + 1);
  } else if (kind === 'syncJobOutput') {
    const id = (m as { backendJobId?: unknown }).backendJobId;
    if (isInt(id)) for (const h of [...jobOutputListeners]) h(id);
  }
}

let channel: Channel | null = null;

/**
 * A fresh channel and subscription. A failure is kept for the Jobs screen to
 * show (not raised as a toast on whatever screen is open) and waits for the
 * next moment to subscribe.
 */
export async function subscribeLive(): Promise<void> {
  channel?.close();
  const mine = new Channel<unknown>((m) => {
    if (channel === mine) handleRealtimeMessage(m);
  });
  channel = mine;
  try {
    await invoke('realtime_subscribe', { onEvent: mine });
    if (channel === mine) liveFailure.set(null);
  } catch (e) {
    if (channel !== mine) return;
    liveFailure.set(e);
  }
}

let stops: (() => void)[] = [];

/**
 * Subscribes now (page load or reload), again whenever the session becomes
 * signed in (the list cleared first: the replay belongs to the account signed
 * in now; after a restart the first subscribe comes before the native side
 * knows the account, so it replayed nothing) and when the transport reports
 * that channel messages were lost.
 */
export function startLiveJobs(): void {
  if (stops.length > 0) return;
  let before = session.get().state;
  stops = [
    session.subscribe(() => {
      const now = session.get().state;
      const signedIn = before !== 'signed_in' && now === 'signed_in';
      before = now;
      if (!signedIn) return;
      liveJobs.set(new Map());
      void subscribeLive();
    }),
    onChannelsLost(() => void subscribeLive()),
  ];
  void subscribeLive();
}

/** For tests: back to the state before the first start. */
export function resetLiveJobs(): void {
  for (const stop of stops) stop();
  stops = [];
  channel = null;
  liveJobs.set(new Map());
  liveFailure.set(null);
  spaceSyncRequests.set(0);
  jobOutputListeners.clear();
}
