import { useCallback, useEffect, useState } from 'react';
import { errorText, isUnreachable } from '../frame/errorText';
import { ProgressBar } from '../frame/ProgressBar';
import { showError } from '../frame/toasts';
import { formatEta, formatSpeed, formatTime, fraction } from '../format';
import { hasText, t } from '../i18n';
import { invoke, listen } from '../ipc';
import { readCode } from '../ipc/protocol';
import { Link } from '../frame/Nav';
import { jobPath } from '../router';
import { startSubmissions, submissions, type Submission } from '../state/pluginSubmissions';
import { useJobView } from '../state/renderJobs';
import { ENGINE_COMMANDS, followGlobalPause, resumeInterrupted, setGlobalPause, transfersPaused } from '../state/runs';
import { session } from '../state/session';
import { historyUnavailable, startNotices } from '../state/startup';
import { useStore } from '../state/store';
import { baseName } from '../transfer/paths';
import { bytesText, filesText, omittedReasonText, SIGNED_OUT, WAITING_AFTER_MS } from '../transfer/progress';
import { failureText, packagedText, retryingText, SUBMISSION_CANCELLED } from './jobs/PluginSubmissions';

export interface TransferView {
  id: number;
  kind: string;
  engineId: string | null;
  backendJobId: number | null;
  label: string | null;
  prefix: string | null;
  dest: string | null;
  bytesTotal: number;
  bytesDone: number;
  filesTotal: number;
  filesDone: number;
  filesFailed: number;
  state: string;
  paused: boolean;
  reasonCode: string | null;
  /** The values the reason's words need, when it has some. */
  reasonParams?: Record<string, unknown>;
  startedAt: number;
  updatedAt: number | null;
  finishedAt: number | null;
  live: {
    bytesPerSec: number | null;
    etaSeconds?: number | null;
    currentFile: string;
    lastProgressAt: number;
    /** The farm or its storage is away: the run waits for it. */
    waiting?: boolean;
    waitingStorage?: boolean;
  } | null;
  target: string | null;
  guideSeen: boolean;
}

// A run of chosen keys is recorded as a "folder" download even for one file.
const KINDS = ['upload', 'plugin', 'output', 'folder', 'autodl', 'keys'] as const;
const isKind = (kind: string): kind is (typeof KINDS)[number] => (KINDS as readonly string[]).includes(kind);

export function kindText(kind: string): string {
  return isKind(kind) ? t(`transfers.kind.${kind}`) : kind;
}

const isUpload = (k: string) => k === 'upload' || k === 'plugin';

/** The row ended because the user stopped it (the engine records the reason "cancelled"). */
export function cancelledRow(v: TransferView): boolean {
  const cancelled = v.reasonCode === 'cancelled' || (v.kind === 'plugin' && v.reasonCode === SUBMISSION_CANCELLED);
  return v.finishedAt != null && cancelled && v.state !== 'complete';
}

/**
 * What a running row can be steered with: any upload or download is paused and
 * cancelled; a plug-in submission only while its own upload runs (cancelled
 * also while its job is being asked for, which says when that is too late).
 */
export function rowControls(v: TransferView): { pause: boolean; cancel: boolean } {
  if (v.finishedAt != null || !v.engineId) return { pause: false, cancel: false };
  if (v.kind !== 'plugin') return { pause: true, cancel: true };
  const uploading = v.state === 'received' || v.state === 'uploading';
  return { pause: uploading, cancel: uploading || v.state === 'creating' };
}

/** The row ended because signing out stopped it: it can be sent again. */
export function signedOutRow(v: TransferView): boolean {
  return v.finishedAt != null && v.reasonCode === SIGNED_OUT && v.state !== 'complete';
}

/** An upload that stopped because the farm or its storage stayed away: its files can be sent again. */
export function farmAwayRow(v: TransferView): boolean {
  return v.finishedAt != null && v.kind === 'upload' && v.state !== 'complete' && v.reasonCode != null &&
    isUnreachable({ code: v.reasonCode, message: '' });
}

