import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A fake native side: each command answers from `answers`, every call is recorded.
vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { errorText, retryAfter } from './frame/errorText';
import { answers, calls, handlers, resetNative } from './testing/fakeNative';
import { formatWait } from './i18n';
import { formatBytes, formatEta, formatSpeed, fraction } from './format';
import { resolveTheme, applyTheme } from './state/settings';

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

describe('error texts', () => {
  it.each([
    [{ code: 'auth.invalid-credentials', message: 'login HTTP 401: ' }, 'The user name or password is not right.'],
    [{ code: 'auth.lockout', message: 'login HTTP 423: ', retryAfterSecs: 60 }, 'Too many failed sign-ins. Please wait before trying again.'],
    [{ code: 'farm.something-new', message: '<b>as typed</b>' }, '<b>as typed</b>'],
    [{ code: 'farm.something-new', message: '  ' }, 'Something went wrong.'],
    // An outage comes as the farm's trouble by its code; its own words are never read.
    [{ code: 'api.server-error', message: 'HTTP 503: service unavailable' }, 'The farm had a problem answering. Please try again later.'],
    [{ code: 'farm.something-new', message: 'HTTP 503 Service Unavailable' }, 'HTTP 503 Service Unavailable'],
    [{ code: 'uploads.stat-failed', message: '/x/a.exr: gone', params: { path: '/x/a.exr' } },
      'This file could not be read: /x/a.exr. Check that it is still there and that you may open it, then try again.'],
    ['unknown command x', 'unknown command x'],
    [new Error('boom'), 'boom'],
    [undefined, 'Something went wrong.'],
  ])('%j shows %s', (error, text) => {
    expect(errorText(error)).toBe(text);
  });

  it('reads only a positive finite wait', () => {
    expect(retryAfter({ code: 'auth.throttled', message: '', retryAfterSecs: 30 })).toBe(30);
    expect(retryAfter({ code: 'auth.throttled', message: '', retryAfterSecs: 0 })).toBeUndefined();
    expect(retryAfter({ code: 'auth.throttled', message: '' })).toBeUndefined();
    expect(retryAfter('text')).toBeUndefined();
  });

  it.each([
    [0, '0 s'],
    [0.2, '1 s'],
    [59, '59 s'],
    [60, '1 min'],
    [125, '2 min 05 s'],
  ])('waits of %d s read %s', (secs, text) => {
    expect(formatWait(secs)).toBe(text);
  });
});

