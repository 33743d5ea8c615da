import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { CoreLink } from './frame/CoreLink';
import { ToastHost } from './frame/ErrorToast';
import { dismissToast, NOTICE_MS, showError, showNotice, useToasts } from './frame/toasts';
import { setLocale, t } from './i18n';
import { AutoDownloadSettings, LogFolderCard } from './screens/AutoDownloadSettings';
import { NotificationsCard } from './screens/NotificationsCard';
import { SignInScreen } from './screens/SignIn';
import { TransfersScreen } from './screens/Transfers';
import { notifyPrefs } from './state/notifyPrefs';
import { session, signIn, watchSessionEnd } from './state/session';
import { startNotices, takeStartNotices } from './state/startup';
import { answers, calls, failHandlers, handlers, linkHandlers, resetNative } from './testing/fakeNative';

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});
const flush = () => act(async () => {});
const toastTexts = () => [...container.querySelectorAll('.toast-text')].map((e) => e.textContent);

function ClearToasts() {
  const all = useToasts();
  return <button type="button" data-testid="clear" onClick={() => all.forEach((toast) => dismissToast(toast.id))} />;
}
async function clearToasts() {
  await act(async () => root.render(<ClearToasts />));
  await act(async () => container.querySelector<HTMLButtonElement>('[data-testid=clear]')!.click());
}

describe('toasts', () => {
  beforeEach(clearToasts);

  it('let a notice go by itself, and keep a failure until it is closed', async () => {
    vi.useFakeTimers();
    act(() => root.render(<ToastHost />));
    act(() => {
      showNotice('Transfers are paused.');
      showError({ code: 'uploads.quota-exceeded', message: 'HTTP 507' });
    });
    expect(toastTexts()).toEqual(['Transfers are paused.', t('err.uploads.quota-exceeded')]);
    act(() => vi.advanceTimersByTime(NOTICE_MS + 10));
    expect(toastTexts()).toEqual([t('err.uploads.quota-exceeded')]);
    act(() => (container.querySelector('.toast-close') as HTMLButtonElement).click());
    expect(toastTexts()).toEqual([]);
  });

  it('tell a transfer that ended meanwhile as a notice that goes by itself, in the language shown now', async () => {
    vi.useFakeTimers();
    act(() => root.render(<ToastHost />));
    act(() => void showError({ code: 'transfers.unknown-id', message: 'no running transfer with id "7"' }));
    expect(toastTexts()).toEqual(['This transfer is no longer running.']);
    expect(container.querySelector('.toast')?.classList.contains('toast-info')).toBe(true);
    act(() => setLocale('ja'));
    expect(toastTexts()).toEqual(['この転送はもう実行されていません。']);
    act(() => setLocale('en-US'));
    act(() => vi.advanceTimersByTime(NOTICE_MS + 10));
    expect(toastTexts()).toEqual([]);
  });

  it('name their close button in the page’s language', async () => {
    act(() => root.render(<ToastHost />));
    act(() => void showError('x'));
    expect(container.querySelector('.toast-close')?.getAttribute('aria-label')).toBe(t('frame.dismiss'));
  });
});

describe('a core that no longer answers', () => {
  it('is told over the frozen screen until it answers again; one started anew is read afresh', () => {
    const reload = vi.fn();
    act(() => root.render(<CoreLink reload={reload} />));
    const tell = (state: string) => act(() => linkHandlers.forEach((h) => h(state)));
    expect(container.querySelector('[data-testid=core-gone]')).toBeNull();
    tell('down');
    expect(container.querySelector('[data-testid=core-gone]')?.textContent).toBe(
      'Plover Mantic is not answeringThe application no longer answers this page, so what it shows may be out of date. It reconnects by itself as soon as the application runs again.');
    tell('up');
    expect(container.querySelector('[data-testid=core-gone]')).toBeNull();
    expect(reload).not.toHaveBeenCalled();
    tell('restarted');
    expect(reload).toHaveBeenCalledTimes(1);
  });
});

describe('a session that ends by itself', () => {
  const user = { user: { id: 7, email: 'demo@example.com', username: 'demo' }, space_prefix: 'u7/', features: { ui_v2: true } };
  beforeEach(clearToasts);

  it('brings the sign-in back with the user name filled in and the reason, which stays until the user is back', async () => {
    vi.useFakeTimers();
    session.set({ state: 'signed_in', user, credits: null });
    const stop = watchSessionEnd();
    try {
      act(() => {
        for (const h of [...failHandlers]) h('spaces_list', { code: 'auth.expired', message: 'expired' });
      });
      expect(session.get().state).toBe('signed_out');
      act(() =>
        root.render(
          <>
            <SignInScreen />
            <ToastHost />
          </>,
        ),
      );
      expect(container.querySelector<HTMLInputElement>('input[name=username]')!.value).toBe('demo');
      expect(document.activeElement).toBe(container.querySelector('input[name=password]'));
      const reason = () => container.querySelector('[data-testid=signin-ended]')?.textContent ?? null;
      // The user comes back to the window long after: the screen still says why.
      act(() => vi.advanceTimersByTime(NOTICE_MS * 6));
      expect(reason()).toBe(t('err.auth.expired'));
      expect(toastTexts()).toEqual([]);

      answers.auth_login = () => ({ ...user, credits: 1 });
      await act(async () => signIn('demo', 'pw', true));
      expect(reason()).toBeNull();
    } finally {
      stop();
      vi.useRealTimers();
    }
  });
});

