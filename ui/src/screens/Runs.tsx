import { errorText } from '../frame/errorText';
import { ProgressBar } from '../frame/ProgressBar';
import { showError } from '../frame/toasts';
import { VirtualList } from '../frame/VirtualList';
import type { Code } from '../generated/catalogue';
import { t } from '../i18n';
import { acceptPartial, answerExisting, cancelRun, dismissRun, resumeInterrupted, retryRun, runs, setGlobalPause, setPaused, transfersPaused, unreachableRun, type Run } from '../state/runs';
import { useStore } from '../state/store';
import { baseName } from '../transfer/paths';
import { endedByCancel, endedBySignOut, omittedReasonText, outcomeText, progressView, type ProgressEvent } from '../transfer/progress';
import { kindText } from './Transfers';

/** The words of a run's state; `globalPause` is the pause that holds every transfer. */
export function phaseText(r: Run, globalPause = false): string {
  switch (r.phase) {
    case 'scanning':
      return t('upload.scanning', { name: r.label, n: r.scanFound });
    case 'checking':
      return t('upload.exists.checking', { n: r.foldersChecked });
    case 'asking':
    case 'renaming':
      return t('upload.exists.asking');
    case 'preparing':
      return r.prepare ? t('upload.preparing', { done: r.prepare.done, total: r.prepare.total }) : t(`${r.kind}.starting`);
    case 'running':
      if (r.paused || globalPause) return t('upload.paused');
      if (listingRun(r)) {
        const p = r.progress;
        if (p?.waiting !== true) return t('download.listing');
        return t(p.waitingStorage === true ? 'transfers.waitingStorage' : 'upload.waiting');
      }
      if (r.waiting) {
        // The engine names what it waits for; quiet while the farm answers, a download waits
        // for the cloud space its bytes come from.
        const storage = r.progress?.waiting === true ? r.progress.waitingStorage === true : r.kind === 'download';
        return t(storage ? 'transfers.waitingStorage' : 'upload.waiting');
      }
      return t(r.kind === 'upload' ? 'upload.running' : 'download.running');
    case 'failed':
      return t('outcome.failed');
    case 'ended':
      if (r.endText) return r.endText;
      return r.progress ? outcomeText(r.progress, r.kind, r.cancelled) : t('outcome.complete');
  }
}

/** A download that answered before it listed: it has no files yet, and no count to show. */
export function listingRun(r: Run): boolean {
  const p = r.progress;
  return r.kind === 'download' && r.phase === 'running' && (!p || (!p.finished && p.totalFiles === 0));
}

function stateClass(r: Run, globalPause: boolean): string {
  if (r.phase === 'ended' && r.progress && endedByCancel(r.progress, r.cancelled)) return 'cancelled';
  if (r.phase === 'failed' || r.progress?.outcome === 'failed') return 'failed';
  if (r.phase === 'ended' && r.progress && r.progress.outcome !== 'complete') return 'partial';
  if (r.phase === 'asking' || r.phase === 'renaming') return 'paused';
  if (r.phase === 'running' && r.waiting && !r.paused && !globalPause) return 'waiting';
  return r.paused || (globalPause && r.phase === 'running') ? 'paused' : r.phase;
}

/**
 * The files a finished run did not get across: those it names, and after a cancel
 * every file it never reached, which it does not name one by one.
 */
export function leftOutCount(r: Run, p: ProgressEvent): number {
  const named = p.omittedKeys.length;
  return endedByCancel(p, r.cancelled) || endedBySignOut(p) ? Math.max(named, p.totalFiles - p.filesCompleted, 0) : named;
}

/** The heading of those files, told with the user's cancel as the history row tells it. */
function leftOutText(r: Run, count: number): string {
  if (r.kind === 'upload' && r.progress && endedByCancel(r.progress, r.cancelled)) return t('transfers.cancelledLeftOut', { count });
  if (r.kind === 'upload' && r.progress && endedBySignOut(r.progress)) return t('transfers.signedOutLeftOut', { count });
  return t(r.kind === 'upload' ? 'upload.omitted' : 'download.omitted', { count });
}

/** Finishing without the missing files makes sense only when some file got across. */
export function offersPartial(r: Run): boolean {
  const p = r.progress;
  return r.kind === 'upload' && !!p?.finished && p.outcome === 'partial' && p.omittedKeys.length > 0 &&
    p.filesCompleted > 0 && !r.cancelled && !!r.entries && r.partial === 'idle';
}