describe('theme', () => {
  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['bogus', false, 'dark'],
  ])('%s with a dark machine %s is %s', (theme, machineDark, which) => {
    expect(resolveTheme(theme, machineDark)).toBe(which);
  });

  it('switches the root class', () => {
    applyTheme('light');
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    applyTheme('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });
});

/** Types into a React-controlled field as a user would. */
function type(selector: string, value: string) {
  const el = container.querySelector<HTMLInputElement>(selector)!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('sign-in', () => {
  it('says what an empty form lacks without asking the farm', async () => {
    const { SignInScreen } = await import('./screens/SignIn');
    act(() => root.render(<SignInScreen />));
    const submit = () => act(async () => container.querySelector<HTMLButtonElement>('button[type=submit]')!.click());
    const error = () => container.querySelector('[data-testid=signin-error]')?.textContent;
    await submit();
    expect(error()).toBe('Enter your user name or e-mail.');
    type('input[name=username]', '   ');
    await submit();
    expect(error()).toBe('Enter your user name or e-mail.');
    type('input[name=username]', 'demo');
    await submit();
    expect(error()).toBe('Enter your password.');
    expect(document.activeElement?.getAttribute('name')).toBe('password');
    expect(calls.some((c) => c.cmd === 'auth_login')).toBe(false);
  });

  it('counts a lock-out down and then lets the user try again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let attempts = 0;
    answers.auth_login = () => {
      attempts++;
      throw { code: 'auth.lockout', message: 'login HTTP 423: ', retryAfterSecs: 3 };
    };
    const { SignInScreen } = await import('./screens/SignIn');
    act(() => root.render(<SignInScreen />));
    type('input[name=username]', 'demo');
    type('input[name=password]', 'pw');
    const button = () => container.querySelector<HTMLButtonElement>('button[type=submit]')!;
    await act(async () => button().click());
    await flush();
    expect(calls.find((c) => c.cmd === 'auth_login')?.args).toEqual({ username: 'demo', password: 'pw', remember: true });
    expect(container.querySelector('[data-testid=signin-error]')?.textContent).toContain('Try again in 3 s.');
    expect(button().disabled).toBe(true);
    await act(async () => void vi.advanceTimersByTime(3500));
    expect(button().disabled).toBe(false);
    expect(attempts).toBe(1);
  });

  it('signs in and keeps the account for the frame', async () => {
    answers.auth_login = () => ({
      user: { id: 7, email: 'a@b.c', username: 'demo' },
      space_prefix: 'u7/',
      credits: 12.5,
      features: { ui_v2: true },
    });
    const { SignInScreen } = await import('./screens/SignIn');
    const { session } = await import('./state/session');
    act(() => root.render(<SignInScreen />));
    type('input[name=username]', 'demo');
    type('input[name=password]', 'pw');
    await act(async () => container.querySelector<HTMLButtonElement>('button[type=submit]')!.click());
    await flush();
    expect(session.get().state).toBe('signed_in');
    expect(session.get().credits).toBe(12.5);
  });
});

describe('quit question', () => {
  it('acknowledges at once, shows the census and confirms the same ask', async () => {
    answers.lifecycle_quit_ack = () => null;
    answers.lifecycle_quit_confirm = () => null;
    answers.transfers_census = () => ({ plugin: ['shot_010'], ups: 2, downs: 1, autos: 1 });
    const { QuitDialog } = await import('./frame/QuitDialog');
    act(() => root.render(<QuitDialog />));
    act(() => handlers.get('lifecycle-quit-ask')!({ seq: 4, census: { plugin: [], ups: 1, downs: 0, autos: 0 } }));
    expect(calls[0]).toEqual({ cmd: 'lifecycle_quit_ack', args: { seq: 4 } });
    await flush();
    const text = container.textContent ?? '';
    // Quitting interrupts the work; the next start takes it up again.
    expect(text).toContain('Work is still in progress. Quitting now interrupts it; it goes on from where it stopped at the next start.');
    expect(text).toContain('Uploads running: 2');
    expect(text).toContain('Downloads running: 1 (of which automatic: 1)');
    expect(text).toContain('shot_010');
    const quit = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Quit anyway')!;
    act(() => quit.click());
    expect(calls.at(-1)).toEqual({ cmd: 'lifecycle_quit_confirm', args: { seq: 4 } });
    expect(container.querySelector('.modal')).toBeNull();
  });
});

describe('update check from the tray', () => {
  const check = 'plugin:updater|check';
  const install = 'plugin:updater|install';
  async function render() {
    const { UpdateDialog } = await import('./frame/UpdateDialog');
    const { ToastHost } = await import('./frame/ErrorToast');
    act(() => root.render(<><UpdateDialog /><ToastHost /></>));
    await act(async () => handlers.get('lifecycle-check-updates')!(null));
    await flush();
  }
  const button = (text: string) => [...container.querySelectorAll('button')].find((b) => b.textContent === text);
  // The toasts live on past the test: the next ones must not meet these.
  afterEach(() => act(() => container.querySelectorAll<HTMLButtonElement>('.toast-close').forEach((b) => b.click())));

  it.each([
    ['the application is current', () => null, 'Plover Mantic is up to date.'],
    ['the check fails', () => Promise.reject('updates: HTTP 500'), 'Could not check for updates. Check the internet connection and try again.'],
  ])('says so when %s', async (_, answer, text) => {
    answers[check] = answer;
    await render();
    expect(container.querySelector('[data-testid=update-dialog]')).toBeNull();
    expect(container.textContent).toContain(text);
    expect(calls.map((c) => c.cmd)).toEqual([check]);
  });

  const download = 'plugin:updater|download';
  const offer = () => ({ currentVersion: '0.1.50', version: '9.0.0', date: '2030-01-02T03:04:05Z', body: 'Faster uploads.' });
  const names = () => [...container.querySelectorAll('[data-testid=update-dialog] button')].map((b) => b.textContent);

  it('shows what is offered, fetches and checks the package only on the user\'s word, then installs', async () => {
    let fetched: (v: unknown) => void = () => {};
    answers[check] = offer;
    answers[download] = () => new Promise((resolve) => (fetched = resolve));
    answers[install] = () => Promise.reject('the install folder cannot be written');
    await render();
    const dialog = container.querySelector('[data-testid=update-dialog]')!;
    // Nothing is called ready before its signature is checked.
    expect(dialog.textContent).toContain('Version 9.0.0 is available. You have version 0.1.50.');
    expect(dialog.textContent).not.toContain('ready');
    expect(dialog.textContent).toContain('Faster uploads.');
    expect(dialog.textContent).not.toContain('2030-01-02T03:04:05Z');
    expect(calls.map((c) => c.cmd)).toEqual([check]);
    // A second pick while the offer is open asks nothing more.
    await act(async () => handlers.get('lifecycle-check-updates')!(null));
    expect(calls.map((c) => c.cmd)).toEqual([check]);

    await act(async () => button('Install and restart')!.click());
    expect(dialog.textContent).toContain('Downloading the update and checking its signature…');
    expect(calls.map((c) => c.cmd)).toEqual([check, download]);
    await act(async () => fetched(null));
    await flush();
    expect(calls.map((c) => c.cmd)).toEqual([check, download, install]);
    expect(dialog.textContent).toContain('The update could not be installed. Please try again later.');
    act(() => button('Later')!.click());
    expect(container.querySelector('[data-testid=update-dialog]')).toBeNull();
  });

  it.each([
    ['a refused signature says so and offers nothing to try again',
      () => Promise.reject({ code: 'updates.signature-refused', message: 'the update package\'s signature does not verify' }),
      'This update does not carry a valid Plover Mantic signature, so it was refused. Nothing was installed.', ['Close']],
    ['a package that could not be fetched may be asked for again',
      () => Promise.reject('update download answered HTTP 502'),
      'The update could not be downloaded. Check the internet connection and try again.', ['Later', 'Install and restart']],
  ])('%s', async (_, answer, words, buttons) => {
    answers[check] = offer;
    answers[download] = answer;
    await render();
    await act(async () => button('Install and restart')!.click());
    await flush();
    const dialog = container.querySelector('[data-testid=update-dialog]')!;
    expect(dialog.textContent).toContain(words);
    expect(names()).toEqual(buttons);
    expect(calls.map((c) => c.cmd)).toEqual([check, download]);
    act(() => button(buttons[0]!)!.click());
    expect(container.querySelector('[data-testid=update-dialog]')).toBeNull();
  });
});

describe('start-up', () => {
  it('opens the last screen, applies the locale and reports screens once per change', async () => {
    window.history.replaceState(null, '', '/spaces');
    answers.ui_flag_get = () => ({ ui_v2: true, known: true });
    answers.ui_locale_get = () => ({ detected: 'de-DE', effective: 'de-DE', chosen: null });
    answers.last_screen_get = () => '/transfers';
    answers.last_screen_set = () => null;
    const { startUp, reportScreen } = await import('./state/startup');
    const { t, setLocale } = await import('./i18n');
    await startUp();
    expect(window.location.pathname).toBe('/transfers');
    expect(t('account.signOut')).toBe('Abmelden');
    expect(t('quit.confirm')).toBe('Trotzdem beenden');
    setLocale('en-US');

    calls.length = 0;
    reportScreen('/settings');
    reportScreen('/settings');
    reportScreen('/nowhere');
    reportScreen('/jobs/12');
    expect(calls.map((c) => c.args.path)).toEqual(['/settings', '/jobs/12']);
  });

  it('reads the interface flag again after a sign-in, which stores the account\'s', async () => {
    let stored = false;
    answers.ui_flag_get = () => ({ ui_v2: stored, known: stored });
    answers.auth_login = () => {
      stored = true;
      return { user: { id: 1, email: null, username: 'demo' }, space_prefix: 'u1', credits: 0, features: { ui_v2: true } };
    };
    const { startUp, uiFlag } = await import('./state/startup');
    const { signIn, session } = await import('./state/session');
    await startUp();
    expect(uiFlag.get()).toEqual({ ui_v2: false, known: false });
    let flagWhenSignedIn: unknown = null;
    const off = session.subscribe(() => {
      if (session.get().state === 'signed_in') flagWhenSignedIn = uiFlag.get();
    });
    await signIn('demo', 'pw', false);
    off();
    // Already current when the signed-in frame first shows.
    expect(flagWhenSignedIn).toEqual({ ui_v2: true, known: true });
  });

  it('keeps the default screen when the shell has none of the commands', async () => {
    window.history.replaceState(null, '', '/jobs');
    const { startUp } = await import('./state/startup');
    await startUp();
    expect(window.location.pathname).toBe('/jobs');
  });
});

describe('progress numbers', () => {
  it.each([
    [formatBytes(0), '0 B'],
    [formatBytes(999), '999 B'],
    [formatBytes(1500), '1.5 kB'],
    [formatBytes(250_000_000), '250 MB'],
    [formatBytes(-1), '—'],
    [formatSpeed(2_000_000), '2.0 MB/s'],
    [formatSpeed(null), ''],
    [formatSpeed(Number.NaN), ''],
    [formatEta(-1), ''],
    [formatEta(42), '42 s left'],
    [formatEta(125), '2 min 05 s left'],
    [formatEta(3 * 3600 + 60), '3 h 01 min left'],
    [String(fraction(5, 0)), '0'],
    [String(fraction(15, 10)), '1'],
    [String(fraction(1, 4)), '0.25'],
  ])('%s reads %s', (got, want) => {
    expect(got).toBe(want);
  });
});

describe('transfers screen', () => {
  const row = (over: Record<string, unknown>) => ({
    id: 1, kind: 'upload', engineId: 'up-1', backendJobId: null, label: 'shots', prefix: null, dest: null,
    bytesTotal: 1000, bytesDone: 250, filesTotal: 4, filesDone: 1, filesFailed: 0, state: 'running', paused: false,
    reasonCode: null, startedAt: 1_700_000_000, updatedAt: null, finishedAt: null,
    live: { bytesPerSec: 2000, currentFile: 'a.exr', lastProgressAt: 1_700_000_001 }, target: null, guideSeen: false,
    ...over,
  });

  it('lists rows with progress, pauses a running upload and reads again on a change', async () => {
    let list = [row({}), row({ id: 2, kind: 'folder', engineId: null, label: 'out', dest: '/home/u/out', state: 'failed', reasonCode: 'downloads.disk-full', finishedAt: 1_700_000_100 })];
    answers.transfers_list = () => list;
    answers.upload_pause = () => null;
    const { TransfersScreen } = await import('./screens/Transfers');
    act(() => root.render(<TransfersScreen />));
    await flush();
    const items = container.querySelectorAll('li.transfer');
    expect(items).toHaveLength(2);
    expect(items[0]!.textContent).toContain('250 B of 1.0 kB');
    expect(items[0]!.textContent).toContain('2.0 kB/s');
    expect(items[0]!.querySelector('[role=progressbar]')!.getAttribute('aria-valuenow')).toBe('25');
    // The reason in words beside the state, never as its code.
    expect(items[1]!.querySelector('[data-testid=transfer-state]')!.textContent).toBe('Failed');
    expect(items[1]!.textContent).toContain('The disk of the download folder /home/u/out is full.');
    expect(items[1]!.textContent).not.toContain('downloads.disk-full');
    expect(items[1]!.querySelector('button')).toBeNull();

    const pause = [...items[0]!.querySelectorAll('button')].find((b) => b.textContent === 'Pause')!;
    await act(async () => pause.click());
    expect(calls.find((c) => c.cmd === 'upload_pause')?.args).toEqual({ id: 'up-1' });

    list = [row({ paused: true })];
    await act(async () => handlers.get('transfers-changed')!(null));
    expect(container.querySelectorAll('li.transfer')).toHaveLength(1);
    expect(container.textContent).toContain('Resume');
  });
});

describe('spaces view preference', () => {
  it('reads the last choice of a folder and moves a new choice to the end', async () => {
    const { viewFor, withView } = await import('./state/spacesView');
    const text = '[["a","grid"],["","list"],["a","list"]]';
    expect(viewFor(text, 'a')).toBe('list');
    expect(viewFor(text, 'b')).toBe('list');
    expect(viewFor('not json', 'a')).toBe('list');
    expect(withView('[["a","grid"],["b","list"]]', 'a', 'list')).toBe('[["b","list"],["a","list"]]');
    expect(withView('[["x","LIST"],{"no":1}]', 'y', 'grid')).toBe('[["y","grid"]]');
  });

  it('keeps at most 200 folders, dropping the oldest', async () => {
    const { withView, parseViews } = await import('./state/spacesView');
    let text = '[]';
    for (let i = 0; i < 205; i++) text = withView(text, `f${i}`, 'grid');
    const pairs = parseViews(text);
    expect(pairs).toHaveLength(200);
    expect(pairs[0]![0]).toBe('f5');
    expect(pairs.at(-1)![0]).toBe('f204');
  });

  it('leaves the application\'s own folder out of the top of the space only', async () => {
    const folder = (key: string, name: string) => ({ key, name, size: 0, is_folder: true, mtime: null });
    answers.spaces_list = (a) =>
      a.prefix == null
        ? { entries: [folder('u7/_plugin_sidecars/', '_plugin_sidecars'), folder('u7/shots/', 'shots'),
          { key: 'u7/_plugin_sidecars.txt', name: '_plugin_sidecars.txt', size: 3, is_folder: false, mtime: null }], next_cursor: null }
        : { entries: [folder('u7/shots/_plugin_sidecars/', '_plugin_sidecars')], next_cursor: null };
    const { SpacesScreen } = await import('./screens/Spaces');
    act(() => root.render(<SpacesScreen />));
    await flush();
    const names = () => [...container.querySelectorAll('.entry-name')].map((n) => n.textContent);
    expect(names()).toEqual(['shots', '_plugin_sidecars.txt']);
    await act(async () => container.querySelector<HTMLButtonElement>('.entry-open')!.click());
    await flush();
    // A folder of that name deeper down is the user's own.
    expect(names()).toEqual(['_plugin_sidecars']);
  });

  it('keeps the folders the core marks as the 3D apps\' under one folder of their own, and the user\'s own of any name apart', async () => {
    const folder = (name: string, scene = false, at = 'u7/') => ({ key: `${at}${name}/`, name, size: 0, is_folder: true, mtime: null, is_scene_folder: scene });
    answers.spaces_list = (a) =>
      a.prefix == null
        ? { entries: [folder('C', true), folder('?', true), folder('autopackage', true), folder('home', true), folder('shots'),
          // The user's own, named like a drive or a root folder of this computer.
          folder('X'), folder('media'), folder('work'),
          { key: 'u7/notes.txt', name: 'notes.txt', size: 3, is_folder: false, mtime: null, is_scene_folder: false }], next_cursor: null }
        : { entries: [folder('C', false, a.prefix as string)], next_cursor: null };
    const { SpacesScreen } = await import('./screens/Spaces');
    act(() => root.render(<SpacesScreen />));
    await flush();
    const names = () => [...container.querySelectorAll('.entry-name')].map((n) => n.textContent);
    expect(names()).toEqual(['media', 'shots', 'work', 'X', 'Scenes from your 3D apps', 'notes.txt']);
    const group = container.querySelector<HTMLButtonElement>('[data-testid=scene-folders]')!;
    expect(group.textContent).toContain('4 folders');
    expect(container.querySelector('[data-testid=folder-count]')!.textContent).toBe('In this folder: 5');
    await act(async () => group.click());
    expect(names()).toEqual(['media', 'shots', 'work', 'X', 'Scenes from your 3D apps', '?', 'autopackage', 'C', 'home', 'notes.txt']);
    // Inside, a scene's folders are as they are.
    const home = [...container.querySelectorAll<HTMLButtonElement>('.entry-open')].find((b) => b.textContent?.includes('home'))!;
    await act(async () => home.click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'spaces_list').at(-1)!.args.prefix).toBe('u7/home/');
    expect(names()).toEqual(['C']);
    expect(calls.some((c) => c.cmd === 'local_paths_kind')).toBe(false);
  });

  it('walks folders and asks before deleting', async () => {
    answers.spaces_list = (a) =>
      a.prefix == null
        ? { entries: [{ key: 'u7/shots/', name: 'shots', size: 0, is_folder: true, mtime: null }], next_cursor: null }
        : { entries: [{ key: 'u7/shots/a.exr', name: 'a.exr', size: 2048, is_folder: false, mtime: null }], next_cursor: null };
    answers.spaces_delete = () => ({ deleted: 1 });
    const { SpacesScreen } = await import('./screens/Spaces');
    act(() => root.render(<SpacesScreen />));
    await flush();
    await act(async () => container.querySelector<HTMLButtonElement>('.entry-open')!.click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'spaces_list').at(-1)!.args.prefix).toBe('u7/shots/');
    expect(container.querySelector('.entry-size')!.textContent).toBe('2.0 kB');
    expect(container.querySelector('.crumbs')!.textContent).toContain('shots');

    act(() => container.querySelector<HTMLButtonElement>('.entry-delete')!.click());
    expect(calls.some((c) => c.cmd === 'spaces_delete')).toBe(false);
    const del = [...container.querySelectorAll('.modal button')].find((b) => b.textContent === 'Delete')!;
    await act(async () => (del as HTMLButtonElement).click());
    expect(calls.find((c) => c.cmd === 'spaces_delete')!.args).toEqual({ key: 'u7/shots/a.exr' });
  });
});

