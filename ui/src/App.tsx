import { useEffect } from 'react';
import { ToastHost } from './frame/ErrorToast';
import { Nav } from './frame/Nav';
import { TitleBar } from './frame/TitleBar';
import { listen } from './ipc';
import { navigate, useRoute } from './router';
import { Screen } from './screens/Screens';

export function App() {
  const route = useRoute();

  // The tray menu asks for a screen with its route.
  useEffect(
    () =>
      listen<unknown>('lifecycle-navigate', (path) => {
        if (typeof path === 'string' && path.startsWith('/')) navigate(path);
      }),
    [],
  );

  return (
    <div className="app">
      <TitleBar />
      <div className="app-body">
        <Nav />
        <main className="content">
          <Screen route={route} />
        </main>
      </div>
      <ToastHost />
    </div>
  );
}