/**
 * The state of a history row in words; `globalPause` holds every running row. A submission from a
 * 3D app reads as its submission does while kept (its row's note says what for); quiet while the
 * farm answers, it waits for the line it shares with the other uploads, and a download for the cloud space.
 */
export function stateText(v: TransferView, globalPause = false, nowSecs = Date.now() / 1000, submission?: Submission): string {
  if (v.finishedAt == null) {
    if (v.paused || globalPause) return t('upload.paused');
    if (v.kind === 'plugin' && submission?.state === 'retrying') return t('plugin.state.retrying');
    if (listingRow(v)) {
      if (v.live?.waiting !== true) return t('download.listing');
      return t(v.live.waitingStorage === true ? 'transfers.waitingStorage' : 'upload.waiting');
    }
    if (!waitingRow(v, nowSecs)) return t('transfers.running');
    if (v.live?.waiting === true) return t(v.live.waitingStorage === true ? 'transfers.waitingStorage' : 'upload.waiting');
    if (v.live?.waiting === false) {
      if (v.kind === 'plugin') return t('upload.waitingLine');
      if (!isUpload(v.kind)) return t('transfers.waitingStorage');
    }
    return t('upload.waiting');
  }
  if (cancelledRow(v)) return t('outcome.cancelled');
  if (signedOutRow(v)) return t('outcome.signedOut');
  if (isComplete(v)) return t('outcome.complete');
  // The reason is told beside the state, in words.
  if (v.state === 'failed') return t('outcome.failed');
  // A submission from a 3D app ends "submitted" or "packaged" (checked, not sent).
  const outcome = `outcome.${v.state}`;
  return hasText(outcome) ? t(outcome) : t('outcome.ended');
}

/** The plug-in submission a row "From a 3D app" mirrors, while this session knows it. */
export function submissionOf(v: TransferView, known: readonly Submission[]): Submission | undefined {
  return v.kind === 'plugin' && v.engineId ? known.find((s) => s.submissionId === v.engineId) : undefined;
}

/** Why a row ended badly, in the words the Jobs screen has for the same submission; a download's folder by name. */
export function reasonText(v: TransferView, submission?: Submission): string {
  if (submission?.state === 'failed') return failureText(submission);
  if (!v.reasonCode) return '';
  // A submission this session does not list is worded from its row, as the Jobs screen words it.
  if (v.kind === 'plugin')
    return failureText({ ...(v.reasonCode ? { errorCode: readCode(v.reasonCode) } : {}), ...(v.reasonParams ? { errorParams: v.reasonParams } : {}), error: null });
  return errorText({ code: v.reasonCode, message: '', params: { folder: v.dest ?? '', ...v.reasonParams } });
}

/** What a submission that was only checked did, as the Jobs screen tells it. */
export function packagedRowText(v: TransferView, submission?: Submission): string {
  return packagedText({ dcc: submission?.dcc ?? '', sceneName: v.label ?? '', totalFiles: v.filesTotal, totalBytes: v.bytesTotal });
}

/** A running download that has no file yet: it lists what it will fetch. */
export function listingRow(v: TransferView): boolean {
  return v.finishedAt == null && !isUpload(v.kind) && v.filesTotal === 0 && v.bytesTotal === 0;
}

/** A running row whose bytes have not moved for a while and that has no speed: it waits for the farm. */
export function waitingRow(v: TransferView, nowSecs: number): boolean {
  if (v.finishedAt != null || v.paused || !v.live) return false;
  if (v.live.waiting === true) return true;
  const moving = v.live.bytesPerSec != null && v.live.bytesPerSec > 0;
  return !moving && nowSecs - v.live.lastProgressAt >= WAITING_AFTER_MS / 1000;
}

