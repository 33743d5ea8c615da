import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () =>
  import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => ({ code: 'internal', message: `${cmd} is not available yet` }))),
);
// The job page's route is shown or not as a test says.
const routes = vi.hoisted(() => ({ jobShown: false }));
vi.mock('./router', async (original) => {
  const real = await original<typeof import('./router')>();
  return { ...real, isShown: (r: Parameters<typeof real.isShown>[0]) => (r.name === 'job' ? routes.jobShown : real.isShown(r)) };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { Bell } from './frame/Bell';
import { useToasts } from './frame/toasts';
import { t } from './i18n';
import { navigate } from './router';
import { NotificationsCard } from './screens/NotificationsCard';
import { bellItems, resetBell, startBell } from './state/bell';
import { notifyPrefs } from './state/notifyPrefs';
import { session, type Session } from './state/session';
import { uiFlag } from './state/startup';
import { answers, calls, handlers, resetNative } from './testing/fakeNative';

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
  resetBell();
  routes.jobShown = false;
  window.history.replaceState(null, '', '/spaces');
  uiFlag.set({ ui_v2: true, known: true });
  session.set({ state: 'signed_in', user: null, credits: null });
  notifyPrefs.set(null);
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  resetBell();
});

const flush = () => act(async () => {});
const lists = () => calls.filter((c) => c.cmd === 'bell_list');
const sessionIs = (state: Session['state']) => act(() => session.set({ state, user: null, credits: null }));
const item = (over: Record<string, unknown> = {}) => ({
  id: 1, kind: 'job_failed', jobId: 7, scene: null, textKey: 'app_v2.shell.bell.job_failed',
  params: { job: 7 }, at: 1_800_000_000, read: false, ...over,
});
const badge = () => container.querySelector('[data-testid="bell-badge"]')?.textContent ?? null;
const openPanel = () => act(() => (container.querySelector('[data-testid="bell-button"]') as HTMLButtonElement).click());
const shownItems = () => [...container.querySelectorAll('[data-testid="bell-item"]')];
const bellChanged = () => act(() => handlers.get('bell-changed')!(null));

async function started(list: unknown[]) {
  answers.bell_list = () => list;
  startBell();
  act(() => root.render(<Bell />));
  await flush();
}