/** A short list that stays fast however long it gets. */
function KeyList({ items, render }: { items: readonly string[]; render: (item: string) => string }) {
  if (items.length <= 8) {
    return (
      <ul className="run-keys">
        {items.map((k) => <li key={k}>{render(k)}</li>)}
      </ul>
    );
  }
  return (
    <VirtualList className="run-keys run-keys-long" items={items} rowHeight={22} itemKey={(k) => k}
      renderItem={(k) => <span className="run-key">{render(k)}</span>} />
  );
}

/** Each file the cloud space names otherwise, with the name it arrives under. */
function RenamedList({ r }: { r: Run }) {
  const arrives = new Map(r.renamed.map((f) => [f.rel, f.arrives]));
  return (
    <KeyList items={r.renamed.map((f) => f.rel)}
      render={(rel) => t('upload.renamed.becomes', { name: rel, other: arrives.get(rel) ?? rel })} />
  );
}

// Files left out for their names are told in the run's notes, not as an error.
const UNSAFE_NAME: Code = 'downloads.unsafe-name';

/**
 * Sends a run that signing out, or a farm that stayed away, stopped again: the resume takes its
 * files up where they stopped.
 */
function sendAgain(r: Run): Promise<void> {
  dismissRun(r.id);
  return resumeInterrupted(r.kind);
}

