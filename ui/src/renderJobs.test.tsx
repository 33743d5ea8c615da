import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { setLocale, t } from './i18n';
import { AssistantScreen } from './screens/Assistant';
import { FarmJobs } from './screens/jobs/FarmJobs';
import { BoardView, JobDetail } from './screens/jobs/JobDetail';
import { queueNoteText, queueStateText, RenderQueue } from './screens/jobs/RenderQueue';
import {
  farmJobs,
  qcBadge,
  queue,
  refreshCredits,
  resetCreditsWait,
  shownJobs,
  sortFarmJobs,
  tabOutcome,
  type FarmJob,
  type QueueRow,
} from './state/renderJobs';
import { handleRealtimeMessage, liveJobs } from './state/liveJobs';
import { session } from './state/session';
import { answers, calls, resetNative } from './testing/fakeNative';
import { sentJobState } from './testing/sentJobState';

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
  liveJobs.set(new Map());
  resetCreditsWait();
  farmJobs.set({ state: 'loading' });
  queue.set({ state: 'loading' });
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
const text = () => container.textContent ?? '';
const button = (label: string) =>
  [...container.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;

const job = (over: Partial<FarmJob>): FarmJob => ({
  job_id: 1, scene_name: null, job_priority: null, gcpu_type: null, cost: null, created_at: null, job_status: null,
  job_state: sentJobState(over.job_status), start_frame: null, end_frame: null, ...over,
});

describe('farm job list', () => {
  it('sorts newest first by created_at, then job id', () => {
    const list = [
      job({ job_id: 1, created_at: '2026-12-01T09:00:00Z' }),
      job({ job_id: 9, created_at: null }),
      job({ job_id: 3, created_at: '2026-12-02T09:00:00Z' }),
      job({ job_id: 4, created_at: '2026-12-01T09:00:00Z' }),
    ];
    expect(sortFarmJobs(list).map((j) => j.job_id)).toEqual([3, 4, 1, 9]);
  });

  it('takes status and progress from the newest of the live feed and the list', () => {
    const list = [
      job({ job_id: 1, job_status: 'queued', render_progress: 0, created_at: '2026-12-03T08:00:00Z' }),
      job({ job_id: 2, job_status: 'failed' }),
      // Finished after the live feed's last word: the list is newer.
      job({ job_id: 3, job_status: 'Completed', render_progress: 100, completed_at: '2026-12-03T10:00:00Z' }),
    ];
    const at = Date.parse('2026-12-03T09:00:00Z') / 1000;
    const live = (backendJobId: number, status: string, percent: number) =>
      [backendJobId, { backendJobId, userId: 1, status, state: sentJobState(status)!, percent, frame: 0, totalFrames: 0, message: null, seq: 1, ts: at, replayed: false }] as const;
    const shown = shownJobs(list, new Map([live(1, 'rendering', 40), live(3, 'rendering', 60)]));
    expect(shown.map((j) => [j.job_id, j.shownStatus, j.shownProgress])).toEqual([[1, 'rendering', 40], [3, 'Completed', 100], [2, 'failed', null]]);
  });

  it.each<[string, Partial<FarmJob>, string]>([
    ['no qc member: no badge', {}, 'none'],
    ['a null qc: no report yet', { qc: null }, 'pending'],
    ['passed', { qc: { status: 'passed' } }, 'passed'],
    ['failed', { qc: { status: 'failed', score: 2 } }, 'failed'],
    ['another status', { qc: { status: 'warning' } }, 'other'],
    ['a summary without a status', { qc: 7 }, 'other'],
  ])('%s', (_name, over, kind) => {
    expect(qcBadge(job(over)).kind).toBe(kind);
  });

  it('shows a failed read with a retry, never as no jobs', async () => {
    let fail = true;
    answers.render_job_meta = () => {
      if (fail) throw { code: 'net.unreachable', message: 'Could not reach Plover Mantic Farm.' };
      return [job({ job_id: 5, scene_name: 'older', created_at: '2026-01-01' }),
        job({ job_id: 6, scene_name: '<b>newer</b>', created_at: '2026-02-01', qc: null, tasks_total: 4, tasks_done: 1 })];
    };
    act(() => root.render(<FarmJobs />));
    await flush();
    expect(container.querySelector('[role=alert]')?.textContent).toContain('The farm cannot be reached.');
    expect(text()).not.toContain('No render jobs yet.');
    fail = false;
    act(() => button('Try again')!.click());
    await flush();
    const names = [...container.querySelectorAll('.job-name')].map((a) => a.textContent);
    expect(names).toEqual(['<b>newer</b> (job 6)', 'older (job 5)']);
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelector('.job-name')?.getAttribute('href')).toBe('/jobs/6');
    expect(text()).toContain('No QC report yet');
    expect(text()).toContain('Tasks: 1 done, 0 failed, 4 in all');
  });

  it('a row follows the live feed once it knows the job, and keeps the list status before', async () => {
    answers.render_job_meta = () => [job({ job_id: 6, scene_name: 'shot', job_status: 'queued', render_progress: 0 })];
    act(() => root.render(<FarmJobs />));
    await flush();
    const status = () => container.querySelector('[data-job-id="6"] .state')?.textContent;
    expect(status()).toBe('Queued');
    act(() => handleRealtimeMessage({ kind: 'job', backendJobId: 6, seq: 1, status: 'InRendering', state: 'rendering', percent: 40 }));
    expect(status()).toBe('Rendering');
    expect(text()).toContain('40');
    act(() => handleRealtimeMessage({ kind: 'job', backendJobId: 7, seq: 2, status: 'Failed', state: 'failed', percent: 0 }));
    expect(status()).toBe('Rendering');
  });
});

