import { useEffect } from 'react';
import { t } from '../../i18n';
import { refreshCredits } from '../../state/renderJobs';
import { session } from '../../state/session';
import { useStore } from '../../state/store';
import { FarmJobs } from './FarmJobs';
import { RenderQueue } from './RenderQueue';

/** The credits, read again whenever the jobs are shown; the navigation shows the same figure. */
export function CreditsFigure() {
  const who = useStore(session);
  useEffect(() => {
    void refreshCredits();
  }, []);
  if (who.credits == null) return null;
  return <span className="jobs-credits" data-testid="jobs-credits">{t('jobs.credits', { credits: who.credits })}</span>;
}

/** The credits, the farm list and the local queue, for the Jobs screen beside the live list. */
export function RenderJobsSection() {
  return (
    <>
      <div className="jobs-card-head">
        <CreditsFigure />
      </div>
      <FarmJobs />
      <RenderQueue />
    </>
  );
}
