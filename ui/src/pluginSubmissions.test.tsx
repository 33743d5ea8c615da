import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import {
  defaultPriority,
  gpuFacts,
  PluginSubmissionsSection,
  priorityChoices,
  retryingText,
  sceneInfoLines,
  stateLabel,
  SubmitPanelHost,
  tierText,
} from './screens/jobs/PluginSubmissions';
import {
  answerSubmission,
  listenSubmitReady,
  panelAnswers,
  panelQueue,
  readResult,
  readSubmission,
  resetSubmissionsForTests,
  startSubmissions,
  submissions,
  submissionWaits,
  upsertSubmission,
  waitPanelResult,
  type Submission,
} from './state/pluginSubmissions';
import { t } from './i18n';
import { answers, calls, handlers, resetNative } from './testing/fakeNative';

function sub(over: Partial<Submission>): Submission {
  return {
    submissionId: 's1',
    sceneName: 'shot.mb',
    dcc: 'mb',
    state: 'received',
    percent: 0,
    filesCompleted: 0,
    totalFiles: 0,
    bytesCompleted: 0,
    totalBytes: 0,
    bytesPerSec: 0,
    jobId: null,
    error: null,
    note: null,
    seq: 1,
    history: ['received'],
    resumed: false,
    ...over,
  };
}

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
  resetSubmissionsForTests();
  // The plug-in has not answered yet.
  answers['plugin_submit_result'] = () => null;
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

describe('the scene information a panel shows first', () => {
  it.each<[string, unknown, [string, string][]]>([
    ['none', null, []],
    ['not an object', ['maya'], []],
    ['the main members', {
      software: 'maya2024', renderer: 'arnold', startFrame: 1, endFrame: 240, incrementStep: 2,
      render_cameras: ['persp', { name: 'shotCam' }, { camera: 'top' }, 7], submission_id: 'x',
    }, [['Program', 'maya2024'], ['Renderer', 'arnold'], ['Frames', '1–240 / 2'], ['Cameras', 'persp, shotCam, top']]],
    ['a step of one and members of another kind', { software: 7, renderer: null, startFrame: '10', endFrame: 20, incrementStep: 1 },
      [['Program', '7'], ['Frames', '10–20']]],
    ['a start without an end', { startFrame: 1, render_cameras: 'persp' }, []],
  ])('%s', (_name, info, lines) => {
    expect(sceneInfoLines(info)).toEqual(lines);
  });
});