describe('local queue', () => {
  const row = (over: Partial<QueueRow>): QueueRow => ({ job_id: 'k', dcc: 'maya', scene_name: null, state: 'pending', backend_job_id: null, last_error_code: null, ...over });

  // A failure reads as the catalogue words its code, the same words the farm's trouble has elsewhere.
  it.each<[string, Partial<QueueRow>, string]>([
    ['en-US', {}, 'Waiting to be sent'],
    ['en-US', { last_error_code: 'api.server-error' }, 'The farm had a problem answering. Please try again later.'],
    ['en-US', { state: 'submitted', backend_job_id: 7 }, ''],
    ['en-US', { state: 'failed_permanent', last_error_code: 'render.out-of-money' }, 'Your credits are not enough for this render.'],
    ['en-US', { last_error_code: 'farm.key-nobody-wrote' }, 'Something went wrong.'],
    ['de-DE', { last_error_code: 'api.server-error' }, 'Die Farm hatte ein Problem beim Antworten. Bitte versuchen Sie es später erneut.'],
    ['ja', { last_error_code: 'net.unreachable' }, 'ファームに接続できません。インターネット接続を確認してください。'],
  ])('in %s, %j reads "%s"', (tag, over, note) => {
    setLocale(tag);
    try {
      expect(queueNoteText(row(over))).toBe(note);
    } finally {
      setLocale('en-US');
    }
  });

  // A row is named as every other list names its job: the scene and its number, the scene alone before a job.
  it.each<[string, Partial<QueueRow>, string]>([
    ['made', { state: 'submitted', backend_job_id: 910007, scene_name: 'robot_walk.mb' }, 'robot_walk.mb (job 910007)'],
    ['refused', { state: 'failed_permanent', last_error_code: 'render.submit-failed', scene_name: 'robot_walk.mb' }, 'robot_walk.mb'],
    ['unreadable', { state: 'failed_permanent', scene_name: null }, ''],
  ])('names a %s row by its scene, never by its key', async (_what, over, name) => {
    answers.render_jobs = () => [row({ job_id: '3f1c9a2e-5b7d-4e10-9c2a-7d8e6f5a4b3c', ...over })];
    answers.render_job_meta = () => [];
    act(() => root.render(<RenderQueue />));
    await flush();
    expect(container.querySelector('.queue-row .transfer-label')?.textContent).toBe(name);
    expect(text()).not.toContain('3f1c9a2e');
  });

  it('names the states it knows and shows others as they are', () => {
    expect([queueStateText('pending'), queueStateText('submitted'), queueStateText('failed_permanent'), queueStateText('odd')])
      .toEqual(['Pending', 'Submitted', 'Failed', 'odd']);
  });

  it.each<[string, Record<string, unknown>[]]>([
    ['nothing waits', []],
    ['every request reached the farm', [{ state: 'submitted', backend_job_id: 7 }, { state: 'failed_permanent' }]],
  ])('offers no Resume when %s', async (_what, rows) => {
    answers.render_jobs = () => rows.map((over, i) => row({ job_id: `j${i}`, ...over }));
    answers.render_job_meta = () => [];
    act(() => root.render(<RenderQueue />));
    await flush();
    expect(button('Resume')).toBeUndefined();
  });

  it('offers Resume while a plug-in submission is kept to be sent again, and says so where the queue reads empty', async () => {
    answers.render_jobs = () => [];
    answers.render_job_meta = () => [];
    const { submissions } = await import('./state/pluginSubmissions');
    submissions.set([{ submissionId: 's', sceneName: 'a.ma', dcc: 'maya', state: 'retrying', percent: 0, filesCompleted: 0,
      totalFiles: 1, bytesCompleted: 0, totalBytes: 0, bytesPerSec: 0, jobId: null, error: null, note: 'kept', seq: 1,
      history: ['retrying'], resumed: false }]);
    try {
      act(() => root.render(<RenderQueue />));
      await flush();
      expect(button('Resume')).toBeDefined();
      // Beside Resume, what it sends; never that nothing waits.
      expect(text()).toContain('1 plug-in submission is kept here to be sent again.');
      expect(text()).not.toContain(t('jobs.queueEmpty'));
    } finally {
      submissions.set([]);
    }
  });

  it('resumes, says how many were sent and reloads the queue and the farm list', async () => {
    let sent = false;
    answers.render_jobs = () => [row({ job_id: 'abc', state: sent ? 'submitted' : 'pending', backend_job_id: sent ? 910001 : null,
      last_error_code: sent ? null : 'api.server-error' })];
    answers.render_job_meta = () => [];
    answers.render_resume_all = () => {
      sent = true;
      return 1;
    };
    act(() => root.render(<RenderQueue />));
    await flush();
    expect(text()).toContain('RENDER JOBS');
    expect(text()).toContain('The farm had a problem answering. Please try again later.');
    act(() => button('Resume')!.click());
    expect(button('Sending…')?.disabled).toBe(true);
    await flush();
    expect(text()).toContain('Sent to the farm: 1');
    expect(text()).toContain('Job 910001');
    expect(count('render_jobs')).toBe(2);
    expect(count('render_job_meta')).toBe(1);
  });
});