/** Where a row went: the cloud folder of an upload, the local folder of a download. */
export function destinationText(v: TransferView, spacePrefix?: string | null): string {
  if (isUpload(v.kind)) {
    const top = (spacePrefix ?? '').replace(/\/+$/, '');
    const inSpace = v.prefix != null && top !== '' && v.prefix.replace(/\/+$/, '') === top ? '' : v.prefix;
    const folder = v.target ?? (inSpace != null ? belowSpace(inSpace, spacePrefix) : null);
    if (folder == null) return '';
    const shown = folder.replace(/\/+$/, '');
    return shown ? t('upload.toFolder', { folder: shown }) : t('upload.toTop');
  }
  return v.dest ? t('download.toFolder', { dest: v.dest }) : '';
}

const isComplete = (v: TransferView) => v.state === 'complete' || v.state === 'completed' || v.state === 'done';

/** What a cancelled upload did not send: the count of files left, told with what stopped it. */
export function cancelledLeftOutText(v: TransferView, omitted: number): string {
  const left = Math.max(omitted, v.filesTotal - v.filesDone, 0);
  if (signedOutRow(v)) return left > 0 ? t('transfers.signedOutLeftOut', { count: left }) : t('transfers.signedOutNothingLeft');
  return left > 0 ? t('transfers.cancelledLeftOut', { count: left }) : t('transfers.cancelledNothingLeft');
}

/** The files an upload left out, read when the user asks for them. */
function LeftOut({ id, v }: { id: number; v: TransferView }) {
  const [keys, setKeys] = useState<{ key: string; reason: string | null }[] | null>(null);
  const read = () =>
    invoke<{ key: string; reason: string | null }[]>('transfer_omitted', { id }).then(
      (r) => setKeys(Array.isArray(r) ? r : []),
      showError,
    );
  if (keys === null) {
    return <button type="button" className="btn-link" onClick={() => void read()}>{t('transfers.leftOut')}</button>;
  }
  const cancelled = cancelledRow(v) || signedOutRow(v);
  if (keys.length === 0) {
    return <span className="screen-note">{cancelled ? cancelledLeftOutText(v, 0) : t('transfers.noneLeftOut')}</span>;
  }
  return (
    <>
      {cancelled && <span className="screen-note">{cancelledLeftOutText(v, keys.length)}</span>}
      <ul className="run-keys">
        {keys.map((k) => <li key={k.key}>{`${baseName(k.key)} — ${omittedReasonText(k.reason)}`}</li>)}
      </ul>
    </>
  );
}

/** A key shown below the space's own prefix ("u1001/big/a.vdb" reads "big/a.vdb"). */
export function belowSpace(key: string, spacePrefix: string | null | undefined): string {
  if (!spacePrefix) return key;
  const top = spacePrefix.endsWith('/') ? spacePrefix : `${spacePrefix}/`;
  return key.startsWith(top) && key.length > top.length ? key.slice(top.length) : key;
}