describe('plug-in submissions', () => {
  it('keeps the record with the higher seq whatever order the events come in', async () => {
    answers['plugin_submissions'] = () => [sub({ seq: 1 })];
    startSubmissions();
    await flush();
    const emit = handlers.get('plugin-submission')!;
    act(() => emit(sub({ seq: 5, state: 'submitted', jobId: 42 })));
    act(() => emit(sub({ seq: 3, state: 'uploading' })));
    act(() => emit(sub({ submissionId: 's2', seq: 4 })));
    act(() => emit({ nonsense: true }));
    expect(submissions.get().map((s) => [s.submissionId, s.state])).toEqual([
      ['s1', 'submitted'],
      ['s2', 'received'],
    ]);
    expect(upsertSubmission([sub({ seq: 2 })], sub({ seq: 2, state: 'failed' }))[0]!.state).toBe('received');
  });

  it('reads a record’s code and state by the catalogue, listed or heard', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    answers['plugin_submissions'] = () => [
      { ...sub({ submissionId: 'a', state: 'failed' }), errorCode: 'render.from-a-newer-core' },
      { ...sub({ submissionId: 'b' }), state: 'hibernating' },
    ];
    startSubmissions();
    await flush();
    act(() => handlers.get('plugin-submission')!({ ...sub({ submissionId: 'c', state: 'retrying' }), errorCode: 'downloads.timed-out' }));
    expect(submissions.get().map((s) => [s.submissionId, s.errorCode])).toEqual([
      ['a', undefined],
      ['c', 'transfers.timed-out'],
    ]);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });

  it('keeps what events told while a listing was on its way, which may be older than them', async () => {
    let answer: (v: unknown) => void = () => {};
    answers['plugin_submissions'] = () => new Promise((r) => (answer = r));
    startSubmissions();
    const emit = handlers.get('plugin-submission')!;
    act(() => emit(sub({ seq: 5, state: 'submitted', jobId: 42 })));
    act(() => emit(sub({ submissionId: 's2', seq: 6 })));
    // Taken before the events: s1 still uploading, s2 not there yet.
    answer([sub({ seq: 3, state: 'uploading' }), sub({ submissionId: 's3', seq: 2 })]);
    await flush();
    expect(submissions.get().map((s) => [s.submissionId, s.state, s.jobId])).toEqual([
      ['s1', 'submitted', 42],
      ['s3', 'received', null],
      ['s2', 'received', null],
    ]);
  });

  it('labels the seven states', () => {
    const states = ['received', 'uploading', 'creating', 'packaged', 'submitted', 'failed', 'retrying'];
    const labels = states.map(stateLabel);
    expect(new Set(labels).size).toBe(7);
    for (const l of labels) expect(l.startsWith('plugin.state.')).toBe(false);
    expect(stateLabel('mystery')).toBe('mystery');
  });

  it('shows per state the progress, the job, the translated error, the notes and the resumed badge', async () => {
    submissions.set([
      sub({ submissionId: 'a', state: 'uploading', percent: 50, filesCompleted: 1, totalFiles: 2, bytesPerSec: 2048 }),
      sub({ submissionId: 'b', state: 'submitted', jobId: 77, resumed: true }),
      sub({ submissionId: 'c', state: 'failed', error: 'invalid submission id', errorCode: 'panel.invalid-id' }),
      readSubmission({ ...sub({ submissionId: 'd', state: 'failed', error: 'farm said no' }), errorCode: 'render.nothing-known' })!,
      sub({ submissionId: 'e', state: 'packaged', dcc: 'blend', sceneName: 'shot.blend', totalFiles: 2, totalBytes: 888000 }),
      sub({ submissionId: 'f', state: 'retrying' }),
      sub({ submissionId: 'g', state: 'failed', error: '1 missing asset(s): /p/tex/brick wall.png', errorCode: 'render.not-packaged',
        errorParams: { count: 1, files: ['/p/tex/brick wall.png'] } }),
      sub({ submissionId: 'h', state: 'failed', error: '7 missing asset(s): …', errorCode: 'render.not-packaged',
        errorParams: { count: 7, files: ['C:\\p\\a.png', '/p/b.png', '/p/c.png', '/p/d.png', '/p/e.png'] } }),
      sub({ submissionId: 'i', state: 'failed', error: 'packaged badly', errorCode: 'render.not-packaged' }),
      sub({ submissionId: 'j', state: 'retrying', errorCode: 'net.unreachable', note: 'Waiting for the farm' }),
    ]);
    act(() => root.render(<PluginSubmissionsSection />));
    const row = (id: string) => container.querySelector(`[data-submission="${id}"]`)!.textContent ?? '';
    expect(row('a')).toContain('1 of 2 files');
    expect(row('b')).toContain('shot.mb (job 77)');
    expect(row('b')).toContain('Submitted');
    expect(row('b')).toContain('Resumed');
    const link = container.querySelector('[data-submission="b"] a.plugin-job') as HTMLAnchorElement;
    expect(link.getAttribute('href')).toBe('/jobs/77');
    act(() => link.click());
    expect(window.location.pathname).toBe('/jobs/77');
    // Only a submitted row links a job, and only when the job is known.
    expect(container.querySelectorAll('a.plugin-job')).toHaveLength(1);
    expect(row('c')).toContain('Invalid submission id.');
    expect(row('d')).toContain('farm said no');
    // A package-only scene says what was checked and that nothing went to the farm.
    expect(row('e')).toContain('Not sent');
    expect(row('e')).toContain('2 files (888 kB) checked, nothing sent: a Blender scene goes to the farm');
    expect(row('f')).toContain('Retrying');
    expect(row('f')).toContain('Kept: the app sends it again by itself, with the same key, until the farm confirms it — one job at most.');
    // Missing files by their names, never the bare code's text when the names are known.
    expect(row('g')).toContain('1 file of the scene is missing: brick wall.png');
    expect(row('h')).toContain('7 files of the scene are missing: a.png, b.png, c.png, d.png, e.png and 2 more');
    expect(row('i')).toContain('Some files of the scene could not be packaged.');
    // Kept while the farm does not answer: said so, never as a kept job's retries.
    expect(row('j')).toContain('Waiting for the farm — it is sent when the connection is back');
    expect(row('j')).not.toContain('same key');
  });

  it('says what a kept submission waits for: the farm, another computer\'s lease and by when, a sign-in', async () => {
    const { formatTime } = await import('./format');
    const { stateText } = await import('./screens/Transfers');
    const lapse = 1_800_000_300;
    const rows: [Partial<Submission>, string][] = [
      [{ errorCode: 'net.unreachable' }, 'Waiting for the farm — it is sent when the connection is back'],
      [{ errorCode: 'api.busy' }, 'Waiting for the farm — it is busy; the app sends it again by itself once the farm serves, one job at most'],
      [{ errorCode: 'net.slow' }, 'Waiting for the farm — it is slow to answer; it goes on by itself'],
      [{ errorCode: 'render.upload-locked', errorParams: { lapsesAt: lapse } },
        `Waiting for another computer's upload to your space — its lease lapses by ${formatTime(lapse)} at the latest once that upload stops; then it goes on by itself`],
      [{ errorCode: 'render.upload-locked' },
        "Waiting for another computer's upload to your space — it goes on by itself once that upload's lease lapses"],
      [{ errorCode: 'transfers.signed-out' }, 'Stopped by signing out — kept; it goes on once you sign in again'],
      [{}, 'Kept: the app sends it again by itself, with the same key, until the farm confirms it — one job at most.'],
    ];
    for (const [over, words] of rows) expect(retryingText(sub({ state: 'retrying', ...over }))).toBe(words);
    expect(formatTime(lapse)).not.toContain('2027-');

    // Its Transfers row reads as kept, never "Running" (its note says what for); a quiet upload
    // whose farm answers waits for the line.
    const row = {
      id: 1, kind: 'plugin', engineId: 's1', backendJobId: null, label: 'shot.mb', prefix: null, dest: null,
      bytesTotal: 100, bytesDone: 10, filesTotal: 1, filesDone: 0, filesFailed: 0, state: 'retrying', paused: false,
      reasonCode: null, startedAt: 0, updatedAt: null, finishedAt: null, target: null, guideSeen: false,
      live: { bytesPerSec: 0, currentFile: '', lastProgressAt: 0, waiting: false },
    };
    const kept = sub({ state: 'retrying', errorCode: 'render.upload-locked', errorParams: { lapsesAt: lapse } });
    expect(stateText(row, false, 100, kept)).toBe('Retrying');
    const uploading = sub({ state: 'uploading' });
    expect(stateText({ ...row, state: 'uploading' }, false, 100, uploading)).toBe('Waiting for the line — other uploads share it…');
    expect(stateText({ ...row, state: 'uploading', live: { ...row.live, waiting: true } }, false, 100, uploading)).toBe(
      'Waiting for the farm…');
  });

  it('hides the section while there is nothing', () => {
    act(() => root.render(<PluginSubmissionsSection />));
    expect(text()).toBe('');
  });

  it('runs the panel of a waiting submission: confirm with the chosen priority, the row shows the outcome', async () => {
    submissions.set([sub({ submissionId: 'job1', state: 'packaged', sceneName: 'shot.blend', dcc: 'blend' })]);
    answers['plugin_submit_load'] = () => ({
      findings: [{ severity: 'WARN', detail: 'no camera' }],
      scene_info: { software: 'Blender' },
      capabilities: {
        render_priority_enum: { high: 30, low: 10, normal: 20 },
        // The tiers as the bridge's capabilities describe them.
        render_priority_display: { low: { nodes: 60, rate: 0.004 }, normal: 'Normal', high: { nodes: 200, nodes_label: '200+', rate: 0.016 } },
      },
    });
    answers['plugin_submit_action'] = () => null;
    let result: unknown = null;
    answers['plugin_submit_result'] = () => result;
    act(() => root.render(<><PluginSubmissionsSection /><SubmitPanelHost /></>));
    act(() => (container.querySelector('.plugin-submission button') as HTMLButtonElement).click());
    await flush();
    expect(container.querySelector('.plugin-panel')?.getAttribute('data-panel-mode')).toBe('confirm');
    expect(text()).toContain('no camera');
    const rowState = () => container.querySelector('[data-submission="job1"] .plugin-state')?.textContent;
    expect(rowState()).toBe('Waiting for your confirmation');
    const select = container.querySelector('select')!;
    // Low to high, the numbers said for what they are; normal chosen at first.
    expect([...select.options].map((o) => o.textContent)).toEqual([
      'Low · 60 nodes · $0.004 per GHz-hour', 'Normal', 'High · 200+ nodes · $0.016 per GHz-hour',
    ]);
    expect(select.value).toBe('20');
    act(() => {
      select.value = '30';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    vi.useFakeTimers();
    try {
      const confirm = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Confirm')!;
      act(() => confirm.click());
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1500);
      });
      // The panel is gone; the row waits for the plug-in.
      expect(container.querySelector('.plugin-panel')).toBeNull();
      expect(rowState()).toBe('Confirmed — waiting for the plug-in');
      result = { status: 'ok', job_id: 910004 };
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1500);
      });
    } finally {
      vi.useRealTimers();
    }
    const action = calls.find((c) => c.cmd === 'plugin_submit_action')!;
    expect(action.args).toEqual({ submissionId: 'job1', action: 'confirm', payload: { render_priority: 30 } });
    expect(rowState()).toBe('Submitted as job 910004');
    expect(container.querySelector('[data-submission="job1"] a.plugin-job')?.getAttribute('href')).toBe('/jobs/910004');
    expect(text()).not.toContain('The plug-in answered');
  });

  it('cancels from the panel: it closes and the row says cancelled', async () => {
    submissions.set([sub({ submissionId: 'c1', state: 'packaged' })]);
    answers['plugin_submit_load'] = () => ({ findings: [], scene_info: { software: 'Blender' }, capabilities: null });
    answers['plugin_submit_action'] = () => null;
    act(() => root.render(<><PluginSubmissionsSection /><SubmitPanelHost /></>));
    act(() => panelQueue.set(['c1']));
    await flush();
    act(() => ([...container.querySelectorAll('button')].find((b) => b.textContent === 'Cancel') as HTMLButtonElement).click());
    await flush();
    expect(container.querySelector('.plugin-panel')).toBeNull();
    expect(calls.find((c) => c.cmd === 'plugin_submit_action')!.args).toEqual({ submissionId: 'c1', action: 'cancel', payload: {} });
    expect(container.querySelector('[data-submission="c1"] .plugin-state')?.textContent).toBe('Cancelled');
  });

  it('reviews a submitted or failed row with its details, never a confirmation', async () => {
    submissions.set([
      sub({ submissionId: 'ok1', state: 'submitted', jobId: 77, filesCompleted: 2, totalFiles: 2, totalBytes: 4096,
        history: ['received', 'uploading', 'creating', 'submitted'] }),
      sub({ submissionId: 'bad1', state: 'failed', errorCode: 'render.not-packaged', error: '1 missing asset(s): /p/tex/gone.png',
        errorParams: { count: 1, files: ['/p/tex/gone.png'] }, history: ['received', 'failed'] }),
    ]);
    // The plug-in's files are there, as they are after every submission.
    answers['plugin_submit_load'] = () => ({ findings: [], scene_info: { software: 'Maya2024' }, capabilities: null });
    act(() => root.render(<><PluginSubmissionsSection /><SubmitPanelHost /></>));
    const review = (id: string) => act(() => (container.querySelector(`[data-submission="${id}"] button`) as HTMLButtonElement).click());
    const panel = () => container.querySelector('.plugin-panel');
    review('ok1');
    await flush();
    expect(panel()?.getAttribute('data-panel-mode')).toBe('details');
    expect([...panel()!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Close']);
    expect(panel()!.textContent).toContain('2 of 2 files · 4.1 kB');
    expect(panel()!.querySelector('a.plugin-job')?.getAttribute('href')).toBe('/jobs/77');
    expect(panel()!.textContent).toContain('Received → Uploading → Creating the job → Submitted');
    review('bad1');
    await flush();
    expect(panel()?.getAttribute('data-panel-for')).toBe('bad1');
    expect(panel()!.textContent).toContain('1 file of the scene is missing');
    expect([...panel()!.querySelectorAll('.plugin-missing li')].map((l) => l.textContent)).toEqual(['/p/tex/gone.png']);
    expect(container.querySelector('select')).toBeNull();
  });

  it('cancels an uploading submission from its review as from its Transfers row, and says a cancel that is too late', async () => {
    submissions.set([
      sub({ submissionId: 'up1', state: 'uploading', totalFiles: 2, totalBytes: 4096 }),
      sub({ submissionId: 'mk1', state: 'creating' }),
      sub({ submissionId: 'mk2', state: 'creating' }),
      // As a core of an earlier build told a cancel, and as one is told now.
      sub({ submissionId: 'cx1', state: 'failed', errorCode: 'render.cancelled', error: 'cancelled' }),
      sub({ submissionId: 'cx2', state: 'cancelled', errorCode: 'render.cancelled', error: 'cancelled' }),
    ]);
    answers['plugin_submit_load'] = () => ({ findings: [], scene_info: { software: 'Maya2024' }, capabilities: null });
    answers['upload_cancel'] = (a) => {
      if (a.jobId === 'mk1') throw { code: 'render.cancel-too-late', message: 'too late' };
      if (a.jobId === 'mk2') throw { code: 'render.cancel-too-late', message: 'too late', params: { detail: 'made', job: 12 } };
      return null;
    };
    act(() => root.render(<><PluginSubmissionsSection /><SubmitPanelHost /></>));
    const review = (id: string) => act(() => (container.querySelector(`[data-submission="${id}"] button`) as HTMLButtonElement).click());
    const panel = () => container.querySelector('.plugin-panel')!;
    const cancel = () => act(async () => (panel().querySelector('[data-testid=submission-cancel]') as HTMLButtonElement).click());
    review('up1');
    await flush();
    await cancel();
    expect(calls.filter((c) => c.cmd === 'upload_cancel').map((c) => c.args)).toEqual([{ jobId: 'up1' }]);
    review('mk1');
    await flush();
    await cancel();
    expect(panel().querySelector('[role=alert]')?.textContent).toBe(t('err.render.cancel-too-late'));
    review('mk2');
    await flush();
    await cancel();
    expect(panel().querySelector('[role=alert]')?.textContent).toBe(t('err.render.cancel-too-late.made', { job: 12 }));
    for (const id of ['cx1', 'cx2']) {
      review(id);
      await flush();
      expect(panel().querySelector('[data-testid=submission-cancel]')).toBeNull();
      expect(container.querySelector(`[data-submission="${id}"] .plugin-state`)?.textContent).toBe(t('plugin.outcome.cancelled'));
      expect(container.querySelector(`[data-submission="${id}"] .plugin-error`)?.textContent).toBe(t('err.render.cancelled'));
    }
  });

  it.each<[string, Partial<Submission> | undefined, { findings: unknown; scene_info: unknown }, unknown, boolean, boolean]>([
    ['packaged with the plug-in\'s files', { state: 'packaged' }, { findings: [], scene_info: null }, null, false, true],
    ['not listed yet, scene information left', undefined, { findings: null, scene_info: {} }, null, false, true],
    ['submitted before the panel', { state: 'submitted' }, { findings: [], scene_info: {} }, null, false, false],
    ['failed', { state: 'failed' }, { findings: [], scene_info: {} }, null, false, false],
    ['kept for a retry', { state: 'retrying' }, { findings: [], scene_info: {} }, null, false, false],
    ['still uploading', { state: 'uploading' }, { findings: [], scene_info: {} }, null, false, false],
    ['nothing left by the plug-in', { state: 'packaged' }, { findings: null, scene_info: null }, null, false, false],
    ['the plug-in answered already', { state: 'packaged' }, { findings: [], scene_info: {} }, { status: 'ok' }, false, false],
    ['the user answered already', { state: 'packaged' }, { findings: [], scene_info: {} }, null, true, false],
  ])('a submission %s waits: %s', (_name, over, data, result, answered, waits) => {
    expect(submissionWaits(over ? sub(over) : undefined, data, result, answered)).toBe(waits);
  });

  it.each<[string, unknown, ReturnType<typeof readResult>]>([
    ['a job id', { status: 'ok', job_id: 12 }, { kind: 'submitted', jobId: 12 }],
    ['a job id as text', { jobId: '13' }, { kind: 'submitted', jobId: 13 }],
    ['a cancel', { state: 'cancelled' }, { kind: 'cancelled' }],
    ['a failure with its message', { status: 'failed', message: 'no license' }, { kind: 'failed', message: 'no license' }],
    ['anything else', 'done', { kind: 'answered' }],
    ['a zero id', { job_id: 0 }, { kind: 'answered' }],
  ])('reads the plug-in\'s result: %s', (_name, result, outcome) => {
    expect(readResult(result)).toEqual(outcome);
  });

  it.each<[string, unknown, [string, number][], number | null]>([
    ['the plug-in\'s own tier', { render_priority: 30 }, [['low', 10], ['normal', 20], ['high', 30]], 30],
    ['the plug-in\'s price text', { render_priority: '$0.008/GHz-hrs - 100 nodes' }, [['low', 10], ['normal', 20], ['high', 30]], 20],
    ['a tier the farm does not offer', { render_priority: 25 }, [['low', 10], ['normal', 20], ['high', 30]], 20],
    ['no choice of its own', {}, [['low', 10], ['normal', 20], ['high', 30]], 20],
    ['no normal tier', null, [['low', 10], ['high', 30]], 10],
    ['no tiers at all', null, [], null],
  ])('pre-selects %s', (_name, info, choices, chosen) => {
    expect(defaultPriority(info, choices)).toBe(chosen);
  });

  it('orders the tiers low to high and says what their numbers are', () => {
    expect(priorityChoices({ render_priority_enum: { high: 30, low: 10, normal: 20, odd: 'x' } })).toEqual([['low', 10], ['normal', 20], ['high', 30]]);
    expect(tierText('normal', { nodes: 100, rate: 0.008 })).toBe('Normal · 100 nodes · $0.008 per GHz-hour');
    expect(tierText('turbo', { nodes: 1000 })).toBe('turbo · 1,000 nodes');
    expect(tierText('low', 'Low — 60 nodes')).toBe('Low — 60 nodes');
  });

  it('opens the panel as a prompt from "plugin-submit-ready" only for one that waits, queued behind the one in use', async () => {
    // r1, r2 and r3 have their plug-in's files; r9 has none.
    answers['plugin_submit_load'] = (args) =>
      args.submissionId === 'r9' ? { findings: null, scene_info: null, capabilities: null } : { findings: [], scene_info: {}, capabilities: null };
    const off = listenSubmitReady();
    const emit = handlers.get('plugin-submit-ready')!;
    // Nothing listed yet: the prompt does not need the Jobs section.
    act(() => root.render(<><PluginSubmissionsSection /><SubmitPanelHost /></>));
    for (const bad of [null, 'r1', {}, { submissionId: 7 }, { submissionId: '' }]) act(() => emit(bad));
    act(() => emit({ submissionId: 'r9' }));
    await flush();
    expect(container.querySelector('.plugin-panel')).toBeNull();

    act(() => emit({ submissionId: 'r1' }));
    await flush();
    const panel = () => container.querySelector('.plugin-panel');
    expect(panel()?.getAttribute('data-panel-for')).toBe('r1');
    expect(panel()?.getAttribute('data-panel-mode')).toBe('confirm');
    expect(panel()?.getAttribute('aria-modal')).toBe('false');
    expect(container.querySelector('.modal-backdrop')).toBeNull();

    act(() => emit({ submissionId: 'r2' }));
    act(() => emit({ submissionId: 'r1' }));
    await flush();
    expect(panel()?.getAttribute('data-panel-for')).toBe('r1');
    expect(panelQueue.get()).toEqual(['r1', 'r2']);

    // Review loads the shown panel afresh: the plug-in may have written its files since.
    act(() => submissions.set([sub({ submissionId: 'r1', state: 'packaged' }), sub({ submissionId: 'r3', state: 'packaged' })]));
    const loads = () => calls.filter((c) => c.cmd === 'plugin_submit_load' && c.args.submissionId === 'r1').length;
    const before = loads();
    const review = (id: string) => act(() => (container.querySelector(`[data-submission="${id}"] button`) as HTMLButtonElement).click());
    review('r1');
    await flush();
    expect(loads()).toBe(before + 1);
    // A row's button brings its own submission to the front.
    review('r3');
    await flush();
    expect(panel()?.getAttribute('data-panel-for')).toBe('r3');

    const close = () => act(() => ([...container.querySelectorAll('.plugin-panel button')].find((b) => b.textContent === 'Close') as HTMLButtonElement).click());
    const order: (string | null)[] = [];
    for (let i = 0; i < 3; i++) {
      close();
      await flush();
      order.push(panel()?.getAttribute('data-panel-for') ?? null);
    }
    expect(order).toEqual(['r1', 'r2', null]);
    // Closed stays closed: the next ready event of the same submission does not bring it back.
    act(() => emit({ submissionId: 'r1' }));
    await flush();
    expect(panel()).toBeNull();
    off();
    expect(handlers.has('plugin-submit-ready')).toBe(false);
  });

  // The capabilities document of the bridge, as the load command copies its members.
  const CAPS = {
    distributed_blocked_renderers: ['Redshift', 'Iray', 'VRayRT'],
    gpu_billing_note: 'GPU rendering · same rate and same queue at every tier · billed per OctaneBench-hour, per second',
    gpu_model: '',
    gpu_model_by_dcc: { blender: 'RTX 5090', c4d: 'RTX 5090' },
    render_priority_display: { high: { nodes: 200, nodes_label: '200+', rate: 0.016 }, low: { nodes: 60, rate: 0.004 }, normal: { nodes: 100, rate: 0.008 } },
    render_priority_display_gpu: { high: { queue: '', rate: 0.003, unit: 'OB-hr' } },
    render_priority_enum: { high: 30, low: 10, normal: 20 },
  };
  const NULLS = Object.fromEntries(Object.keys(CAPS).map((k) => [k, null]));

  it.each([
    ['the bridge\'s document', CAPS, CAPS.gpu_billing_note, ['GPU for Blender: RTX 5090', 'GPU for Cinema 4D: RTX 5090']],
    ['one model for every program', { ...NULLS, gpu_model: 'A100' }, null, ['GPU: A100']],
    ['a model list of another form', { ...CAPS, gpu_model_by_dcc: ['RTX 5090'], gpu_billing_note: '' }, null, []],
    ['every member null', NULLS, null, []],
    ['no capabilities', null, null, []],
  ] as [string, Record<string, unknown> | null, string | null, string[]][])('GPU facts from %s', (_, caps, note, models) => {
    expect(gpuFacts(caps)).toEqual({ note, models });
  });

  it.each([
    ['every member null', { findings: null, scene_info: {}, capabilities: NULLS }],
    ['no capabilities at all', { findings: null, scene_info: {}, capabilities: null }],
    ['members of another form', { findings: { severity: 'WARN' }, scene_info: 'text', capabilities: { ...NULLS, render_priority_enum: 'high' } }],
    ['findings that are not objects', { findings: [null, 3, ['x']], scene_info: null, capabilities: { ...NULLS, render_priority_enum: { low: '10' } } }],
  ])('shows the panel with %s and confirms without a priority', async (_, loaded) => {
    answers['plugin_submit_load'] = () => loaded;
    answers['plugin_submit_action'] = () => null;
    act(() => root.render(<SubmitPanelHost />));
    act(() => panelQueue.set(['n1']));
    await flush();
    expect(container.querySelector('select')!.options.length).toBe(0);
    expect(container.querySelector('.plugin-gpu')).toBeNull();
    expect(container.querySelectorAll('.plugin-findings li').length).toBe(0);
    answers['plugin_submit_result'] = () => ({ state: 'cancelled' });
    act(() => ([...container.querySelectorAll('button')].find((b) => b.textContent === 'Confirm') as HTMLButtonElement).click());
    await flush();
    await flush();
    expect(calls.find((c) => c.cmd === 'plugin_submit_action')!.args).toEqual({
      submissionId: 'n1', action: 'confirm', payload: { render_priority: null },
    });
    expect(container.querySelector('.plugin-panel')).toBeNull();
    expect(panelAnswers.get().get('n1')).toEqual({ action: 'confirm', result: { state: 'cancelled' } });
  });

  it('shows the GPU note and models in the panel', async () => {
    answers['plugin_submit_load'] = () => ({ findings: [], scene_info: {}, capabilities: CAPS });
    act(() => root.render(<SubmitPanelHost />));
    act(() => panelQueue.set(['g1']));
    await flush();
    const gpu = container.querySelector('.plugin-gpu')!;
    expect(gpu.querySelector('.plugin-gpu-note')!.textContent).toBe(CAPS.gpu_billing_note);
    expect([...gpu.querySelectorAll('li')].map((l) => l.textContent)).toEqual(['GPU for Blender: RTX 5090', 'GPU for Cinema 4D: RTX 5090']);
  });

  it('polls the result until it is there', async () => {
    let n = 0;
    answers['plugin_submit_result'] = () => (++n < 3 ? null : 'done');
    const got = await waitPanelResult('x', 0, () => Promise.resolve());
    expect(got).toBe('done');
    expect(n).toBe(3);
  });

  it('stops polling for the result after its limit, and on a reset', async () => {
    answers['plugin_submit_action'] = () => null;
    answers['plugin_submit_result'] = () => null;  // the plug-in never answers
    vi.useFakeTimers();
    try {
      const polls = (id: string) => calls.filter((c) => c.cmd === 'plugin_submit_result' && c.args.submissionId === id).length;
      await act(async () => answerSubmission('p1', 'cancel', null, 1000, 2500));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2600);
      });
      expect(polls('p1')).toBe(3);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(5000);
      });
      expect(polls('p1')).toBe(3);
      expect(panelAnswers.get().get('p1')).toEqual({ action: 'cancel' });

      await act(async () => answerSubmission('p2', 'confirm', {}, 1000, 60000));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1500);
      });
      const seen = polls('p2');
      resetSubmissionsForTests();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(5000);
      });
      expect(polls('p2')).toBeLessThanOrEqual(seen + 1);
    } finally {
      vi.useRealTimers();
    }
  });
});
