import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { formatBytes, formatTime } from './format';
import { setLocale, t, UI_LOCALES } from './i18n';
import { answers, calls, resetNative } from './testing/fakeNative';
import { session } from './state/session';
import { uiFlag } from './state/startup';

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
  window.sessionStorage.clear();
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  setLocale('en-US');
});

const flush = () => act(async () => {});
const user = { user: { id: 7, email: null, username: 'demo' }, space_prefix: 'u7/', features: { ui_v2: true } };
const toasts = () => [...document.querySelectorAll('.toast')].map((e) => [e.className.includes('toast-info') ? 'info' : 'error', e.querySelector('.toast-text')?.textContent]);

async function showApp(path = '/spaces') {
  window.history.replaceState(null, '', path);
  session.set({ state: 'checking', user: null, credits: null });
  const { App } = await import('./App');
  await act(async () => root.render(<App />));
  for (let i = 0; i < 5; i++) await flush();
}

describe('an ended session', () => {
  it.each(['auth.expired', 'auth.reuse-detected', 'auth.no-token'] as const)('%s on any screen brings the sign-in back saying why, once', async (code) => {
    answers.auth_session_state = () => 'signed_in';
    answers.auth_current_user = () => user;
    answers.spaces_list = () => {
      throw { code, message: 'the farm revoked the tokens' };
    };
    await showApp();
    expect(container.querySelector('form.signin-card')).not.toBeNull();
    expect(container.querySelector('.screen-spaces')).toBeNull();
    // The sign-in screen says why; the screen's failed call adds no toast of its own.
    expect(container.querySelector('[data-testid=signin-ended]')?.textContent).toBe(t(`err.${code}`));
    expect(toasts()).toEqual([]);
  });

  it('keeps the screen for failures that do not end the session', async () => {
    answers.auth_session_state = () => 'signed_in';
    answers.auth_current_user = () => user;
    answers.spaces_list = () => {
      throw { code: 'api.server-error', message: 'HTTP 503: service unavailable' };
    };
    await showApp();
    expect(container.querySelector('form.signin-card')).toBeNull();
    // The failed folder names the reason and what to do, on the screen itself.
    expect(container.querySelector('[data-testid=failed-reason]')?.textContent).toBe(t('err.api.server-error'));
    expect(container.querySelector('.empty-failed')?.textContent).toContain('Check your connection and try again.');
  });
});

describe('sign-in', () => {
  const signIn = async (remembered: boolean | undefined, remember: boolean) => {
    answers.auth_login = () => ({ ...user, credits: 4, features: { ui_v2: true }, ...(remembered === undefined ? {} : { remembered }) });
    const { signIn: go } = await import('./state/session');
    await act(async () => go('demo', 'pw', remember));
  };

  it.each<[string, boolean | undefined, boolean, boolean]>([
    ['a store that refused', false, true, true],
    ['a stored sign-in', undefined, true, false],
    ['a sign-in for this run asked for', undefined, false, false],
  ])('after %s tells whether it lasts past this run', async (_what, remembered, remember, told) => {
    const { ToastHost } = await import('./frame/ErrorToast');
    act(() => root.render(<ToastHost />));
    const notices = () => toasts().filter(([, text]) => text === t('signin.sessionOnly')).length;
    const before = notices();
    await signIn(remembered, remember);
    expect(session.get().state).toBe('signed_in');
    expect(notices() - before).toBe(told ? 1 : 0);
  });

  it('offers the zoom as soon as the account runs the new tree', async () => {
    uiFlag.set({ ui_v2: false, known: false });
    answers.app_settings_get = () => ({ uiTheme: 'dark', spacesView: '[]', uploadOverwrite: 'keep', closeHides: true });
    const { SettingsScreen } = await import('./screens/Settings');
    act(() => root.render(<SettingsScreen />));
    await flush();
    expect(container.textContent).not.toContain('Zoom');
    await signIn(undefined, true);
    expect(container.textContent).toContain('Zoom');
  });
});

