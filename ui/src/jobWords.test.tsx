// The words of the Jobs list, the job page and the board: one word per
// state, readable labels, dates the page's way in two languages, and the
// job page and the farm list following the live feed.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { EN_US, setLocale, t, UI_LOCALES } from './i18n';
import { OTHER_LOCALES } from './i18n/locales';
import { JobsScreen } from './screens/Jobs';
import { FarmJobs } from './screens/jobs/FarmJobs';
import { AnalysisView, BoardView, JobDetail, QcView } from './screens/jobs/JobDetail';
import { jobStatusText, readJobState, type JobState } from './state/jobWords';
import { handleRealtimeMessage, liveJobs } from './state/liveJobs';
import { resetSubmissionsForTests, submissions, type Submission } from './state/pluginSubmissions';
import { farmJobs, newestStatus, queue, resetCreditsWait, resetFarmNews, type FarmJob } from './state/renderJobs';
import { session } from './state/session';
import { answers, calls, resetNative } from './testing/fakeNative';
import { sentJobState } from './testing/sentJobState';

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
  resetSubmissionsForTests();
  resetFarmNews();
  resetCreditsWait();
  liveJobs.set(new Map());
  farmJobs.set({ state: 'loading' });
  queue.set({ state: 'loading' });
  answers.credits_check = () => 10;
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  setLocale('en-US');
});
const flush = () => act(async () => {});
const text = () => container.textContent ?? '';
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
const ISO = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;
const job = (over: Partial<FarmJob>): FarmJob => ({
  job_id: 1, scene_name: null, job_priority: null, gcpu_type: null, cost: null, created_at: null, job_status: null,
  job_state: sentJobState(over.job_status), start_frame: null, end_frame: null, ...over,
});
const live = (over: Record<string, unknown>) =>
  act(() => {
    const m: Record<string, unknown> = { kind: 'job', backendJobId: 910002, userId: 1001, seq: 1, status: 'queued', percent: 0, ts: 0, ...over };
    handleRealtimeMessage({ ...m, state: m.state ?? sentJobState(m.status) });
  });

describe('job statuses', () => {
  it.each<[unknown, JobState]>([
    ['failed', 'failed'],
    ['deleted', 'deleted'],
    ['unknown', 'unknown'],
    ['JobFailed', 'unknown'],
    ['exploded', 'unknown'],
    [42, 'unknown'],
    [undefined, 'unknown'],
  ])('the state field %j reads as %s', (field, state) => {
    expect(readJobState(field)).toBe(state);
  });

  it('says each state with one word of the catalogue, in every language', () => {
    const states: JobState[] = ['unknown', 'queued', 'rendering', 'paused', 'completed', 'failed', 'cancelled', 'deleted'];
    for (const tag of UI_LOCALES) {
      const texts = tag === 'en-US' ? EN_US : OTHER_LOCALES[tag]!;
      const words = states.map((s) => texts[`jobs.status.${s}`]);
      expect(words.every((w) => typeof w === 'string' && w !== ''), tag).toBe(true);
      expect(new Set(words).size, tag).toBe(states.length);
    }
    // A status no rule names is worded, never the farm's text.
    expect(jobStatusText('unknown')).toBe('Unknown status');
    expect(jobStatusText(null)).toBe('No status yet');
    setLocale('de-DE');
    expect(jobStatusText('failed')).toBe('Fehlgeschlagen');
  });
});

describe('dates', () => {
  it.each(['en-US', 'de-DE'])('shows no ISO timestamp on the farm list, the job page or the board in %s', async (tag) => {
    setLocale(tag);
    answers.render_job_meta = () => [job({ job_id: 5, scene_name: 'shot', created_at: '2026-12-03T08:30:00Z', job_status: 'JobCompleted' })];
    act(() => root.render(<FarmJobs />));
    await flush();
    expect(text()).not.toMatch(ISO);
    expect(container.querySelector('.meta-time')?.textContent).not.toBe('');
    expect(text()).toContain(t('jobs.status.completed'));

    answers.render_job_one = () => ({ id: 5, scene_name: 'shot', job_status: 'JobFailed', job_state: 'failed', created_at: '2026-12-03T08:30:00Z' });
    answers.job_plaintext_log = () => ({ log: 'x' });
    act(() => root.render(<JobDetail jobId={5} />));
    await flush();
    expect(text()).not.toMatch(ISO);
    expect(text()).toContain(t('jobs.status.failed'));
    expect(text()).not.toContain('JobFailed');

    act(() => root.render(<BoardView jobId={5} value={{ items: [{ id: 'm-1', author: 'farm', text: 'hi', at: '2026-12-01T11:02:00Z' }] }} onPosted={() => {}} />));
    expect(text()).not.toMatch(ISO);
    expect(container.querySelector('.board-item .transfer-meta')?.textContent).not.toBe('');
  });
});