function RunCard({ r }: { r: Run }) {
  const globalPause = useStore(transfersPaused) === true;
  const paused = r.paused || globalPause;
  const p = r.progress;
  const view = p && !listingRun(r) ? progressView(p, r.waiting && !paused) : null;
  const live = r.phase === 'running' || r.phase === 'preparing' || r.phase === 'scanning' || r.phase === 'checking';
  const canSteer = r.jobId != null && r.phase === 'running';
  // A stop by signing out is told by the run's state.
  const reason = p && endedBySignOut(p) ? null : (p?.failedReason ?? null);
  const omitted = p?.finished ? p.omittedKeys : [];
  const reasons = new Map(omitted.map((o) => [o.key, o.reason]));
  const ended = r.phase === 'ended' || r.phase === 'failed';
  const leftOut = p?.finished ? leftOutCount(r, p) : 0;
  return (
    <li className={`run run-${stateClass(r, globalPause)}`} data-run-kind={r.kind} data-job-id={r.jobId ?? ''}>
      <div className="transfer-head">
        <span className={`kind-badge kind-${r.kind === 'upload' ? 'up' : 'down'}`}>
          {kindText(r.kind === 'upload' ? 'upload' : 'folder')}
        </span>
        <span className="transfer-label">{r.label}</span>
        <span className={`state state-${stateClass(r, globalPause)}`}
          data-testid="run-state">{phaseText(r, globalPause)}</span>
      </div>
      {r.where && (
        <div className="run-where">
          {r.kind === 'upload' ? t('upload.toFolder', { folder: r.where }) : t('download.toFolder', { dest: r.where })}
        </div>
      )}
      {(live || p) && (
        <ProgressBar value={r.phase === 'scanning' || r.phase === 'checking' ? 0 : r.phase === 'preparing' && r.prepare ? r.prepare.done / Math.max(1, r.prepare.total) : view?.fraction ?? 0}
          label={r.label} />
      )}
      {view && (
        <div className="transfer-meta">
          <span data-testid="run-bytes">{view.bytes}</span>
          <span data-testid="run-files">{view.files}</span>
          {!paused && view.speed && <span data-testid="run-speed">{view.speed}</span>}
          {!paused && view.eta && <span data-testid="run-eta">{view.eta}</span>}
          {view.stalls && <span data-testid="run-stalls">{view.stalls}</span>}
          {live && p?.currentFile && <span className="meta-file">{baseName(p.currentFile)}</span>}
        </div>
      )}
      {r.phase === 'failed' && r.error != null && <div className="run-error" role="alert">{errorText(r.error)}</div>}
      {reason && reason !== 'cancelled' && reason !== UNSAFE_NAME && (
        <div className="run-error" role="alert">{errorText({ code: reason, message: '', params: { folder: r.where } })}</div>
      )}
      {r.resumedFiles != null && !ended && (
        <div className="run-note" data-testid="run-resumed">{t('upload.resumedNote', { count: r.resumedFiles })}</div>
      )}
      {r.notes.map((n) => <div key={n} className="run-note">{n}</div>)}
      {r.sameName.length > 0 && (
        <details className="run-details">
          <summary>{t('upload.sameName', { n: r.sameName.length })}</summary>
          <KeyList items={r.sameName} render={(k) => k} />
        </details>
      )}
      {r.phase === 'asking' && (
        <div className="run-question" role="group" aria-labelledby={`exists-${r.id}`}>
          <p id={`exists-${r.id}`}>
            {t('upload.exists.question', { n: r.existing.length, total: r.prepare?.total ?? r.existing.length })}
          </p>
          <details className="run-details" open={r.existing.length <= 8}>
            <summary>{t('upload.exists.list', { n: r.existing.length })}</summary>
            <KeyList items={r.existing} render={(k) => k} />
          </details>
          <div className="run-actions">
            <button type="button" className="btn btn-primary" autoFocus onClick={() => answerExisting(r.id, 'overwrite')}>
              {t('upload.exists.replace')}
            </button>
            <button type="button" className="btn" onClick={() => answerExisting(r.id, 'keep')}>{t('upload.exists.keep')}</button>
            <button type="button" className="btn" onClick={() => answerExisting(r.id, null)}>{t('upload.cancel')}</button>
          </div>
        </div>
      )}
      {r.phase === 'renaming' && (
        <div className="run-question" role="group" aria-labelledby={`renamed-${r.id}`}>
          <p id={`renamed-${r.id}`}>{t('upload.renamed.question', { count: r.renamed.length })}</p>
          <RenamedList r={r} />
          <div className="run-actions">
            <button type="button" className="btn btn-primary" autoFocus onClick={() => answerExisting(r.id, 'overwrite')}>
              {t('upload.renamed.send')}
            </button>
            <button type="button" className="btn" onClick={() => answerExisting(r.id, null)}>{t('upload.cancel')}</button>
          </div>
        </div>
      )}
      {r.phase !== 'renaming' && r.renamed.length > 0 && (
        <details className="run-details" data-testid="run-renamed">
          <summary>{t('upload.renamed.list', { count: r.renamed.length })}</summary>
          <RenamedList r={r} />
        </details>
      )}
      {r.keptExisting && r.existing.length > 0 && (
        <details className="run-details">
          <summary>{t('upload.exists.kept', { n: r.existing.length })}</summary>
          <KeyList items={r.existing} render={(k) => k} />
        </details>
      )}
      {leftOut > 0 && (
        <details className="run-details" open={omitted.length <= 8}>
          <summary data-testid="run-left-out">{leftOutText(r, leftOut)}</summary>
          {omitted.length > 0 && (
            <KeyList items={omitted.map((o) => o.key)} render={(k) => `${baseName(k)} — ${omittedReasonText(reasons.get(k) ?? null)}`} />
          )}
        </details>
      )}
      {typeof r.partial === 'object' && (
        <div className="run-note" role="status">
          {r.partial.synced ? t('upload.partialSent') : t('upload.partialVerdict', { decision: r.partial.decision || '—' })}
          {r.partial.criticalMissing.length > 0 && ` ${t('upload.criticalMissing', { keys: r.partial.criticalMissing.map(baseName).join(', ') })}`}
        </div>
      )}
      <div className="run-actions">
        {canSteer && (
          <>
            {/* While everything is held, a row's own resume would not move it: its Resume lifts that hold. */}
            {globalPause ? (
              <button type="button" className="btn" onClick={() => setGlobalPause(false).catch(showError)}>
                {t('upload.resume')}
              </button>
            ) : (
              <button type="button" className="btn" onClick={() => setPaused(r.id, !r.paused).catch(showError)}>
                {r.paused ? t('upload.resume') : t('upload.pause')}
              </button>
            )}
            <button type="button" className="btn" onClick={() => cancelRun(r.id).catch(showError)}>{t('upload.cancel')}</button>
          </>
        )}
        {offersPartial(r) && (
          <button type="button" className="btn btn-primary" onClick={() => acceptPartial(r.id).catch(showError)}>
            {t('upload.acceptPartial')}
          </button>
        )}
        {ended && r.kind === 'upload' && p && (endedBySignOut(p) || (!r.retry && unreachableRun(r))) && (
          <button type="button" className="btn btn-primary" onClick={() => sendAgain(r).catch(showError)}>
            {t('upload.sendAgain')}
          </button>
        )}
        {ended && r.retry && unreachableRun(r) && (
          <button type="button" className="btn btn-primary" onClick={() => retryRun(r.id).catch(showError)}>
            {t('spaces.retry')}
          </button>
        )}
        {ended && <button type="button" className="btn" onClick={() => dismissRun(r.id)}>{t('upload.dismiss')}</button>}
      </div>
    </li>
  );
}

/** The uploads and downloads started from this window, newest first. */
export function RunsPanel({ kind }: { kind?: Run['kind'] }) {
  const all = useStore(runs);
  const shown = all.filter((r) => !r.hidden && (!kind || r.kind === kind));
  if (shown.length === 0) return null;
  return (
    <ul className="runs" aria-label={t('transfers.title')}>
      {shown.map((r) => <RunCard key={r.id} r={r} />)}
    </ul>
  );
}
