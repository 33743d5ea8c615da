import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () =>
  import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => ({ code: 'internal', message: `${cmd} is not available yet` }))),
);

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { setLocale, t } from './i18n';
import { RunsPanel } from './screens/Runs';
import { TransfersScreen, type TransferView } from './screens/Transfers';
import { runs, startUpload, transfersPaused } from './state/runs';
import { session } from './state/session';
import { answers, calls, resetNative, type FakeChannel } from './testing/fakeNative';
import { progressView, type ProgressEvent } from './transfer/progress';

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
  runs.set([]);
  transfersPaused.set(null);
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
  setLocale('en-US');
});
const flush = () => act(async () => {});
const text = () => container.textContent ?? '';
const button = (label: string) =>
  [...container.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const state = () => container.querySelector('[data-testid=run-state]')?.textContent;

const progress = (over: Partial<ProgressEvent>): ProgressEvent => ({
  bytesCompleted: 0, totalBytes: 80_000_000, filesCompleted: 0, totalFiles: 1, etaSeconds: -1, bytesPerSec: 0,
  currentFile: '', finished: false, outcome: 'in-flight', skipped: 0, failed: 0, failedReason: null, omittedKeys: [], stalls: 0, waiting: false,
  ...over,
});

describe('the figures of a progress message', () => {
  it.each<[string, Partial<ProgressEvent>, string, string]>([
    ['bytes a hair short of the total with files left', { bytesCompleted: 171_900_000, totalBytes: 172_000_000, filesCompleted: 40, totalFiles: 50 },
      '171 MB of 172 MB', '40 of 50 files'],
    ['rounding that would reach the total', { bytesCompleted: 172_200_000, totalBytes: 172_400_000, filesCompleted: 49, totalFiles: 50 },
      '172.2 MB of 172.4 MB', '49 of 50 files'],
    ['one file', { bytesCompleted: 0, totalBytes: 80_000_000, filesCompleted: 0, totalFiles: 1 }, '0 B of 80 MB', '0 of 1 file'],
    ['a whole run', { bytesCompleted: 80_000_000, filesCompleted: 1, finished: true, outcome: 'complete' }, '80 MB of 80 MB', '1 of 1 file'],
  ])('%s', (_what, over, bytes, files) => {
    const view = progressView(progress(over));
    expect(view.bytes).toBe(bytes);
    expect(view.files).toBe(files);
    const whole = over.outcome === 'complete';
    expect(view.fraction === 1).toBe(whole);
  });

  it('counts files in the form of each language', () => {
    setLocale('de-DE');
    expect(progressView(progress({ filesCompleted: 1, totalFiles: 1 })).files).toBe('1 von 1 Datei');
    expect(progressView(progress({ filesCompleted: 1, totalFiles: 3 })).files).toBe('1 von 3 Dateien');
  });
});

describe('a run that stops moving', () => {
  async function startOne() {
    let channel: FakeChannel | null = null;
    answers.local_paths_kind = (a) => (a.paths as string[]).map((p) => ({ path: p, isDir: false }));
    answers.upload_start = (a) => {
      channel = a.onProgress as FakeChannel;
      return { job_id: 'job-1' };
    };
    answers.transfer_set_target = () => null;
    answers.upload_pause = () => null;
    answers.upload_resume = () => null;
    act(() => root.render(<RunsPanel />));
    await act(async () => void (await startUpload(['/home/u/big.vdb'], 'proj', true)));
    await flush();
    return (p: Partial<ProgressEvent>) => act(() => channel!.onmessage(progress(p)));
  }

  it('shows speed and time left while bytes move, then says it waits once the speed has gone', async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ['Date'] });
    const send = await startOne();
    send({ bytesCompleted: 16_000_000, bytesPerSec: 1_200_000, etaSeconds: 53 });
    expect(state()).toBe('Uploading');
    expect(text()).toContain('53 s left');
    // The farm freezes: the engine's speed decays to nothing while the counts stand.
    for (let s = 1; s <= 6; s++) {
      vi.setSystemTime(1_000_000 + s * 1000);
      send({ bytesCompleted: 16_000_000, bytesPerSec: s < 4 ? 1_200_000 / (s + 1) : 0, etaSeconds: s < 4 ? 53 + s : -1 });
    }
    expect(state()).toBe(t('upload.waiting'));
    expect(text()).not.toMatch(/left|\/s/);
    expect(container.querySelector('.run-waiting')).not.toBeNull();
    // Bytes move again: the row runs again.
    vi.setSystemTime(1_008_000);
    send({ bytesCompleted: 32_000_000, bytesPerSec: 900_000, etaSeconds: 50 });
    expect(state()).toBe('Uploading');
  });

  it('does not call a run that was just resumed waiting, however long it was held', async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ['Date'] });
    const send = await startOne();
    send({ bytesCompleted: 16_000_000, bytesPerSec: 1_000_000, etaSeconds: 64 });
    await act(async () => button('Pause')!.click());
    vi.setSystemTime(1_060_000);
    send({ bytesCompleted: 16_000_000, bytesPerSec: 0, etaSeconds: -1 });
    expect(state()).toBe('Paused');
    await act(async () => button('Resume')!.click());
    vi.setSystemTime(1_061_000);
    send({ bytesCompleted: 16_000_000, bytesPerSec: 0, etaSeconds: -1 });
    expect(state()).toBe('Uploading');
    vi.setSystemTime(1_065_500);
    send({ bytesCompleted: 16_000_000, bytesPerSec: 0, etaSeconds: -1 });
    expect(state()).toBe(t('upload.waiting'));
  });
});

