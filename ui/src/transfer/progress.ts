import { formatBytes, formatEta, formatSpeed, fraction } from '../format';
import { hasText, t } from '../i18n';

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

/** The numbers of a running transfer, told plainly; a finished one has no speed or time left. */
export function progressView(p: ProgressEvent): ProgressView {
  const done = p.finished && p.outcome === 'complete';
  return {
    fraction: done ? 1 : fraction(p.bytesCompleted, p.totalBytes),
    bytes: t('upload.bytes', { done: formatBytes(p.bytesCompleted), total: formatBytes(p.totalBytes) }),
    files: t('upload.files', { done: p.filesCompleted, total: p.totalFiles }),
    speed: p.finished ? '' : formatSpeed(p.bytesPerSec),
    eta: p.finished ? '' : formatEta(p.etaSeconds),
    stalls: p.stalls > 0 ? t('upload.stalls', { count: p.stalls }) : '',
  };
}

/** A run the user stopped, or one whose engine says it was stopped, ends as cancelled. */
export function endedByCancel(p: ProgressEvent, userCancelled: boolean): boolean {
  return p.finished && p.outcome !== 'complete' && p.outcome !== 'sync-deferred' && (userCancelled || p.failedReason === 'cancelled');
}

/** How a run ended, in words: the outcome, then the counts that did not get across. */
export function outcomeText(p: ProgressEvent, kind: 'upload' | 'download' = 'upload', userCancelled = false): string {
  if (endedByCancel(p, userCancelled)) return t('outcome.cancelled');
  const parts = [t(`outcome.${p.outcome}`)];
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