function Row({ v, onChanged }: { v: TransferView; onChanged: () => void }) {
  const jobView = useJobView();
  const globalPause = useStore(transfersPaused) === true;
  const submission = submissionOf(v, useStore(submissions));
  // Nothing went to the farm: no bar and no counts to read as sent.
  const packaged = v.kind === 'plugin' && v.finishedAt != null && v.state === 'packaged';
  // A submission that counted no file yet (refused or kept before its
  // upload) has nothing to count: no bar, no "0 B of 0 B".
  // A download that still lists has nothing to count either.
  const uncounted = (v.kind === 'plugin' && v.bytesTotal === 0 && v.filesTotal === 0) || listingRow(v);
  const space = useStore(session).user?.space_prefix;
  const active = v.finishedAt == null;
  const paused = v.paused || globalPause;
  const cancelled = cancelledRow(v);
  const signedOut = signedOutRow(v);
  const stateClass = active ? (paused ? 'paused' : 'running') : cancelled ? 'cancelled' : v.state;
  const label = v.label ?? (v.prefix != null ? belowSpace(v.prefix, space) : null) ?? v.dest ?? `#${v.id}`;
  // Rows of the same folder tell apart by where they went.
  const where = destinationText(v, space);
  const waiting = active && !paused && (waitingRow(v, Date.now() / 1000) || listingRow(v));
  const family = isUpload(v.kind) ? 'upload' : 'download';
  const act = (call: Promise<unknown>) => call.then(onChanged, showError);
  const controls = rowControls(v);
  return (
    <li className="transfer">
      <div className="transfer-main">
        <div className="transfer-head">
          <span className={`kind-badge kind-${isUpload(v.kind) ? 'up' : 'down'}`}>{kindText(v.kind)}</span>
          <span className="transfer-label">{label}</span>
          <span className={`state state-${stateClass}`} data-testid="transfer-state">{stateText(v, globalPause, Date.now() / 1000, submission)}</span>
        </div>
        {where && <div className="run-where" data-testid="transfer-where">{where}</div>}
        {!packaged && !uncounted && (
          <ProgressBar value={isComplete(v) ? 1 : Math.min(fraction(v.bytesDone, v.bytesTotal), 0.999)} />
        )}
        <div className="transfer-meta">
          {packaged ? (
            <span data-testid="transfer-note">{packagedRowText(v, submission)}</span>
          ) : uncounted ? null : (
            <>
              <span>{bytesText(v.bytesDone, v.bytesTotal)}</span>
              <span>{filesText(v.filesDone, v.filesTotal)}</span>
            </>
          )}
          {active && v.kind === 'plugin' && submission?.state === 'retrying' && (
            <span data-testid="transfer-note">{retryingText(submission)}</span>
          )}
          {v.kind === 'plugin' && v.state === 'submitted' && v.backendJobId != null && (
            <Link to={jobPath(v.backendJobId)}>{jobView(v.backendJobId, v.label).name}</Link>
          )}
          {v.filesFailed > 0 && !cancelled && (
            <span className="meta-bad">{t(isUpload(v.kind) ? 'outcome.notSent' : 'outcome.notDownloaded', { count: v.filesFailed })}</span>
          )}
          {!active && (v.reasonCode || submission?.state === 'failed') && !cancelled && !signedOut && (
            <span className="meta-bad">{reasonText(v, submission)}</span>
          )}
          {cancelled && v.kind === 'plugin' && <span data-testid="transfer-note">{reasonText(v, submission)}</span>}
          {active && !paused && !waiting && v.live && <span>{formatSpeed(v.live.bytesPerSec)}</span>}
          {active && !paused && !waiting && v.live?.etaSeconds != null && (
            <span data-testid="transfer-eta">{formatEta(v.live.etaSeconds)}</span>
          )}
          {active && v.live?.currentFile && <span className="meta-file">{belowSpace(v.live.currentFile, space)}</span>}
          <span className="meta-time">{formatTime(v.finishedAt ?? v.updatedAt ?? v.startedAt)}</span>
        </div>
        {!active && v.kind === 'upload' && (v.filesFailed > 0 || v.state === 'partial' || cancelled || signedOut) && <LeftOut id={v.id} v={v} />}
      </div>
      {(signedOut || farmAwayRow(v)) && v.kind === 'upload' && (
        // Its files stayed where they stopped: the resume sends them, on this same row.
        <div className="transfer-actions">
          <button type="button" className="btn btn-primary" onClick={() => act(resumeInterrupted('upload'))}>
            {t('upload.sendAgain')}
          </button>
        </div>
      )}
      {!active && v.state === 'interrupted' && (
        // Stopped by the application's end: taken up from where it was.
        <div className="transfer-actions">
          <button type="button" className="btn" onClick={() => act(resumeInterrupted(family))}>
            {t('upload.resume')}
          </button>
        </div>
      )}
      {(controls.pause || controls.cancel) && (
        <div className="transfer-actions">
          {/* While everything is held, a row's own resume would not move it: its Resume lifts that hold. */}
          {globalPause && controls.pause && (
            <button type="button" className="btn" onClick={() => act(setGlobalPause(false))}>
              {t('upload.resume')}
            </button>
          )}
          {!globalPause && controls.pause && (
            <button type="button" className="btn" onClick={() => act(invoke(ENGINE_COMMANDS[family][v.paused ? 'resume' : 'pause'], { id: v.engineId }))}>
              {v.paused ? t('upload.resume') : t('upload.pause')}
            </button>
          )}
          {controls.cancel && (
            <button type="button" className="btn" onClick={() => act(invoke(ENGINE_COMMANDS[family].cancel, { jobId: v.engineId }))}>
              {t('upload.cancel')}
            </button>
          )}
        </div>
      )}
    </li>
  );
}