describe('settings', () => {
  it('switches start at log-on and shows the overwrite rule as information', async () => {
    answers.app_settings_get = () => ({ uiTheme: 'dark', spacesView: '[]', uploadOverwrite: 'keep', closeHides: true });
    let enabled = true;
    answers.autostart_get = () => enabled;
    answers.autostart_set = (a) => (enabled = a.enabled as boolean);
    const { SettingsScreen } = await import('./screens/Settings');
    act(() => root.render(<SettingsScreen />));
    await flush();
    const sw = container.querySelector<HTMLInputElement>('#set-autostart')!;
    expect(sw.checked).toBe(true);
    await act(async () => sw.click());
    expect(calls.find((c) => c.cmd === 'autostart_set')?.args).toEqual({ enabled: false });
    expect(container.querySelector<HTMLInputElement>('#set-autostart')!.checked).toBe(false);
    const info = container.querySelector('[data-testid=upload-overwrite]')!;
    expect(info.textContent).toContain('Kept; only new files are sent');
    expect(info.querySelector('input, button, select')).toBeNull();
  });

  it('asks before signing out while transfers run, as quitting does, and signs out at once otherwise', async () => {
    answers.app_settings_get = () => ({ uiTheme: 'dark', spacesView: '[]', uploadOverwrite: 'keep', closeHides: true });
    answers.auth_logout = () => null;
    let census: { plugin: string[]; ups: number; downs: number; autos: number; kept?: string[] } = { plugin: [], ups: 2, downs: 0, autos: 0 };
    answers.transfers_census = () => census;
    session.set({ state: 'signed_in', user, credits: null });
    const { SettingsScreen } = await import('./screens/Settings');
    act(() => root.render(<SettingsScreen />));
    await flush();
    const byText = (label: string) => [...container.querySelectorAll('button')].find((b) => b.textContent === label)!;
    await act(async () => byText('Sign out').click());
    await flush();
    const dialog = container.querySelector('[role=alertdialog]');
    expect(dialog?.textContent).toContain('Uploads running: 2');
    expect(calls.some((c) => c.cmd === 'auth_logout')).toBe(false);
    await act(async () => byText('Stay signed in').click());
    expect(container.querySelector('[role=alertdialog]')).toBeNull();
    expect(calls.some((c) => c.cmd === 'auth_logout')).toBe(false);
    await act(async () => byText('Sign out').click());
    await flush();
    await act(async () => byText('Sign out anyway').click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'auth_logout')).toHaveLength(1);
    // A scene from a 3D app on its way asks the same question, and says it is kept.
    census = { plugin: ['shot_010.mb'], ups: 0, downs: 0, autos: 0 };
    session.set({ state: 'signed_in', user, credits: null });
    await flush();
    await act(async () => byText('Sign out').click());
    await flush();
    expect(container.querySelector('[role=alertdialog]')?.textContent).toContain(
      'Scenes from a 3D app: shot_010.mb — kept; they go on once you sign in again');
    expect(calls.filter((c) => c.cmd === 'auth_logout')).toHaveLength(1);
    await act(async () => byText('Sign out anyway').click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'auth_logout')).toHaveLength(2);
    // Kept scenes that do not upload now are held for the next sign-in too: every one is named.
    for (const [plugin, names] of [[['shot_010.mb'], 'shot_010.mb, shot_020.mb'], [[], 'shot_020.mb']] as const) {
      census = { plugin: [...plugin], ups: 0, downs: 0, autos: 0, kept: ['shot_020.mb'] };
      session.set({ state: 'signed_in', user, credits: null });
      await flush();
      await act(async () => byText('Sign out').click());
      await flush();
      expect(container.querySelector('[role=alertdialog]')?.textContent).toContain(
        `Scenes from a 3D app: ${names} — kept; they go on once you sign in again`);
      await act(async () => byText('Sign out anyway').click());
      await flush();
    }
    expect(calls.filter((c) => c.cmd === 'auth_logout')).toHaveLength(4);
    // Nothing running: no question.
    census = { plugin: [], ups: 0, downs: 0, autos: 0 };
    session.set({ state: 'signed_in', user, credits: null });
    await flush();
    await act(async () => byText('Sign out').click());
    await flush();
    expect(container.querySelector('[role=alertdialog]')).toBeNull();
    expect(calls.filter((c) => c.cmd === 'auth_logout')).toHaveLength(5);
  });

  it('has no start-at-log-on switch on a shell without it', async () => {
    answers.app_settings_get = () => ({ uiTheme: 'dark', spacesView: '[]', uploadOverwrite: 'keep', closeHides: true });
    const { SettingsScreen } = await import('./screens/Settings');
    act(() => root.render(<SettingsScreen />));
    await flush();
    expect(container.querySelector('#set-autostart')).toBeNull();
  });
});

describe('credits', () => {
  it('are read with a session found at start, not only after a fresh sign-in', async () => {
    answers.auth_session_state = () => 'signed_in';
    answers.auth_current_user = () => user;
    answers.credits_check = () => 42;
    answers.spaces_list = () => ({ entries: [], next_cursor: null });
    await showApp();
    expect(container.querySelector('[data-testid=nav-account]')?.textContent).toContain('42 credits');
  });
});

describe("the page's language", () => {
  // tag, 1.5 kB, 12,345 items: one spelling of the unit in every language, the number and
  // the space before the unit the language's own.
  it.each<[string, string, string]>([
    ['en-US', '1.5 kB', '12,345'],
    ['de-DE', '1,5 kB', '12.345'],
    ['fr-FR', '1,5\u202fkB', '12\u202f345'],
    ['ja', '1.5 kB', '12,345'],
    ['ko', '1.5 kB', '12,345'],
  ])('%s writes sizes and counts its own way', async (tag, size, count) => {
    setLocale(tag);
    expect(formatBytes(1500)).toBe(size);
    expect(formatBytes(500_000_000)).toBe(size.replace(/1.5/, '500').replace('kB', 'MB'));
    const { countText } = await import('./screens/Spaces');
    expect(countText(12345, false)).toContain(count);
  });

  it('writes dates in the language shown', () => {
    const at = Date.UTC(2026, 11, 17, 1, 10) / 1000;
    setLocale('en-US');
    const en = formatTime(at);
    setLocale('de-DE');
    const de = formatTime(at);
    expect(de).not.toBe(en);
    expect(de).toMatch(/Dez/);
  });

  it.each(UI_LOCALES)('%s has a form for one and for many of every counted text', (tag) => {
    setLocale(tag);
    for (const key of ['upload.resumedNote', 'download.resumed', 'upload.omitted', 'download.omitted', 'outcome.notSent', 'outcome.notDownloaded'] as const) {
      const one = t(key, { count: 1 });
      const many = t(key, { count: 5 });
      expect(one, key).not.toBe(key);
      expect(many, key).toContain('5');
      expect(many, key).not.toContain('{');
    }
  });
});