describe('start of the page', () => {
  it('shows the sign-in until a session exists, then the last screen, and tells the tray pause', async () => {
    window.history.replaceState(null, '', '/spaces');
    answers.app_settings_get = () => ({ uiTheme: 'light', spacesView: '[]' });
    answers.auth_session_state = () => 'signed_out';
    answers.last_screen_get = () => '/settings';
    answers.last_screen_set = () => null;
    const { session } = await import('./state/session');
    session.set({ state: 'checking', user: null, credits: null });
    answers.auth_login = () => ({ user: { id: 1, email: null, username: 'demo' }, space_prefix: 'u1', credits: 3, features: { ui_v2: true } });
    const { App } = await import('./App');
    await act(async () => root.render(<App />));
    await flush();
    expect(container.querySelector('form.signin-card')).not.toBeNull();
    expect(container.querySelector('nav.nav')).toBeNull();
    expect(document.documentElement.classList.contains('light')).toBe(true);
    // Nothing is reported as the last screen while the sign-in shows.
    expect(calls.some((c) => c.cmd === 'last_screen_set')).toBe(false);

    type('input[name=username]', 'demo');
    type('input[name=password]', 'pw');
    await act(async () => container.querySelector<HTMLButtonElement>('button[type=submit]')!.click());
    await flush();
    expect(container.querySelector('.screen-title')?.textContent).toBe('Settings');
    // The first screen reported is the one shown: the start route it replaced is never reported.
    expect(calls.find((c) => c.cmd === 'last_screen_set')?.args).toEqual({ path: '/settings' });
    expect(container.querySelector('[data-testid=nav-account]')?.textContent).toContain('3 credits');

    await act(async () => handlers.get('lifecycle-paused')!(true));
    expect(container.querySelector('.toast-info')?.textContent).toContain('Transfers are paused.');
    // The rows of every screen are held by it, not only those of the transfers screen.
    const { transfersPaused } = await import('./state/runs');
    expect(transfersPaused.get()).toBe(true);
  });
});