describe('an upload that cannot reach the farm', () => {
  it('says the farm cannot be reached and tries again on request', async () => {
    let tries = 0;
    answers.local_paths_kind = (a) => (a.paths as string[]).map((p) => ({ path: p, isDir: false }));
    answers.upload_start = () => {
      tries++;
      if (tries === 1) throw { code: 'net.unreachable', message: 'connection refused' };
      return { job_id: 'job-2' };
    };
    answers.transfer_set_target = () => null;
    act(() => root.render(<RunsPanel />));
    await act(async () => void (await startUpload(['/home/u/big.vdb'], 'proj', true)));
    await flush();
    expect(container.querySelector('.run-error')?.textContent).toBe(t('err.net.unreachable'));
    await act(async () => button(t('spaces.retry'))!.click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'upload_start')).toHaveLength(2);
    expect(runs.get()).toHaveLength(1);
    expect(state()).toBe('Uploading');
  });

  it('offers no new try for a refusal a new try would not change', async () => {
    answers.local_paths_kind = (a) => (a.paths as string[]).map((p) => ({ path: p, isDir: false }));
    answers.upload_start = () => {
      throw { code: 'uploads.quota-exceeded', message: 'HTTP 507' };
    };
    act(() => root.render(<RunsPanel />));
    await act(async () => void (await startUpload(['/home/u/big.vdb'], 'proj', true)));
    await flush();
    expect(button(t('spaces.retry'))).toBeUndefined();
  });
});

describe('history rows', () => {
  const row = (over: Partial<TransferView>): TransferView => ({
    id: 1, kind: 'upload', engineId: null, backendJobId: null, label: 'Projekt Ünïcode 渲染', prefix: null, dest: null,
    bytesTotal: 1000, bytesDone: 1000, filesTotal: 1, filesDone: 1, filesFailed: 0, state: 'complete', paused: false,
    reasonCode: null, startedAt: 1_700_000_000, updatedAt: null, finishedAt: 1_700_000_100, live: null, target: null,
    guideSeen: false, ...over,
  });
  const show = async (list: TransferView[]) => {
    answers.transfers_list = () => list;
    answers.upload_paused = () => false;
    await act(async () => root.render(<TransfersScreen />));
    await flush();
    return [...container.querySelectorAll('li.transfer')];
  };

  it('tell apart rows of one folder by where each went', async () => {
    session.set({ state: 'signed_in', user: { user: { id: 7, email: null, username: 'demo' }, space_prefix: 'u7/', features: { ui_v2: true } }, credits: null });
    const items = await show([
      row({ id: 1, target: 'renders/a' }),
      row({ id: 2, target: '' }),
      row({ id: 3, kind: 'folder', dest: '/home/u/Downloads/shot' }),
      row({ id: 4, kind: 'plugin', prefix: 'u7/projects/p1/' }),
    ]);
    expect(items.map((i) => i.querySelector('[data-testid=transfer-where]')?.textContent)).toEqual([
      t('upload.toFolder', { folder: 'renders/a' }),
      t('upload.toTop'),
      t('download.toFolder', { dest: '/home/u/Downloads/shot' }),
      t('upload.toFolder', { folder: 'projects/p1' }),
    ]);
  });

  it('say what a cancelled upload did not send, and that the user cancelled it', async () => {
    answers.transfer_omitted = () => [];
    const items = await show([row({ state: 'failed', reasonCode: 'cancelled', bytesDone: 0, filesDone: 0, filesFailed: 1 })]);
    await act(async () => (items[0]!.querySelector('.btn-link') as HTMLButtonElement).click());
    await flush();
    expect(text()).not.toContain(t('transfers.noneLeftOut'));
    expect(text()).toContain('You cancelled this upload: 1 file was not sent.');
  });

  it('say that a running row waits once its bytes stood still without speed', async () => {
    const now = Math.floor(Date.now() / 1000);
    const items = await show([
      row({ id: 1, finishedAt: null, bytesDone: 10, live: { bytesPerSec: 0, currentFile: '', lastProgressAt: now - 30 } }),
      row({ id: 2, finishedAt: null, bytesDone: 10, live: { bytesPerSec: 2000, currentFile: '', lastProgressAt: now - 30 } }),
    ]);
    const states = items.map((i) => i.querySelector('[data-testid=transfer-state]')?.textContent);
    expect(states).toEqual([t('upload.waiting'), t('transfers.running')]);
  });
});
