import { useEffect } from 'react';
import { ToastHost } from './frame/ErrorToast';
import { Nav } from './frame/Nav';
import { QuitDialog } from './frame/QuitDialog';
import { TitleBar } from './frame/TitleBar';
import { showNotice } from './frame/toasts';
import { t } from './i18n';
import { listen } from './ipc';
import { navigate, usePath, useRoute } from './router';
import { SignInScreen } from './screens/SignIn';
import { Screen } from './screens/Screens';
import { checkSession, session } from './state/session';
import { loadSettings } from './state/settings';
import { reportScreen, startUp } from './state/startup';
import { useStore } from './state/store';

export function App() {
  const route = useRoute();
  const path = usePath();
  const who = useStore(session);

  useEffect(() => {
    void loadSettings().catch(() => {});
    void startUp().finally(() => checkSession());
  }, []);

  // The tray menu asks for a screen with its route.
  useEffect(() => {
    const offs = [
      listen<unknown>('lifecycle-navigate', (p) => {
        if (typeof p === 'string' && p.startsWith('/')) navigate(p);
      }),
      listen<unknown>('lifecycle-hidden-first', () => showNotice(t('notice.hiddenFirst'))),
      listen<unknown>('lifecycle-paused', (paused) => showNotice(t(paused === true ? 'notice.paused' : 'notice.resumed'))),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const signedOut = who.state === 'signed_out';
  useEffect(() => {
    if (!signedOut && who.state !== 'checking') reportScreen(path);
  }, [path, signedOut, who.state]);

  return (
    <div className="app">
      <TitleBar />
      {signedOut ? (
        <SignInScreen />
      ) : (
        <div className="app-body">
          <Nav />
          <main className="content">
            {who.state === 'offline' && <div className="banner" role="status">{t('signin.offline')}</div>}
            <Screen route={route} />
          </main>
        </div>
      )}
      <QuitDialog />
      <ToastHost />
    </div>
  );
}
