import { useEffect } from 'react';
import { formatDateText } from '../../format';
import { errorText } from '../../frame/errorText';
import { Link } from '../../frame/Nav';
import { ProgressBar } from '../../frame/ProgressBar';
import { t } from '../../i18n';
import { jobPath } from '../../router';
import { jobStatusText } from '../../state/jobWords';
import { liveJobs } from '../../state/liveJobs';
import { softwareText, submissions } from '../../state/pluginSubmissions';
import {
  farmJobs,
  jobCost,
  loadFarmJobs,
  qcBadge,
  refreshForNews,
  shownJobs,
  useJobView,
  type FarmJob,
  type QcBadge,
} from '../../state/renderJobs';
import { useFarmReturn } from '../../state/farmReach';
import { useStore } from '../../state/store';

export function QcBadgeView({ badge }: { badge: QcBadge }) {
  switch (badge.kind) {
    case 'none':
      return null;
    case 'pending':
      return <span className="kind-badge qc-pending">{t('jobs.qc.none')}</span>;
    case 'passed':
      return <span className="kind-badge qc-passed">{t('jobs.qc.passed')}</span>;
    case 'failed':
      return <span className="kind-badge qc-failed">{t('jobs.qc.failed')}</span>;
    case 'other':
      return <span className="kind-badge">{badge.status ? t('jobs.qc.other', { status: badge.status }) : t('jobs.qc.report')}</span>;
  }
}

/** Tasks, frames, cost and software of one job, each only when the farm gave it. */
export function jobFacts(j: FarmJob): string[] {
  const facts: string[] = [];
  if (j.tasks_total != null)
    facts.push(t('jobs.tasks', { done: j.tasks_done ?? 0, failed: j.tasks_failed ?? 0, total: j.tasks_total }));
  if (j.start_frame != null || j.end_frame != null)
    facts.push(t('jobs.frameRange', { start: j.start_frame ?? '?', end: j.end_frame ?? '?' }));
  const cost = jobCost(j);
  if (cost != null) facts.push(t('jobs.cost', { cost: Number(cost.toFixed(2)) }));
  const software = softwareText(j.render_software_display, j.engine_version_display);
  if (software) facts.push(software);
  return facts;
}

/** The user's jobs on the farm, newest first. */
export function FarmJobs() {
  const list = useStore(farmJobs);
  const live = useStore(liveJobs);
  const plugin = useStore(submissions);
  const jobView = useJobView();
  useEffect(() => {
    void loadFarmJobs();
  }, []);
  useFarmReturn(() => {
    if (farmJobs.get().state === 'failed') void loadFarmJobs();
  });
  // A job just made, or a live event of a job the list does not hold: read again.
  useEffect(() => {
    const news = [
      ...[...live.values()].map((j) => ({ jobId: j.backendJobId, mark: `live${j.seq}` })),
      ...plugin.flatMap((s) => (s.jobId !== null ? [{ jobId: s.jobId, mark: `sub${s.seq}` }] : [])),
    ];
    refreshForNews(news);
  }, [live, plugin, list.state]);
  return (
    <section className="card jobs-card" aria-labelledby="farm-jobs-title">
      <h2 className="card-title" id="farm-jobs-title">{t('jobs.farm')}</h2>
      {list.state === 'loading' && <p className="screen-note jobs-note">{t('jobs.loading')}</p>}
      {list.state === 'failed' && (
        <div className="jobs-failed" role="alert">
          <span>{t('jobs.farmFailed')} {errorText(list.error)}</span>
          <button type="button" className="btn" onClick={() => void loadFarmJobs()}>{t('jobs.retry')}</button>
        </div>
      )}
      {list.state === 'ready' && list.value.length === 0 && live.size === 0 && (
        <p className="screen-note jobs-note">{t('jobs.farmEmpty')}</p>
      )}
      {list.state === 'ready' && list.value.length > 0 && (
        <ul className="job-list">
          {shownJobs(list.value, live).map((j) => (
            <li key={j.job_id} className="job-row" data-job-id={j.job_id}>
              <div className="transfer-head">
                <Link to={jobPath(j.job_id)} className="job-name">{jobView(j.job_id).name}</Link>
                <QcBadgeView badge={qcBadge(j)} />
                <span className={`state job-status-${j.shownState ?? 'unknown'}`}>{jobStatusText(j.shownState)}</span>
              </div>
              {j.shownProgress != null && <ProgressBar value={Math.max(0, Math.min(1, j.shownProgress / 100))} label={j.scene_name ?? ''} />}
              <div className="transfer-meta">
                {j.shownProgress != null && <span>{t('jobs.progress', { percent: Math.round(j.shownProgress) })}</span>}
                {jobFacts(j).map((f) => <span key={f}>{f}</span>)}
                {j.created_at && <span className="meta-time">{formatDateText(j.created_at)}</span>}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
