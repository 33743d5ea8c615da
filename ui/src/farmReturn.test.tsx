// Screens that come back by themselves: a failed read is read again when
// the core says the farm answers again; the Spaces breadcrumb of the folder
// shown reads it again; offline, Spaces shows its fault alone, with advice
// for an outage.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { FarmJobs } from './screens/jobs/FarmJobs';
import { SpacesScreen } from './screens/Spaces';
import { listenFarmReturns } from './state/farmReach';
import { liveJobs } from './state/liveJobs';
import { farmJobs, resetFarmNews } from './state/renderJobs';
import { answers, calls, handlers, resetNative } from './testing/fakeNative';

let container: HTMLElement;
let root: Root;
let stopListening: () => void;
beforeEach(() => {
  resetNative();
  resetFarmNews();
  liveJobs.set(new Map());
  farmJobs.set({ state: 'loading' });
  stopListening = listenFarmReturns();
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  stopListening();
});
const flush = () => act(async () => {});
const text = () => container.textContent ?? '';
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
const OFFLINE = { code: 'net.unreachable', message: 'Could not reach Plover Mantic Farm.' };
const farmBack = () => act(() => handlers.get('farm-reachable')!(null));

describe('the farm answering again', () => {
  it('reads the job list again after a failed read, and only then', async () => {
    let up = false;
    answers.render_job_meta = () => {
      if (!up) throw OFFLINE;
      return [{ job_id: 910001, scene_name: 'courtyard.max', job_status: 'Completed' }];
    };
    act(() => root.render(<FarmJobs />));
    await flush();
    expect(text()).toContain('could not be read');
    up = true;
    await farmBack();
    await flush();
    expect(count('render_job_meta')).toBe(2);
    expect(text()).toContain('courtyard.max');
    await farmBack();
    await flush();
    expect(count('render_job_meta')).toBe(2);
  });

  it('shows an offline folder fault alone, with the outage advice, and reads it again when the farm answers', async () => {
    let up = false;
    answers.spaces_list = () => {
      if (!up) throw OFFLINE;
      return { entries: [{ key: 'u7/shots/', name: 'shots', size: 0, is_folder: true, mtime: null }], next_cursor: null };
    };
    act(() => root.render(<SpacesScreen />));
    await flush();
    expect(text()).toContain('This folder could not be read');
    expect(text()).toContain('read again by itself when the farm answers');
    expect(text()).not.toContain('sign out');
    // The top folder's breadcrumb: a new read, its progress shown instead of the old fault.
    answers.spaces_list = () => new Promise(() => {});
    act(() => container.querySelector<HTMLButtonElement>('.crumb')!.click());
    expect(text()).toContain('Reading the folder…');
    expect(text()).not.toContain('could not be read');
    answers.spaces_list = () => {
      throw OFFLINE;
    };
    act(() => container.querySelector<HTMLButtonElement>('.crumb')!.click());
    await flush();
    expect(text()).not.toContain('Reading the folder…');
    up = true;
    answers.spaces_list = () => ({
      entries: [{ key: 'u7/shots/', name: 'shots', size: 0, is_folder: true, mtime: null }], next_cursor: null,
    });
    await farmBack();
    await flush();
    expect([...container.querySelectorAll('.entry-name')].map((n) => n.textContent)).toEqual(['shots']);
  });

  it('reads the folder shown again from its own breadcrumb and shows the answer', async () => {
    let n = 0;
    answers.spaces_list = (a) => {
      n++;
      return a.prefix == null
        ? { entries: [{ key: 'u7/shots/', name: 'shots', size: 0, is_folder: true, mtime: null }], next_cursor: null }
        : { entries: [{ key: 'u7/shots/a.exr', name: `a${n}.exr`, size: 1, is_folder: false, mtime: null }], next_cursor: null };
    };
    act(() => root.render(<SpacesScreen />));
    await flush();
    const names = () => [...container.querySelectorAll('.entry-name')].map((e) => e.textContent);
    act(() => container.querySelector<HTMLButtonElement>('.crumb')!.click());
    await flush();
    expect(names()).toEqual(['shots']);
    expect(text()).not.toContain('Reading the folder…');
    await act(async () => container.querySelector<HTMLButtonElement>('.entry-open')!.click());
    await flush();
    const before = count('spaces_list');
    act(() => [...container.querySelectorAll<HTMLButtonElement>('.crumb')].at(-1)!.click());
    await flush();
    expect(count('spaces_list')).toBe(before + 1);
    expect(names()).toEqual([`a${n}.exr`]);
  });
});
