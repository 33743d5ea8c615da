import { formatBytesOf, formatEta, formatSpeed, fraction } from '../format';
import type { Code } from '../generated/catalogue';
import { formatNumber, hasText, t } from '../i18n';

/** One progress message of an upload or download run. */
export interface ProgressEvent {
  bytesCompleted: number;
  totalBytes: number;
  filesCompleted: number;
  totalFiles: number;
  etaSeconds: number | null;
  bytesPerSec: number | null;
  currentFile: string;
  finished: boolean;
  outcome: string;
  skipped: number;
  failed: number;
  failedReason: string | null;
  omittedKeys: { key: string; reason: string | null }[];
  /** Storage transfers that stopped moving and were fetched or sent again. */
  stalls: number;
  /** The farm or its storage is away: the run waits for it to answer. */
  waiting: boolean;
  /** What it waits for is the storage, not the farm. */
  waitingStorage?: boolean;
}

const OUTCOMES = ['in-flight', 'complete', 'sync-deferred', 'partial', 'failed'];

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

/** Reads a channel message; anything without the counters is not progress. */
export function parseProgress(raw: unknown): ProgressEvent | null {
  if (typeof raw !== 'object' || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.bytesCompleted !== 'number' || typeof r.totalBytes !== 'number') return null;
  const omitted = Array.isArray(r.omittedKeys) ? r.omittedKeys : [];
  return {
    bytesCompleted: num(r.bytesCompleted),
    totalBytes: num(r.totalBytes),
    filesCompleted: num(r.filesCompleted),
    totalFiles: num(r.totalFiles),
    etaSeconds: typeof r.etaSeconds === 'number' ? r.etaSeconds : null,
    bytesPerSec: typeof r.bytesPerSec === 'number' ? r.bytesPerSec : null,
    currentFile: typeof r.currentFile === 'string' ? r.currentFile : '',
    finished: r.finished === true,
    outcome: typeof r.outcome === 'string' && OUTCOMES.includes(r.outcome) ? r.outcome : 'in-flight',
    skipped: num(r.skipped),
    failed: num(r.failed),
    failedReason: typeof r.failedReason === 'string' && r.failedReason !== '' ? r.failedReason : null,
    omittedKeys: omitted
      .filter((o): o is { key: string; reason?: unknown } => typeof o === 'object' && o !== null && typeof (o as { key?: unknown }).key === 'string')
      .map((o) => ({ key: o.key, reason: typeof o.reason === 'string' ? o.reason : null })),
    stalls: num(r.stalls),
    waiting: r.waiting === true,
    waitingStorage: r.waitingStorage === true,
  };
}

export interface ProgressView {
  fraction: number;
  bytes: string;
  files: string;
  speed: string;
  eta: string;
  stalls: string;
}

/** "3 of 5 files", in the form the language uses for the total. */
export function filesText(done: number, total: number): string {
  return t('upload.files', { count: total, done: formatNumber(done), total: formatNumber(total) });
}

/** "171 MB of 172 MB": the part never reads as the whole while a byte is left. */
export function bytesText(done: number, total: number): string {
  return t('upload.bytes', formatBytesOf(done, total));
}

/**
 * The numbers of a running transfer, told plainly; a finished one has no speed or
 * time left, nor one that is `waiting` (no byte moved for a while).
 */
export function progressView(p: ProgressEvent, waiting = false): ProgressView {
  const done = p.finished && p.outcome === 'complete';
  const still = !p.finished && !waiting;
  return {
    // Full only when it is: a run with files left stops short of the end of the bar.
    fraction: done ? 1 : Math.min(fraction(p.bytesCompleted, p.totalBytes), 0.999),
    bytes: bytesText(done ? Math.max(p.bytesCompleted, p.totalBytes) : p.bytesCompleted, p.totalBytes),
    files: filesText(done ? Math.max(p.filesCompleted, p.totalFiles) : p.filesCompleted, p.totalFiles),
    speed: still ? formatSpeed(p.bytesPerSec) : '',
    eta: still ? formatEta(p.etaSeconds) : '',
    stalls: p.stalls > 0 ? t('upload.stalls', { count: p.stalls }) : '',
  };
}

/** Seconds without a byte moving after which a running transfer reads as waiting for the farm. */
export const WAITING_AFTER_MS = 4_000;

/**
 * Whether a running transfer waits: no speed and no count moved for WAITING_AFTER_MS.
 * `quietSince` is when its counts last moved (or it last started or resumed).
 */
export function isWaiting(p: ProgressEvent | null, quietSince: number, now: number, paused: boolean): boolean {
  if (!p || p.finished || paused) return false;
  if (p.waiting) return true;
  const moving = p.bytesPerSec != null && p.bytesPerSec > 0;
  return !moving && now - quietSince >= WAITING_AFTER_MS;
}

/** A run the user stopped, or one whose engine says it was stopped, ends as cancelled. */
export function endedByCancel(p: ProgressEvent, userCancelled: boolean): boolean {
  return p.finished && p.outcome !== 'complete' && p.outcome !== 'sync-deferred' && (userCancelled || p.failedReason === 'cancelled');
}

/** The reason a run's end carries when signing out stopped it. */
export const SIGNED_OUT: Code = 'transfers.signed-out';

/** A run that signing out stopped: it can be sent again. */
export function endedBySignOut(p: ProgressEvent): boolean {
  return p.finished && p.outcome !== 'complete' && p.failedReason === SIGNED_OUT;
}

/** How a run ended, in words: the outcome, then the counts that did not get across. */
export function outcomeText(p: ProgressEvent, kind: 'upload' | 'download' = 'upload', userCancelled = false): string {
  if (endedByCancel(p, userCancelled)) return t('outcome.cancelled');
  if (endedBySignOut(p)) return t('outcome.signedOut');
  const outcome = `outcome.${p.outcome}`;
  const parts = [hasText(outcome) ? t(outcome) : outcome];
  if (p.skipped > 0) parts.push(t('outcome.skipped', { n: p.skipped }));
  if (p.failed > 0 && p.outcome !== 'complete') {
    parts.push(t(kind === 'upload' ? 'outcome.notSent' : 'outcome.notDownloaded', { count: p.failed }));
  }
  return parts.join(' · ');
}

/** Why one file was left out, in words; an unknown reason shows as it came. */
export function omittedReasonText(reason: string | null): string {
  if (reason == null || reason === '') return t('omitted.unsent');
  const key = `omitted.${reason}`;
  return hasText(key) ? t(key) : reason;
}