describe('the first hide of the window', () => {
  it('is not told inside the page that has just been hidden', async () => {
    answers.auth_session_state = () => 'signed_out';
    const { App } = await import('./App');
    await act(async () => root.render(<App />));
    await flush();
    await clearToasts();
    await act(async () => root.render(<App />));
    await act(async () => handlers.get('lifecycle-hidden-first')?.(null));
    expect(toastTexts()).not.toContain(t('notice.hiddenFirst'));
  });
});

describe('settings cards', () => {
  const config = (modeChosen: boolean) => {
    answers.auto_download_config_get = () => ({ enabled: true, destFolder: '/d', mode: 'all_from_this_machine', modeChosen });
    answers.output_dirs_scan = () => ({ entries: [], truncated: false });
    answers.log_dir_get = () => '/home/u/.local/share/pmf/logs';
  };
  const segments = () =>
    [...container.querySelectorAll('[role=radiogroup] .segment')].map((b) => [b.textContent, b.getAttribute('aria-checked'), b.classList.contains('segment-on')]);

  it.each<[boolean, [string, string, boolean][], string | null]>([
    [false, [[t('autodl.mode.ticked'), 'false', false], [t('autodl.mode.all_from_this_machine'), 'true', true]], t('autodl.modeDefault')],
    [true, [[t('autodl.mode.ticked'), 'false', false], [t('autodl.mode.all_from_this_machine'), 'true', true]], null],
  ])('the automatic downloads mode shows the mode in force, and that it is the default until chosen (chosen: %s)', async (chosen, shown, note) => {
    config(chosen);
    await act(async () => root.render(<AutoDownloadSettings uiV2 />));
    await flush();
    expect(segments()).toEqual(shown);
    expect(container.querySelector('[data-testid=autodl-mode-default]')?.textContent ?? null).toBe(note);
  });

  it('keep the log folder out of the automatic downloads card, in a card of its own', async () => {
    config(true);
    await act(async () =>
      root.render(
        <>
          <AutoDownloadSettings uiV2 />
          <LogFolderCard />
        </>,
      ),
    );
    await flush();
    expect(container.querySelector('[data-testid=autodl-settings]')!.textContent).not.toContain(t('autodl.logFolder'));
    const card = container.querySelector('[data-testid=log-folder]')!;
    expect(card.querySelector('.card-title')?.textContent).toBe(t('settings.logs'));
    expect(card.textContent).toContain('/home/u/.local/share/pmf/logs');
  });

  it.each([true, false])('show the kinds of notifications as in force only while notifications are on (%s)', async (enabled) => {
    answers.notify_prefs_get = () => ({ enabled, asked: true, kinds: ['failed', 'completed'] });
    notifyPrefs.set(null);
    await act(async () => root.render(<NotificationsCard />));
    await flush();
    const ticks = ['failed', 'completed'].map((k) => container.querySelector<HTMLInputElement>(`#set-notify-${k}`)!);
    // The stored ticks stay as they are.
    expect(ticks.map((b) => b.checked)).toEqual([true, true]);
    expect(ticks.map((b) => b.disabled)).toEqual([!enabled, !enabled]);
  });
});

describe('the start’s notices', () => {
  beforeEach(async () => {
    await clearToasts();
    startNotices.set([]);
  });

  it('tell what the start did, each until it is closed, from one call', async () => {
    answers.lifecycle_start_notices = () => [
      { code: 'shell.database-damaged', params: { copy: '/d/resume.sqlite3.damaged-2026-01-02', lost: ['history', 'bell'] } },
      { code: 'transfers.history-unavailable', params: {} },
    ];
    vi.useFakeTimers();
    act(() => root.render(<ToastHost />));
    await act(() => takeStartNotices());
    const told = [
      'The application’s data was damaged, so it started with fresh data; the damaged file was kept as '
        + '/d/resume.sqlite3.damaged-2026-01-02. Lost: the history of transfers, the messages of the bell.',
      t('err.transfers.history-unavailable'),
    ];
    expect(toastTexts()).toEqual(told);
    act(() => vi.advanceTimersByTime(NOTICE_MS * 3));
    expect(toastTexts()).toEqual(told);
    expect(calls.filter((c) => c.cmd === 'lifecycle_start_notices')).toHaveLength(1);
  });

  it('leave the history’s screen saying why it is empty', async () => {
    answers.transfers_list = () => [];
    answers.lifecycle_start_notices = () => [{ code: 'transfers.history-unavailable', params: {} }];
    act(() => root.render(<TransfersScreen />));
    await flush();
    expect(container.querySelector('[data-testid=history-unavailable]')).toBeNull();
    await act(() => takeStartNotices());
    expect(container.querySelector('[data-testid=history-unavailable]')?.textContent).toBe(t('err.transfers.history-unavailable'));
  });
});
