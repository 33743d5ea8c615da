import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { AutoDownloadSettings } from './screens/AutoDownloadSettings';
import { OutputTab } from './screens/jobs/OutputTab';
import { countsText, summaryLines, type AutoDownloadJobState, type LocalCounts } from './state/autoDownload';
import { handleRealtimeMessage, liveJobs } from './state/liveJobs';
import { runs, type KeysSummary } from './state/runs';
import { answers, calls, handlers, resetNative, type FakeChannel } from './testing/fakeNative';

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
  liveJobs.set(new Map());
  runs.set([]);
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});
const flush = () => act(async () => {});
const text = () => container.textContent ?? '';
const button = (label: string) =>
  [...container.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;

const counts = (over: Partial<LocalCounts> = {}): LocalCounts => ({
  present: true, dir: '/d/PloverMantic/42_shot_A', files: 3, bytes: 2048, filesCapped: false, ...over,
});
const summary = (over: Partial<KeysSummary> = {}): KeysSummary => ({
  jobId: 'job-7', totalFiles: 1, totalBytes: 10, alreadyHere: 0, paths: [], missing: [], truncated: false, ...over,
});
const jobState = (over: Partial<AutoDownloadJobState> = {}): AutoDownloadJobState => ({
  optedIn: false, optedOut: false, fromThisMachine: false, willDownload: false, mode: 'ticked', modeChosen: true, ...over,
});

describe('texts of the job output', () => {
  it.each<[string, LocalCounts, string]>([
    ['nothing there', counts({ present: false, dir: null, files: 0, bytes: 0 }), 'nothing yet'],
    ['files and bytes', counts(), '3 files · 2.0 kB'],
    ['capped', counts({ files: 100000, filesCapped: true }), '100 000+ files · 2.0 kB'],
  ])('counts: %s', (_name, c, expected) => {
    expect(countsText(c)).toBe(expected);
  });

  it.each<[string, KeysSummary, string[]]>([
    ['nothing to fetch', summary({ jobId: null, totalFiles: 0, alreadyHere: 2 }),
      ['Nothing to fetch: everything chosen is already here.', '2 already here.']],
    ['fetching with one already here', summary({ totalFiles: 1, alreadyHere: 1 }), ['Fetching 1 file(s).', '1 already here.']],
    ['missing and cut', summary({ totalFiles: 2, missing: ['a', 'b'], truncated: true }),
      ['Fetching 2 file(s).', '2 not found in the output.', 'The listing was cut short; not every chosen file was looked at.']],
  ])('summary: %s', (_name, s, lines) => {
    expect(summaryLines(s)).toEqual(lines);
  });
});

describe('the Output tab', () => {
  const answerAll = (c: LocalCounts, s: AutoDownloadJobState = jobState()) => {
    answers.job_output_dir = () => ({ dir: '/d/PloverMantic/42_shot_A', folderName: '42_shot_A' });
    answers.output_local_counts = () => c;
    answers.auto_download_job_get = () => s;
  };

  it('shows the folder, nothing yet, and no reveal while nothing is there', async () => {
    answerAll(counts({ present: false, dir: null, files: 0, bytes: 0 }));
    act(() => root.render(<OutputTab jobId={42} sceneName="shot_A.ma" />));
    await flush();
    expect(text()).toContain('/d/PloverMantic/42_shot_A');
    expect(container.querySelector('[data-testid="output-counts"]')?.textContent).toBe('nothing yet');
    expect(button('Show in folder')).toBeUndefined();
    expect(calls.find((c) => c.cmd === 'output_local_counts')?.args).toEqual({ backendJobId: 42, sceneName: 'shot_A.ma' });
  });

  it('reveals the folder and shows the opener failure as its text', async () => {
    answerAll(counts());
    answers.reveal_in_folder = () => {
      throw { code: 'shell.reveal-outside', message: 'not inside the download folder' };
    };
    act(() => root.render(<OutputTab jobId={42} sceneName={null} />));
    await flush();
    act(() => button('Show in folder')!.click());
    await flush();
    expect(calls.find((c) => c.cmd === 'reveal_in_folder')?.args).toEqual({ path: '/d/PloverMantic/42_shot_A' });
    expect(container.querySelector('[role="alert"]')?.textContent).toContain('not inside the download folder');
  });

  it.each<[string, AutoDownloadJobState, string, Record<string, unknown>]>([
    ['ticked mode ticks', jobState(), 'auto_download_job_set', { backendJobId: 42, optedIn: true }],
    ['all-from-here mode opts a job sent from here out',
      jobState({ mode: 'all_from_this_machine', fromThisMachine: true, willDownload: true }),
      'auto_download_job_opt_out', { backendJobId: 42, optedOut: true }],
    ['all-from-here mode unticks a ticked job',
      jobState({ mode: 'all_from_this_machine', optedIn: true, willDownload: true }),
      'auto_download_job_set', { backendJobId: 42, optedIn: false }],
    ['all-from-here mode ticks a job sent from elsewhere',
      jobState({ mode: 'all_from_this_machine', fromThisMachine: false, willDownload: false }),
      'auto_download_job_set', { backendJobId: 42, optedIn: true }],
  ])('download automatically: %s', async (_name, s, cmd, args) => {
    answerAll(counts(), s);
    answers.auto_download_job_set = () => null;
    answers.auto_download_job_opt_out = () => null;
    act(() => root.render(<OutputTab jobId={42} sceneName={null} />));
    await flush();
    const sw = container.querySelector('#autodl-42') as HTMLInputElement;
    expect(sw.checked).toBe(s.willDownload);
    act(() => sw.click());
    await flush();
    expect(count('auto_download_job_get')).toBe(2);  // read again after the write
    expect(calls.find((c) => c.cmd === cmd)?.args).toEqual(args);
  });

  it('downloads chosen files with progress into the runs, then says what was fetched', async () => {
    answerAll(counts());
    answers.job_output_prefix = () => 'u1001/PloverManticOutput/shot_A/';
    answers.spaces_list = () => ({
      entries: [
        { key: 'u1001/PloverManticOutput/shot_A/a.exr', name: 'a.exr', size: 3, is_folder: false, mtime: null },
        { key: 'u1001/PloverManticOutput/shot_A/b.exr', name: 'b.exr', size: 3, is_folder: false, mtime: null },
      ],
      next_cursor: null,
    });
    let channel: FakeChannel | null = null;
    answers.download_keys = (a) => {
      channel = a.onProgress as FakeChannel;
      return summary({ jobId: 'job-9', totalFiles: 1, alreadyHere: 1 });
    };
    act(() => root.render(<OutputTab jobId={42} sceneName="shot_A.ma" />));
    await flush();
    act(() => button('Choose files')!.click());
    await flush();
    expect(calls.find((c) => c.cmd === 'spaces_list')?.args).toEqual({ prefix: 'u1001/PloverManticOutput/shot_A/', cursor: null });
    for (const box of container.querySelectorAll<HTMLInputElement>('.output-list input')) act(() => box.click());
    act(() => button('Download 2 chosen')!.click());
    await flush();
    const sent = calls.find((c) => c.cmd === 'download_keys')!.args;
    expect(sent.backendJobId).toBe(42);
    expect(sent.keys).toEqual(['u1001/PloverManticOutput/shot_A/a.exr', 'u1001/PloverManticOutput/shot_A/b.exr']);
    expect(channel).not.toBeNull();
    expect(runs.get()[0]?.jobId).toBe('job-9');
    expect(container.querySelector('[data-testid="output-summary"]')?.textContent).toBe('Fetching 1 file(s).1 already here.');
    expect(count('output_local_counts')).toBe(2);
  });

  it('a selection with nothing to fetch leaves no run behind', async () => {
    answerAll(counts());
    answers.job_output_prefix = () => 'u1001/PloverManticOutput/shot_A/';
    answers.spaces_list = () => ({
      entries: [{ key: 'u1001/PloverManticOutput/shot_A/a.exr', name: 'a.exr', size: 3, is_folder: false, mtime: null }],
      next_cursor: null,
    });
    answers.download_keys = () => summary({ jobId: null, totalFiles: 0, alreadyHere: 1 });
    act(() => root.render(<OutputTab jobId={42} sceneName={null} />));
    await flush();
    act(() => button('Choose files')!.click());
    await flush();
    act(() => container.querySelector<HTMLInputElement>('.output-list input')!.click());
    act(() => button('Download 1 chosen')!.click());
    await flush();
    expect(runs.get()).toEqual([]);
    expect(text()).toContain('Nothing to fetch: everything chosen is already here.');
  });

  it('a terminal event and a sync request of this job refresh the counts; another job does not', async () => {
    answerAll(counts());
    act(() => root.render(<OutputTab jobId={42} sceneName={null} />));
    await flush();
    expect(count('output_local_counts')).toBe(1);
    act(() => handleRealtimeMessage({ kind: 'syncJobOutput', backendJobId: 7 }));
    await flush();
    expect(count('output_local_counts')).toBe(1);
    act(() => handleRealtimeMessage({ kind: 'syncJobOutput', backendJobId: 42 }));
    await flush();
    expect(count('output_local_counts')).toBe(2);
    act(() => handleRealtimeMessage({ kind: 'job', backendJobId: 42, seq: 5, status: 'InRendering', state: 'rendering', percent: 50 }));
    await flush();
    expect(count('output_local_counts')).toBe(2);
    act(() => handleRealtimeMessage({ kind: 'job', backendJobId: 42, seq: 6, status: 'Completed', state: 'completed', percent: 100 }));
    await flush();
    expect(count('output_local_counts')).toBe(3);
  });

  it('a history change refreshes the counts, and a burst while a read is out costs one more read', async () => {
    answerAll(counts({ present: false, files: 0, bytes: 0 }));
    act(() => root.render(<OutputTab jobId={42} sceneName={null} />));
    await flush();
    expect(text()).toContain('nothing yet');
    // The automatic download's files land after the job ended.
    answers.output_local_counts = () => counts();
    await act(async () => handlers.get('transfers-changed')!({ ids: [1] }));
    await flush();
    expect(count('output_local_counts')).toBe(2);
    expect(text()).toContain('3 files');
    act(() => {
      for (let i = 0; i < 5; i++) handlers.get('transfers-changed')!({ ids: [1] });
    });
    await flush();
    await flush();
    expect(count('output_local_counts')).toBe(4);
  });
});

describe('the settings section', () => {
  const answerAll = (modeChosen: boolean) => {
    answers.auto_download_config_get = () => ({
      enabled: true, destFolder: '/home/u/Downloads/PloverMantic', mode: 'all_from_this_machine', modeChosen,
    });
    answers.output_dirs_scan = () => ({
      entries: [{ jobId: 42, folder: '42_shot_A', dir: '/home/u/Downloads/PloverMantic/42_shot_A', files: 5, bytes: 1024, partial: true }],
      truncated: true,
    });
    answers.log_dir_get = () => '/home/u/.local/share/pmf/logs';
    answers.auto_download_config_set = () => null;
    answers.auto_download_mode_set = () => null;
  };

  it('shows the mode only with the new interface, the default marked as such while never chosen', async () => {
    answerAll(false);
    act(() => root.render(<AutoDownloadSettings uiV2={false} />));
    await flush();
    expect(text()).not.toContain('Which jobs');
    act(() => root.render(<AutoDownloadSettings uiV2 />));
    await flush();
    expect(text()).toContain('Which jobs');
    expect(text()).toContain('The default, until you choose');
    act(() => button('Only ticked jobs')!.click());
    await flush();
    expect(calls.find((c) => c.cmd === 'auto_download_mode_set')?.args).toEqual({ mode: 'ticked' });
  });

  it('lists the downloaded output with its marks, and the default sends a null folder', async () => {
    answerAll(true);
    act(() => root.render(<AutoDownloadSettings uiV2 />));
    await flush();
    expect(text()).toContain('42_shot_A');
    expect(text()).toContain('5 files · 1.0 kB');
    expect(text()).toContain('partly counted');
    expect(text()).toContain('Not every folder was looked at.');
    // The log folder is the application's, in a card of its own.
    expect(text()).not.toContain('/home/u/.local/share/pmf/logs');
    expect(text()).not.toContain('The default, until you choose');
    act(() => button('Use the default')!.click());
    await flush();
    expect(calls.find((c) => c.cmd === 'auto_download_config_set')?.args).toEqual({ enabled: true, destFolder: null });
  });
});
