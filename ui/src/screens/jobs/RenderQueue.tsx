import { useEffect, useState } from 'react';
import { errorText } from '../../frame/errorText';
import { showError } from '../../frame/toasts';
import { hasText, t } from '../../i18n';
import { programLabel, submissions } from '../../state/pluginSubmissions';
import { jobStatusText } from '../../state/jobWords';
import { loadQueue, queue, queueNote, resumeAll, useJobView, type QueueRow } from '../../state/renderJobs';
import { useStore } from '../../state/store';

export function queueStateText(state: string): string {
  const key = `jobs.state.${state}`;
  return hasText(key) ? t(key) : state;
}

/** The note under a queue row, as text. */
export function queueNoteText(row: QueueRow): string {
  const note = queueNote(row);
  return note.kind === 'waiting' ? t('jobs.waiting') : note.text;
}

/** Render requests from the 3D apps, kept on this computer until the farm has them. */
export function RenderQueue() {
  const rows = useStore(queue);
  const jobView = useJobView();
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState<number | null>(null);
  // Resume sends the queue's pending requests and the plug-in submissions kept to be sent again.
  const kept = useStore(submissions).filter((s) => s.state === 'retrying').length;
  const waiting = kept > 0 || (rows.state === 'ready' && rows.value.some((r) => r.state === 'pending'));
  useEffect(() => {
    void loadQueue();
  }, []);
  const resume = () => {
    setBusy(true);
    setSent(null);
    resumeAll()
      .then(setSent, showError)
      .finally(() => setBusy(false));
  };
  return (
    <section className="card jobs-card" aria-labelledby="render-queue-title">
      <div className="jobs-card-head">
        <h2 className="card-title" id="render-queue-title">{t('jobs.queue')}</h2>
        {sent != null && <span className="screen-note" role="status">{t('jobs.resumed', { n: sent })}</span>}
        {/* With nothing waiting to be sent, there is nothing to resume. */}
        {(busy || waiting) && (
          <button type="button" className="btn" disabled={busy} onClick={resume}>
            {busy ? t('jobs.resuming') : t('jobs.resume')}
          </button>
        )}
      </div>
      {rows.state === 'failed' && <p className="meta-bad jobs-note" role="alert">{`${t('jobs.queueFailed')} ${errorText(rows.error)}`}</p>}
      {rows.state === 'ready' && rows.value.length === 0 && (
        // Kept submissions are what Resume sends when no request is queued: never "nothing waits" beside it.
        <p className="screen-note jobs-note">{kept > 0 ? t('jobs.queueKept', { count: kept }) : t('jobs.queueEmpty')}</p>
      )}
      {rows.state === 'ready' && rows.value.length > 0 && (
        <ul className="job-list">
          {rows.value.map((r) => {
            const note = queueNote(r);
            // One name on every list: the scene and its job number, the scene alone before the farm made one.
            const job = r.backend_job_id != null ? jobView(r.backend_job_id, r.scene_name) : null;
            return (
              <li key={r.job_id} className="job-row queue-row" data-queue-state={r.state}>
                <div className="transfer-head">
                  <span className="kind-badge">{programLabel(r.dcc)}</span>
                  <span className="transfer-label">{job ? job.name : (r.scene_name ?? '')}</span>
                  {job?.now ? (
                    // On the farm: the job's own newest state, as the other lists show it.
                    <span className={`state job-status-${job.now.state ?? 'unknown'}`}>{jobStatusText(job.now.state)}</span>
                  ) : (
                    <span className={`state queue-${r.state}`}>{queueStateText(r.state)}</span>
                  )}
                </div>
                {note.kind !== 'none' && (
                  <div className={note.kind === 'error' ? 'transfer-meta meta-bad' : 'transfer-meta'}>{queueNoteText(r)}</div>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
