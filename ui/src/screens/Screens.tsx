import { Link } from '../frame/Nav';
import type { Route } from '../router';
import { SettingsScreen } from './Settings';
import { SpacesScreen } from './Spaces';
import { TransfersScreen } from './Transfers';

function Placeholder({ title, what }: { title: string; what: string }) {
  return (
    <section className="screen">
      <h1 className="screen-title">{title}</h1>
      <p className="screen-note">{what}</p>
    </section>
  );
}

export function Screen({ route }: { route: Route }) {
  switch (route.name) {
    case 'jobs':
      return <Placeholder title="Render jobs" what="The list of your render jobs will be here." />;
    case 'job':
      return (
        <Placeholder title={`Render job ${route.jobId}`} what="The details of this render job will be here." />
      );
    case 'assistant':
      return <Placeholder title="Assistant" what="The farm assistant will be here." />;
    case 'spaces':
      return <SpacesScreen />;
    case 'transfers':
      return <TransfersScreen />;
    case 'dcc-setup':
      return <Placeholder title="3D apps and plug-ins" what="Your 3D programs and their farm plug-ins will be here." />;
    case 'settings':
      return <SettingsScreen />;
    case 'not-found':
      return (
        <section className="screen">
          <h1 className="screen-title">Page not found</h1>
          <p className="screen-note">
            There is no screen at {route.path}. <Link to="/jobs">Go to render jobs</Link>
          </p>
        </section>
      );
  }
}
