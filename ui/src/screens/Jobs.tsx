import { errorText } from '../frame/errorText';
import { t } from '../i18n';
import { liveFailure, liveJobs, sortedJobs, subscribeLive, type LiveJob } from '../state/liveJobs';
import { useEffect } from 'react';
import { jobStatusText } from '../state/jobWords';
import { startSubmissions, submissions } from '../state/pluginSubmissions';
import { farmJobs, queue, useJobView, type JobView } from '../state/renderJobs';
import { useFarmReturn } from '../state/farmReach';
import { useStore } from '../state/store';
import { PluginSubmissionsSection } from './jobs/PluginSubmissions';
import { RenderJobsSection } from './jobs/RenderJobsSection';

function percentText(p: number | null): string {
  return p === null ? t('jobs.percentUnknown') : t('jobs.percent', { percent: Math.round(p * 10) / 10 });
}

function JobRow({ job, view }: { job: LiveJob; view: JobView }) {
  // The newest the page knows, as the other lists show the same job.
  const state = view.now?.state ?? job.state;
  const percent = view.now ? view.now.percent : job.percent;
  const width = percent === null ? 0 : Math.max(0, Math.min(100, percent));
  return (
    <tr className="live-job" data-job={job.backendJobId}>
      <td className="live-job-id">{view.name}</td>
      <td className={`live-job-status job-status-${state ?? 'unknown'}`}>{jobStatusText(state)}</td>
      <td className="live-job-progress">
        <span className="live-job-bar" aria-hidden="true">
          <span className="live-job-fill" style={{ width: `${width}%` }} />
        </span>
        <span className="live-job-percent">{percentText(percent)}</span>
      </td>
      <td className="live-job-frames">{t('jobs.frames', { frame: job.frame, total: job.totalFrames })}</td>
      <td className="live-job-message">{job.message ?? ''}</td>
    </tr>
  );
}

/**
 * The signed-in user's farm jobs as the realtime feed keeps them, newest first,
 * then the farm's job list and the local submission queue.
 */
export function JobsScreen() {
  const jobs = sortedJobs(useStore(liveJobs));
  const failure = useStore(liveFailure);
  const farm = useStore(farmJobs);
  const rows = useStore(queue);
  const plugin = useStore(submissions);
  const jobView = useJobView();
  useEffect(() => startSubmissions(), []);
  useFarmReturn(() => {
    if (liveFailure.get() !== null) void subscribeLive();
  });
  // The empty state only when there is nothing at all: no live job, no job
  // on the farm, no request waiting here and no plug-in submission.
  const nothing =
    failure === null &&
    jobs.length === 0 &&
    farm.state === 'ready' &&
    farm.value.length === 0 &&
    !(rows.state === 'ready' && rows.value.length > 0) &&
    plugin.length === 0;
  return (
    <section className="screen">
      <header className="screen-head">
        <h1 className="screen-title">{t('jobs.title')}</h1>
      </header>
      <PluginSubmissionsSection />
      {failure !== null && jobs.length === 0 && (
        <div className="empty empty-failed" role="status">
          <div className="empty-mark" aria-hidden="true" />
          <h2 className="empty-title">{t('jobs.unavailable')}</h2>
          <p className="screen-note">{errorText(failure)}</p>
          <button type="button" className="btn" onClick={() => void subscribeLive()}>{t('spaces.retry')}</button>
        </div>
      )}
      {nothing && (
        <div className="empty">
          <div className="empty-mark" aria-hidden="true" />
          <h2 className="empty-title">{t('jobs.empty')}</h2>
          <p className="screen-note">{t('jobs.emptyNote')}</p>
        </div>
      )}
      {jobs.length > 0 && (
        <table className="live-jobs">
          <thead>
            <tr>
              <th scope="col">{t('jobs.col.job')}</th>
              <th scope="col">{t('jobs.col.status')}</th>
              <th scope="col">{t('jobs.col.progress')}</th>
              <th scope="col">{t('jobs.col.frames')}</th>
              <th scope="col">{t('jobs.col.message')}</th>
            </tr>
          </thead>
          <tbody>
            {jobs.map((j) => (
              <JobRow key={j.backendJobId} job={j} view={jobView(j.backendJobId)} />
            ))}
          </tbody>
        </table>
      )}
      <RenderJobsSection />
    </section>
  );
}