describe('the bell', () => {
  it('counts the unread items on its badge and hides it at 0', async () => {
    await started([item({ id: 3 }), item({ id: 2, read: true }), item({ id: 1 })]);
    expect(lists()).toEqual([{ cmd: 'bell_list', args: { limit: 200 } }]);
    expect(badge()).toBe('2');
    act(() => bellItems.set(bellItems.get().map((i) => ({ ...i, read: true }))));
    expect(badge()).toBeNull();
  });

  it('coalesces re-lists: one in flight, one queued', async () => {
    await started([]);
    let release: (v: unknown) => void = () => {};
    answers.bell_list = () => new Promise((resolve) => (release = resolve));
    bellChanged();
    bellChanged();
    bellChanged();
    expect(lists()).toHaveLength(2);
    await act(async () => release([item()]));
    expect(lists()).toHaveLength(3);
    await act(async () => release([item(), item({ id: 2 })]));
    expect(lists()).toHaveLength(3);
    expect(badge()).toBe('2');
  });

  it('marks one and all without listing again', async () => {
    answers.bell_mark_read = () => 1;
    await started([item({ id: 2, jobId: 8 }), item({ id: 1 })]);
    openPanel();
    await act(async () => (shownItems()[1]!.querySelector('button') as HTMLButtonElement).click());
    expect(calls.filter((c) => c.cmd === 'bell_mark_read').map((c) => c.args)).toEqual([{ ids: [1] }]);
    expect(badge()).toBe('1');
    const all = [...container.querySelectorAll('button')].find((b) => b.textContent === t('bell.markAllRead'))!;
    await act(async () => all.click());
    expect(calls.filter((c) => c.cmd === 'bell_mark_read').at(-1)!.args).toEqual({});
    expect(badge()).toBeNull();
    expect(lists()).toHaveLength(1);
  });

  it('clears on sign-out and lists again after a sign-in', async () => {
    await started([item()]);
    sessionIs('signed_out');
    expect(bellItems.get()).toEqual([]);
    expect(container.querySelector('[data-testid="bell-button"]')).toBeNull();
    sessionIs('signed_in');
    await flush();
    expect(lists()).toHaveLength(2);
    expect(badge()).toBe('1');
    // Offline keeps the bell; back online lists again.
    sessionIs('offline');
    await flush();
    expect(badge()).toBe('1');
    sessionIs('signed_in');
    await flush();
    expect(lists()).toHaveLength(3);
  });

  it('lists nothing while the flag is off or the session is being checked', async () => {
    uiFlag.set({ ui_v2: false, known: true });
    session.set({ state: 'checking', user: null, credits: null });
    await started([item()]);
    bellChanged();
    await flush();
    expect(lists()).toHaveLength(0);
    expect(container.innerHTML).toBe('');
    sessionIs('signed_in');
    await flush();
    expect(lists()).toHaveLength(0);  // the flag is still off
    act(() => uiFlag.set({ ui_v2: true, known: true }));
    await flush();
    expect(lists()).toHaveLength(1);
    expect(badge()).toBe('1');
  });

  // The job by the name every list gives it (its scene and number), the farm's reason beside it.
  it('shows the job by its one name and the reason when there is one, farm texts as text', async () => {
    await started([
      item({ id: 4, jobId: 6, scene: 'shot.blend', params: { job: 6, reason_code: 'The GPU ran out of memory', scene: 'shot.blend' } }),
      item({ id: 3, jobId: 5, params: { job: 5, reason_code: 'render.scene-crashed' } }),
      item({ id: 2, scene: '<b>x</b> & y', params: { job: 7, reason_code: 'out_of_memory', scene: '<b>x</b> & y' } }),
      item({ id: 1, jobId: 9, params: { job: 9 } }),
    ]);
    openPanel();
    const [prose, known, full, bare] = shownItems();
    expect(prose!.querySelector('.bell-item-text')!.textContent).toBe('shot.blend (job 6) failed');
    expect(prose!.querySelector('.bell-item-reason')!.textContent).toBe('The GPU ran out of memory');
    // A reason in the page's words; a code the page has no text for is never shown as it came.
    expect(known!.querySelector('.bell-item-reason')!.textContent).toBe('The scene crashed while it was rendering.');
    expect(full!.querySelector('.bell-item-text')!.textContent).toBe('<b>x</b> & y (job 7) failed');
    expect(full!.querySelector('.bell-item-scene')).toBeNull();
    expect(full!.querySelector('b')).toBeNull();
    expect(full!.querySelector('.bell-item-reason')!.textContent).toBe('The farm stopped the job.');
    expect(bare!.querySelector('.bell-item-text')!.textContent).toBe('Job 9 failed');
    expect(bare!.querySelector('.bell-item-reason')).toBeNull();
    for (const shown of [prose, known, full, bare]) expect(shown!.textContent).not.toMatch(/#\d/);
  });

  it('tells a submission from a 3D app that could not be sent, with its scene and why, in words', async () => {
    await started([
      item({ id: 4, kind: 'plugin', jobId: null, scene: 'shot.mb', textKey: 'plugin.bell.failed',
        params: { code: 'render.not-packaged', params: { detail: 'missing-files', count: 1, files: ['/p/a.png'] } } }),
    ]);
    openPanel();
    const [lost] = shownItems();
    expect(lost!.querySelector('.bell-item-text')!.textContent).toBe(t('plugin.bell.failed'));
    expect(lost!.querySelector('.bell-item-scene')!.textContent).toBe('shot.mb');
    expect(lost!.querySelector('.bell-item-reason')!.textContent).toBe('A file of the scene is missing on this computer: /p/a.png');
    expect(lost!.textContent).not.toMatch(/render\.|plugin\./);
  });

  it('closes with Escape, on another screen and on a press elsewhere, and lets that press through', async () => {
    await started([item({ id: 1 })]);
    const panel = () => container.querySelector('.bell-panel');
    openPanel();
    expect(panel()).not.toBeNull();
    act(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(panel()).toBeNull();

    openPanel();
    act(() => navigate('/transfers'));
    expect(panel()).toBeNull();

    // A button under the panel's place still gets its press.
    const under = document.createElement('button');
    const pressed = vi.fn();
    under.addEventListener('click', pressed);
    document.body.appendChild(under);
    try {
      openPanel();
      act(() => {
        under.dispatchEvent(new Event('pointerdown', { bubbles: true }));
        under.click();
      });
      expect(panel()).toBeNull();
      expect(pressed).toHaveBeenCalledTimes(1);
      // A press inside the panel keeps it open.
      openPanel();
      act(() => panel()!.dispatchEvent(new Event('pointerdown', { bubbles: true })));
      expect(panel()).not.toBeNull();
    } finally {
      under.remove();
    }
  });

  it('opens the job page only when that route is shown', async () => {
    answers.bell_mark_read = () => 1;
    await started([item({ id: 1, jobId: 7 })]);
    openPanel();
    await act(async () => (shownItems()[0]!.querySelector('button') as HTMLButtonElement).click());
    expect(window.location.pathname).toBe('/spaces');
    routes.jobShown = true;
    await act(async () => (shownItems()[0]!.querySelector('button') as HTMLButtonElement).click());
    expect(window.location.pathname).toBe('/jobs/7');
    // A read item is not marked again.
    expect(calls.filter((c) => c.cmd === 'bell_mark_read')).toHaveLength(1);
  });
});

describe('the Notifications card', () => {
  const prefs = (over: Record<string, unknown> = {}) => ({ enabled: false, asked: false, kinds: ['failed', 'completed', 'marda'], ...over });
  const sets = () => calls.filter((c) => c.cmd === 'notify_prefs_set').map((c) => c.args);
  const sw = () => container.querySelector('#set-notify-enabled') as HTMLInputElement;

  async function shown(stored: Record<string, unknown>) {
    let now = prefs(stored);
    answers.notify_prefs_get = () => now;
    answers.notify_permission_request = () => 'granted';
    answers.notify_prefs_set = (args) => (now = { ...now, ...args });
    act(() => root.render(<NotificationsCard />));
    await flush();
  }

  it('says what happens to finished jobs past the daily summaries', async () => {
    await shown({});
    const note = container.querySelector('.setting-note')!.textContent ?? '';
    expect(note).toBe(t('settings.notifyExpect'));
    // The bell keeps failed jobs only: finished ones past the cap are listed under Jobs, not in the bell.
    expect(note).not.toMatch(/bell only/);
    expect(note).toContain('Jobs still lists them');
  });

  it('asks for permission the first time only and stores that it asked', async () => {
    await shown({});
    await act(async () => sw().click());
    expect(calls.filter((c) => c.cmd === 'notify_permission_request')).toHaveLength(1);
    expect(sets()).toEqual([{ enabled: true, asked: true }]);
    expect(sw().checked).toBe(true);
    await act(async () => sw().click());
    await act(async () => sw().click());
    expect(calls.filter((c) => c.cmd === 'notify_permission_request')).toHaveLength(1);
    expect(sets().slice(1)).toEqual([{ enabled: false }, { enabled: true }]);
  });

  it('sends the whole kinds list and keeps marda', async () => {
    await shown({ enabled: true, asked: true, kinds: ['failed', 'marda'] });
    const completed = container.querySelector('#set-notify-completed') as HTMLInputElement;
    expect(completed.checked).toBe(false);
    await act(async () => completed.click());
    await act(async () => (container.querySelector('#set-notify-failed') as HTMLInputElement).click());
    expect(sets()).toEqual([{ kinds: ['failed', 'completed', 'marda'] }, { kinds: ['completed', 'marda'] }]);
    expect(container.textContent).not.toContain('marda');
  });

  it('shows a refusal through the error toast', async () => {
    const toasts: string[] = [];
    function Toasts() {
      toasts.splice(0, toasts.length, ...useToasts().map((x) => x.text));
      return null;
    }
    await shown({ enabled: true, asked: true });
    answers.notify_prefs_set = () => {
      throw { code: 'settings.invalid-notify-kind', message: 'unknown notification kind "x"' };
    };
    act(() => root.render(<><NotificationsCard /><Toasts /></>));
    await act(async () => (container.querySelector('#set-notify-failed') as HTMLInputElement).click());
    expect(toasts).toContain(t('err.settings.invalid-notify-kind'));
  });
});
