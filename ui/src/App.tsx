import { useEffect } from 'react';
import { ToastHost } from './frame/ErrorToast';
import { Nav } from './frame/Nav';
import { CoreLink } from './frame/CoreLink';
import { QuitDialog } from './frame/QuitDialog';
import { TitleBar } from './frame/TitleBar';
import { UpdateDialog } from './frame/UpdateDialog';
import { showError, showNotice } from './frame/toasts';
import { t, useLocale } from './i18n';
import type { Code } from './generated/catalogue';
import { listen } from './ipc';
import { DEFAULT_PATH, isShown, navigate, usePath, useRoute } from './router';
import { SignInScreen } from './screens/SignIn';
import { Screen } from './screens/Screens';
import { listenAutoManage } from './state/plugins';
import { listenSubmitReady } from './state/pluginSubmissions';
import { listenFarmReturns } from './state/farmReach';
import { SubmitPanelHost } from './screens/jobs/PluginSubmissions';
import { AutoManageIntro } from './screens/PluginParts';
import { attachRunning, noteGlobalPause, pendingDrop, readGlobalPause, resumeOnce } from './state/runs';
import { startBell } from './state/bell';
import { startLiveJobs } from './state/liveJobs';
import { refreshCredits } from './state/renderJobs';
import { checkSession, session, watchSessionEnd } from './state/session';
import { loadSettings } from './state/settings';
import { reportScreen, startUp } from './state/startup';
import { useStore } from './state/store';

/** The local paths of a drop event: {paths: [...]} or a bare list. */
export function dropPaths(payload: unknown): string[] {
  const list = Array.isArray(payload) ? payload : (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

export function App() {
  const route = useRoute();
  const path = usePath();
  const who = useStore(session);
  // A language chosen in Settings shows at once on every screen.
  useLocale();

  useEffect(() => {
    void loadSettings().catch(() => {});
    void startUp().finally(() => checkSession());
    // The live job feed: it also carries a forced sign-out, so it runs signed in or not.
    startLiveJobs();
    startBell();
    // The pause of every transfer holds the rows of any screen.
    readGlobalPause();
    // A call that finds the session gone brings the sign-in screen back.
    return watchSessionEnd();
  }, []);

  // The tray menu asks for a screen with its route.
  useEffect(() => {
    const offs = [
      listen<unknown>('lifecycle-navigate', (p) => {
        if (typeof p === 'string' && p.startsWith('/')) navigate(p);
      }),
      // The first hide is told by the desktop (the window that would show it is gone), not here.
      // The tray's pause holds the rows of any screen, not only the transfers screen's.
      listen<unknown>('lifecycle-paused', (paused) => {
        noteGlobalPause(paused);
        showNotice(t(paused === true ? 'notice.paused' : 'notice.resumed'), { cause: 'global-pause' });
      }),
      // A download could not write into its folder (disk full, folder gone), told by the folder's name.
      listen<{ code?: unknown; dest?: unknown } | null>('download-dest-unavailable', (p) => {
        const code = typeof p?.code === 'string' ? p.code : ('downloads.dest-invalid' satisfies Code);
        const dest = typeof p?.dest === 'string' ? p.dest : '';
        showError({ code, message: dest || code, params: { folder: dest } }, { cause: 'download-dest' });
      }),
      // Files and folders dropped on the window, with their local paths from the shell.
      listen<unknown>('drag-drop', (p) => {
        const paths = dropPaths(p);
        if (paths.length === 0) return;
        pendingDrop.set(paths);
        navigate('/spaces');
      }),
      // Automatic plug-in management reports on any screen.
      listenAutoManage(),
      // A plug-in's submission waits for its confirmation: the panel opens as a prompt.
      listenSubmitReady(),
      // Screens whose read failed read again when the farm answers again.
      listenFarmReturns(),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const signedOut = who.state === 'signed_out';
  // Once a session exists: reconnect to running uploads, then take up interrupted ones.
  const signedIn = who.state === 'signed_in';
  useEffect(() => {
    if (!signedIn) return;
    // The navigation shows the credits of any session, not only of a fresh sign-in.
    if (session.get().credits == null) void refreshCredits();
    void attachRunning()
      .then((running) => resumeOnce(running))
      .catch(() => {});
  }, [signedIn]);
  const shown = isShown(route);
  useEffect(() => {
    if (!shown) navigate(DEFAULT_PATH, { replace: true });
  }, [shown]);
  useEffect(() => {
    if (shown && !signedOut && who.state !== 'checking') reportScreen(path);
  }, [path, shown, signedOut, who.state]);

  return (
    <div className="app">
      <TitleBar />
      {signedOut ? (
        <>
          <SignInScreen />
          <ToastHost />
        </>
      ) : (
        <div className="app-body">
          <Nav />
          {/* The toasts take room below the screen, beside the navigation, not across the window. */}
          <div className="app-main">
            <main className="content">
              {who.state === 'offline' && <div className="banner" role="status">{t('signin.offline')}</div>}
              {who.state !== 'checking' && <SubmitPanelHost />}
              {/* Screens read the account's data: not before the session is known. */}
              {shown && who.state !== 'checking' && <Screen route={route} />}
            </main>
            <ToastHost />
          </div>
        </div>
      )}
      <QuitDialog />
      <UpdateDialog />
      <AutoManageIntro />
      <CoreLink />
    </div>
  );
}
