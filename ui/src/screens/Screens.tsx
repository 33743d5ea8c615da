import { Link } from '../frame/Nav';
import { t } from '../i18n';
import { DEFAULT_PATH, type Route } from '../router';
import { JobsScreen } from './Jobs';
import { AssistantScreen } from './Assistant';
import { DccSetupScreen } from './DccSetup';
import { JobDetail } from './jobs/JobDetail';
import { SettingsScreen } from './Settings';
import { SpacesScreen } from './Spaces';
import { TransfersScreen } from './Transfers';

/** The screen of a shown route; the others have none yet. */
export function Screen({ route }: { route: Route }) {
  switch (route.name) {
    case 'jobs':
      return <JobsScreen />;
    case 'spaces':
      return <SpacesScreen />;
    case 'transfers':
      return <TransfersScreen />;
    case 'dcc-setup':
      return <DccSetupScreen />;
    case 'settings':
      return <SettingsScreen />;
    case 'job':
      return <JobDetail jobId={route.jobId} />;
    case 'assistant':
      return <AssistantScreen />;
    case 'not-found':
      return (
        <section className="screen">
          <h1 className="screen-title">{t('notFound.title')}</h1>
          <p className="screen-note">
            {t('notFound.body', { path: route.path })} <Link to={DEFAULT_PATH}>{t('notFound.back')}</Link>
          </p>
        </section>
      );
    default:
      return null;
  }
}