/** Holds every upload and download at once, as the tray's pause does. */
function PauseAll() {
  const paused = useStore(transfersPaused);
  useEffect(() => followGlobalPause(), []);
  if (paused === null) return null;
  const toggle = () => setGlobalPause(!paused).catch(showError);
  return (
    <button type="button" className="btn" aria-pressed={paused} onClick={() => void toggle()}>
      {paused ? t('transfers.resumeAll') : t('transfers.pauseAll')}
    </button>
  );
}

export function TransfersScreen() {
  const [rows, setRows] = useState<TransferView[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [filter, setFilter] = useState<'all' | 'active' | 'done'>('all');
  const noHistory = historyUnavailable(useStore(startNotices));

  const load = useCallback(() => {
    const f = filter === 'all' ? {} : { active: filter === 'active' };
    invoke<TransferView[]>('transfers_list', { filter: f }).then(
      (r) => {
        setFailed(false);
        setRows(Array.isArray(r) ? r : []);
      },
      (e) => {
        setFailed(true);
        setFailure(e);
        setRows([]);
      },
    );
  }, [filter]);

  useEffect(() => load(), [load]);
  // Rows from a 3D app tell their submission's story as the Jobs screen does.
  useEffect(() => startSubmissions(), []);
  // A stalled row says it waits without any new message: the clock moves it.
  const [, setClock] = useState(0);
  const anyActive = rows?.some((v) => v.finishedAt == null) ?? false;
  useEffect(() => {
    if (!anyActive) return;
    const timer = window.setInterval(() => setClock((n) => n + 1), 1000);
    return () => window.clearInterval(timer);
  }, [anyActive]);
  // The recorder tells which rows changed; one fresh read covers them all.
  useEffect(() => listen('transfers-changed', () => load()), [load]);

  return (
    <section className="screen">
      <header className="screen-head">
        <h1 className="screen-title">{t('transfers.title')}</h1>
        <div className="head-actions">
        <PauseAll />
        <div className="segmented" role="radiogroup" aria-label={t('transfers.show')}>
          {(['all', 'active', 'done'] as const).map((f) => (
            <button key={f} type="button" role="radio" aria-checked={filter === f}
              className={filter === f ? 'segment segment-on' : 'segment'} onClick={() => setFilter(f)}>
              {t(`transfers.${f}`)}
            </button>
          ))}
        </div>
        </div>
      </header>
      {noHistory && (
        <p className="screen-note" role="status" data-testid="history-unavailable">
          {t('err.transfers.history-unavailable')}
        </p>
      )}
      {failed && (
        <div className="empty empty-failed" role="status">
          <div className="empty-mark" aria-hidden="true" />
          <h2 className="empty-title">{t('transfers.failed')}</h2>
          {failure != null && <p className="screen-note" data-testid="failed-reason">{errorText(failure)}</p>}
          <p className="screen-note">{t('transfers.failedNext')}</p>
          <button type="button" className="btn" onClick={() => load()}>{t('spaces.retry')}</button>
        </div>
      )}
      {!failed && rows && rows.length === 0 && (
        <div className="empty">
          <div className="empty-mark empty-mark-transfers" aria-hidden="true" />
          <h2 className="empty-title">{t(filter === 'all' ? 'transfers.empty' : `transfers.empty.${filter}`)}</h2>
          {filter === 'all' && <p className="screen-note">{t('transfers.emptyNote')}</p>}
        </div>
      )}
      {rows && rows.length > 0 && (
        <ul className="transfer-list">
          {rows.map((v) => (
            <Row key={v.id} v={v} onChanged={load} />
          ))}
        </ul>
      )}
    </section>
  );
}