describe('programs', () => {
  it.each<[string, string | undefined, string]>([
    ['maya', undefined, 'Maya'],
    ['blend', '4.2', 'Blender · 4.2'],
    ['3dsmax', '2025', '3ds Max · 2025'],
    ['V-Ray Next', undefined, 'V-Ray Next'],
  ])('the farm list and the job page name "%s" %s as "%s"', async (software, version, shown) => {
    answers.render_job_meta = () => [job({ job_id: 5, scene_name: 'shot', render_software_display: software, ...(version ? { engine_version_display: version } : {}) })];
    act(() => root.render(<FarmJobs />));
    await flush();
    expect(text()).toContain(shown);

    answers.render_job_one = () => ({
      id: 5, scene_name: 'shot', render_software_display: software, engine_version_display: version,
      tasks_total: 4, tasks_done: 3, tasks_failed: 1,
    });
    answers.job_plaintext_log = () => ({ log: 'x' });
    act(() => root.render(<JobDetail jobId={5} />));
    await flush();
    const row = (label: string) =>
      [...container.querySelectorAll('.job-summary .kv-row')].find((r) => r.querySelector('dt')?.textContent === label)?.querySelector('dd')?.textContent;
    expect(row(t('job.field.software'))).toBe(shown);
    // The label says what the numbers count; the value does not say it again.
    expect(row(t('job.field.tasks'))).toBe('3 done, 1 failed, 4 in all');
  });
});

describe('the analysis, QC and failure tabs', () => {
  it('labels the analysis entries it knows and shows the rest as data, not as headings', () => {
    act(() => root.render(<AnalysisView value={{ warnings: [], estimated_credits: '12.50', renderer: 'V-Ray 6.2', zz_extra: 3 }} />));
    const labels = [...container.querySelectorAll('.job-analysis dt')].map((d) => d.textContent);
    expect(labels).toEqual(['Warnings', 'Estimated cost', 'Renderer']);
    expect(text()).toContain('12.50 credits');
    expect(text()).toContain('None');
    expect([...container.querySelectorAll('dt')].map((d) => d.textContent)).not.toContain('zz_extra');
    expect(container.querySelector('.job-other-data pre')?.textContent).toContain('"zz_extra": 3');
    for (const empty of [null, {}, []]) {
      act(() => root.render(<AnalysisView value={empty} />));
      expect(text()).toBe('There is no analysis for this job yet.');
    }
  });

  it('words the QC checks and results, and says when there is no report yet', () => {
    act(() => root.render(<QcView value={{ status: 'passed', score: 98, checks: [
      { name: 'missing_textures', result: 'warning', detail: 'wood_oak.png on frame 57' },
      { name: 'black_frames', result: 'ok' },
      { name: 'odd_check', result: 'strange' },
    ] }} />));
    const rows = [...container.querySelectorAll('tr.qc-check')].map((r) => [...r.querySelectorAll('td')].map((d) => d.textContent));
    expect(rows).toEqual([
      ['Missing textures', 'Warning', 'wood_oak.png on frame 57'],
      ['Black frames', 'OK', ''],
      ['odd_check', 'strange', ''],
    ]);
    expect(container.querySelector('tr.qc-check:last-child code.farm-data')).not.toBeNull();
    expect(container.querySelector('.job-qc-status')?.textContent).toContain('QC passed');
    act(() => root.render(<QcView value={null} />));
    expect(text()).toBe('There is no QC report for this job yet.');
  });

  it('words a failure reason code and labels its detail', async () => {
    answers.render_job_one = () => ({ id: 900003, scene_name: 'bottle_studio.blend' });
    answers.job_plaintext_log = () => ({ log: '' });
    answers.job_failure_reason = () => ({ reason: 'render.scene-crashed', detail: 'Blender exited with code 11' });
    act(() => root.render(<JobDetail jobId={900003} />));
    await flush();
    act(() => ([...container.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'Failure reason') as HTMLButtonElement).click());
    await flush();
    expect(container.querySelector('.job-failure')?.textContent).toBe('The scene crashed while it was rendering.');
    expect(text()).toContain('Details');
    expect(text()).toContain('Blender exited with code 11');
    expect(text()).not.toContain('render.scene-crashed');
    expect([...container.querySelectorAll('dt')].map((d) => d.textContent)).not.toContain('detail');
  });

  // The farm's answer without a reason: only a job known not to have failed
  // says so; a failed one (or one of no known state) has no reason from the
  // farm, and the live message the page holds shows.
  it.each<[string, Record<string, unknown>, string | null, string | null, boolean]>([
    ['a failed job with a live message', {}, 'Failed', 'Arnold license not found', true],
    ['the farm saying it failed, status unknown', { is_failed: true }, null, null, true],
    ['a job of no known state', {}, null, null, true],
    ['a completed job', {}, 'Completed', 'done', false],
    ['the farm saying it did not fail', { is_failed: false }, 'Failed', null, false],
  ])('a null reason for %s', async (_what, extra, status, message, noReason) => {
    answers.render_job_one = () => ({ id: 910001, scene_name: 'courtyard.max' });
    answers.job_plaintext_log = () => ({ log: '' });
    answers.job_failure_reason = () => ({ reason: null, ...extra });
    if (status) live({ backendJobId: 910001, status, message });
    act(() => root.render(<JobDetail jobId={910001} />));
    await flush();
    act(() => ([...container.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'Failure reason') as HTMLButtonElement).click());
    await flush();
    expect(text().includes('The farm gave no reason for this failure.')).toBe(noReason);
    expect(text().includes('The job did not fail.')).toBe(!noReason);
    if (noReason && message) expect(text()).toContain(message);
  });
});