describe('credits', () => {
  it('fill the navigation figure and wait as long as a throttle asks', async () => {
    vi.useFakeTimers();
    let throttled = true;
    answers.credits_check = () => {
      if (throttled) throw { code: 'auth.throttled', message: 'HTTP 429: slow', retryAfterSecs: 30 };
      return 12.5;
    };
    await refreshCredits();
    await refreshCredits();
    expect(count('credits_check')).toBe(1);
    throttled = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(count('credits_check')).toBe(2);
    expect(session.get().credits).toBe(12.5);
  });
});

describe('job detail', () => {
  it.each<[string, unknown, string]>([
    ['analysis', { code: 'analysis.none', message: 'HTTP 404: ' }, 'none'],
    ['analysis', { code: 'job.not-found', message: 'HTTP 404: ' }, 'none'],
    ['analysis', { code: 'net.unreachable', message: 'x' }, 'error'],
    ['log', { code: 'job.not-found', message: 'HTTP 404: ' }, 'error'],
    ['board', { code: 'analysis.none', message: 'x' }, 'error'],
  ])('a failed %s read with %j is %s', (tab, error, kind) => {
    expect(tabOutcome(tab as never, { ok: false, error }).kind).toBe(kind);
  });

  it('shows no analysis for the farm’s not-found answer, and the log as text', async () => {
    answers.render_job_one = () => ({ id: 42, scene_name: 'courtyard_day.max', job_status: 'completed', job_state: 'completed', tasks_total: 2, tasks_done: 2 });
    answers.job_plaintext_log = () => ({ log: '[09:20:00] <script>started</script>\n' });
    answers.job_analysis_result = () => {
      throw { code: 'analysis.none', message: 'HTTP 404: common.requested-resource-not-found' };
    };
    act(() => root.render(<JobDetail jobId={42} />));
    await flush();
    expect(container.querySelector('h1')?.textContent).toBe('courtyard_day.max (job 42)');
    expect(container.querySelector('.job-log')?.textContent).toContain('<script>started</script>');
    expect(container.querySelector('script')).toBeNull();
    act(() => button('Analysis')!.click());
    await flush();
    expect(container.querySelector('[data-testid=no-analysis]')?.textContent).toBe('There is no analysis for this job yet.');
  });

  it('keeps every board control disabled while a post is on its way, and posts once', async () => {
    let finish: (v: unknown) => void = () => {};
    answers.job_board_say = () => new Promise((r) => (finish = r));
    const posted = vi.fn();
    const board = {
      threads: [{ id: 't-1', question: 'Re-render frame 57?', answers: [{ key: 'rerender', label: 'Re-render' }], answered: null }],
      items: [{ id: 'm-1', author: 'farm', text: 'Frames rendered.' }],
      chips: [{ value: 'thanks', label: 'Thanks!' }],
    };
    act(() => root.render(<BoardView jobId={42} value={board} onPosted={posted} />));
    const input = container.querySelector('input[type=text]') as HTMLInputElement;
    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, 'hello');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    act(() => button('Send')!.click());
    await flush();
    expect(button('Sending…')?.disabled).toBe(true);
    expect(button('Re-render')?.disabled).toBe(true);
    expect(button('Thanks!')?.disabled).toBe(true);
    expect(button('Flag')?.disabled).toBe(true);
    act(() => button('Sending…')!.click());
    expect(calls.filter((c) => c.cmd === 'job_board_say')).toEqual([{ cmd: 'job_board_say', args: { id: 42, body: { text: 'hello' } } }]);
    await act(async () => finish({ ok: true }));
    expect(posted).toHaveBeenCalledTimes(1);
    expect(button('Send')?.disabled).toBe(true);
    act(() => button('Flag')!.click());
    await flush();
    expect(calls.at(-1)).toEqual({ cmd: 'job_board_flag', args: { id: 42, body: { ref: 'm-1', kind: 'inappropriate' } } });
  });
});

describe('assistant', () => {
  it('filters by state and pages through the dialogues', async () => {
    answers.chat_dialogues = (args) => ({
      current_page: args.page, last_page: 2,
      data: [{ id: `d-${String(args.page)}`, title: `Dialogue ${String(args.page)}`, state: 'open', last_message: 'hi' }],
    });
    act(() => root.render(<AssistantScreen />));
    await flush();
    expect(text()).toContain('Dialogue 1');
    act(() => button('Next')!.click());
    await flush();
    expect(text()).toContain('Page 2 of 2');
    expect(button('Next')?.disabled).toBe(true);
    act(() => button('Open')!.click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'chat_dialogues').map((c) => c.args)).toEqual([
      { page: 1 }, { page: 2 }, { page: 1, state: 'open' },
    ]);
  });
});