describe('the board', () => {
  const board = {
    items: [
      { id: 'm-1', author: 'farm', text: 'Frames rendered.' },
      { id: 'post-1', author: 'you', text: 'Looks good' },
      { id: 'm-3', author: 'demo', text: 'my own words' },
    ],
    flag_kinds: [{ value: 'spam', label: 'Spam' }, { value: 'wrong', label: 'Wrong information' }],
  };

  it('offers Flag only on messages of others, and the kind only while flagging', async () => {
    session.set({ state: 'signed_in', user: { user: { id: 1001, email: null, username: 'demo' }, space_prefix: 'u1001/', features: { ui_v2: true } }, credits: null });
    answers.job_board_flag = () => ({ ok: true });
    act(() => root.render(<BoardView jobId={5} value={board} onPosted={() => {}} />));
    const flagOf = (id: number) => container.querySelectorAll('.board-item')[id]!.querySelector('button.board-flag');
    expect([0, 1, 2].map((i) => flagOf(i) !== null)).toEqual([true, false, false]);
    expect(container.querySelector('select')).toBeNull();
    act(() => (flagOf(0) as HTMLButtonElement).click());
    const select = container.querySelector('.board-flag-kind select') as HTMLSelectElement;
    act(() => {
      select.value = 'wrong';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    act(() => ([...container.querySelectorAll('button')].find((b) => b.textContent === 'Send the flag') as HTMLButtonElement).click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'job_board_flag').map((c) => c.args)).toEqual([{ id: 5, body: { ref: 'm-1', kind: 'wrong' } }]);
    expect(container.querySelector('select')).toBeNull();
    session.set({ state: 'checking', user: null, credits: null });
  });
});

describe('the job page follows the job', () => {
  it('takes status and progress from the newest of the live picture and its read, and reads again on a terminal event', async () => {
    let reads = 0;
    answers.render_job_one = () => {
      reads++;
      return { id: 910002, scene_name: 'shot', job_status: 'queued', job_state: 'queued', render_progress: 0, created_at: '2026-12-03T08:30:00Z', tasks_total: 4, tasks_done: reads > 1 ? 4 : 0 };
    };
    answers.job_plaintext_log = () => ({ log: '' });
    act(() => root.render(<JobDetail jobId={910002} />));
    await flush();
    const summary = () => container.querySelector('.job-summary')?.textContent ?? '';
    expect(summary()).toContain('Queued');
    const after = Date.parse('2026-12-03T08:30:00Z') / 1000 + 60;
    live({ seq: 2, status: 'Rendering', percent: 10, ts: after });
    expect(summary()).toContain('Rendering');
    expect(summary()).toContain('10%');
    live({ seq: 3, status: 'Rendering', percent: 60, ts: after + 10 });
    expect(summary()).toContain('60%');
    expect(reads).toBe(1);
    live({ seq: 4, status: 'Completed', percent: 100, ts: after + 20 });
    await flush();
    expect(summary()).toContain('Completed');
    expect(summary()).toContain('100%');
    expect(reads).toBe(2);
    expect(summary()).toContain('4 done, ');
    // The same terminal event does not read again.
    live({ seq: 4, status: 'Completed', percent: 100, ts: after + 20 });
    await flush();
    expect(reads).toBe(2);
  });

  it.each<[string, Record<string, unknown>, number, string]>([
    ['a live event after the read', { job_status: 'queued', created_at: '2026-12-03T08:30:00Z' }, Date.parse('2026-12-03T09:00:00Z') / 1000, 'JobFailed'],
    ['a read finished after the live event', { job_status: 'completed', completed_at: '2026-12-03T10:00:00Z' }, Date.parse('2026-12-03T09:00:00Z') / 1000, 'completed'],
    ['a live event without a time', { job_status: 'queued', created_at: '2026-12-03T08:30:00Z' }, 0, 'JobFailed'],
  ])('the newest wins: %s', (_name, read, ts, shown) => {
    const ev = { backendJobId: 1, userId: 1, status: 'JobFailed', state: 'failed' as const, percent: 0, frame: 0, totalFrames: 0, message: null, seq: 9, ts, replayed: false };
    expect(newestStatus(read, ev).status).toBe(shown);
  });
});

describe('the Jobs screen', () => {
  const submission = (over: Partial<Submission>): Submission => ({
    submissionId: 's', sceneName: 'shot.ma', dcc: 'ma', state: 'submitted', percent: 100, filesCompleted: 1, totalFiles: 1,
    bytesCompleted: 1, totalBytes: 1, bytesPerSec: 0, jobId: 910001, error: null, note: null, seq: 3, history: [], resumed: false, ...over,
  });

  beforeEach(() => {
    answers.realtime_subscribe = () => null;
    answers.render_jobs = () => [];
    answers.plugin_submissions = () => [];
  });

  it.each<[string, () => void, boolean]>([
    ['nothing anywhere', () => {}, true],
    ['jobs on the farm', () => (answers.render_job_meta = () => [job({ job_id: 900001, scene_name: 'courtyard' })]), false],
    ['a request waiting here', () => (answers.render_jobs = () => [{ job_id: 'k', dcc: 'maya', state: 'pending', backend_job_id: null, last_error_code: null }]), false],
  ])('shows its empty state only when there is nothing: %s', async (_name, given, empty) => {
    answers.render_job_meta = () => [];
    given();
    act(() => root.render(<JobsScreen />));
    await flush();
    expect(container.querySelector('.empty .empty-title')?.textContent === t('jobs.empty')).toBe(empty);
  });

  it('names one job alike on every list and shows the newest state the page knows, also for its queue row', async () => {
    answers.render_job_meta = () => [job({ job_id: 910002, scene_name: 'offline shot.ma', job_status: 'queued', created_at: '2026-12-03T08:30:00Z' })];
    answers.render_jobs = () => [{ job_id: 'k-1', dcc: 'maya', state: 'submitted', backend_job_id: 910002, last_error_code: null }];
    answers.plugin_submissions = () => [submission({ sceneName: 'offline shot.ma', jobId: 910002 })];
    act(() => root.render(<JobsScreen />));
    await flush();
    live({ seq: 4, status: 'JobFailed', percent: 30, ts: Date.parse('2026-12-03T09:00:00Z') / 1000 });
    await flush();
    const names = [
      container.querySelector('li.job-row[data-job-id="910002"] a.job-name')?.textContent,
      container.querySelector('tr.live-job[data-job="910002"] .live-job-id')?.textContent,
      container.querySelector('li.queue-row .transfer-label')?.textContent,
      container.querySelector('li.plugin-submission a.plugin-job')?.textContent,
    ];
    expect(names).toEqual(Array(4).fill('offline shot.ma (job 910002)'));
    const states = [
      container.querySelector('li.job-row[data-job-id="910002"] .state')?.textContent,
      container.querySelector('tr.live-job[data-job="910002"] .live-job-status')?.textContent,
      container.querySelector('li.queue-row .state')?.textContent,
    ];
    expect(states).toEqual(['Failed', 'Failed', 'Failed']);
  });

  it('says nothing of an empty farm list above live jobs', async () => {
    answers.render_job_meta = () => [];
    act(() => root.render(<JobsScreen />));
    await flush();
    live({ backendJobId: 4242, seq: 1, status: 'InRendering', percent: 40 });
    await flush();
    expect(container.querySelector('.empty')).toBeNull();
    expect(text()).not.toContain(t('jobs.farmEmpty'));
  });

  it('reads the farm list again when a job of this account is created or a live event names a job it does not hold', async () => {
    answers.render_job_meta = () => [job({ job_id: 900001 })];
    act(() => root.render(<FarmJobs />));
    await flush();
    expect(count('render_job_meta')).toBe(1);
    // A job the list holds asks nothing.
    live({ backendJobId: 900001, seq: 1, status: 'InRendering' });
    await flush();
    expect(count('render_job_meta')).toBe(1);
    // A job just made by a plug-in submission.
    answers.render_job_meta = () => [job({ job_id: 900001 }), job({ job_id: 910001 })];
    act(() => submissions.set([submission({ jobId: 910001 })]));
    await flush();
    expect(count('render_job_meta')).toBe(2);
    expect(container.querySelector('[data-job-id="910001"]')).not.toBeNull();
    // A live event of a job the list does not hold, once for the same event.
    live({ backendJobId: 910002, seq: 5, status: 'queued' });
    await flush();
    expect(count('render_job_meta')).toBe(3);
    act(() => liveJobs.set(new Map(liveJobs.get())));
    await flush();
    expect(count('render_job_meta')).toBe(3);
  });
});
