import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { gpuFacts, PluginSubmissionsSection, sceneInfoLines, stateLabel, SubmitPanelHost } from './screens/jobs/PluginSubmissions';
import {
  listenSubmitReady,
  panelQueue,
  resetSubmissionsForTests,
  startSubmissions,
  submissions,
  upsertSubmission,
  waitPanelResult,
  type Submission,
} from './state/pluginSubmissions';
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
      sub({ submissionId: 'd', state: 'failed', error: 'farm said no', errorCode: 'render.nothing-known' }),
      sub({ submissionId: 'e', state: 'packaged', dcc: 'blend' }),
      sub({ submissionId: 'f', state: 'retrying' }),
    ]);
    act(() => root.render(<PluginSubmissionsSection />));
    const row = (id: string) => container.querySelector(`[data-submission="${id}"]`)!.textContent ?? '';
    expect(row('a')).toContain('1 of 2 files');
    expect(row('b')).toContain('Job 77');
    expect(row('b')).toContain('resumed');
    const link = container.querySelector('[data-submission="b"] a.plugin-job') as HTMLAnchorElement;
    expect(link.getAttribute('href')).toBe('/jobs/77');
    act(() => link.click());
    expect(window.location.pathname).toBe('/jobs/77');
    // Only a submitted row links a job, and only when the job is known.
    expect(container.querySelectorAll('a.plugin-job')).toHaveLength(1);
    expect(row('c')).toContain('Invalid submission id.');
    expect(row('d')).toContain('farm said no');
    expect(row('e')).toContain('packaged, not submitted');
    expect(row('e')).toContain('Blender');
    expect(row('f')).toContain('kept; retried at the next start or on Resume');
  });

  it('hides the section while there is nothing', () => {
    act(() => root.render(<PluginSubmissionsSection />));
    expect(text()).toBe('');
  });

  it('runs the panel: load, confirm with the chosen priority, then the plug-in answer', async () => {
    submissions.set([sub({ submissionId: 'job1' })]);
    answers['plugin_submit_load'] = () => ({
      findings: [{ severity: 'WARN', detail: 'no camera' }],
      scene_info: { software: 'Maya2024' },
      capabilities: {
        render_priority_enum: { low: 10, normal: 20, high: 30 },
        // The tiers as the bridge's capabilities describe them.
        render_priority_display: { low: { nodes: 60, rate: 0.004 }, normal: 'Normal', high: { nodes: 200, nodes_label: '200+', rate: 0.016 } },
      },
    });
    answers['plugin_submit_action'] = () => null;
    let polls = 0;
    answers['plugin_submit_result'] = () => (++polls < 2 ? null : { state: 'ok' });
    act(() => root.render(<><PluginSubmissionsSection /><SubmitPanelHost /></>));
    act(() => (container.querySelector('.plugin-submission button') as HTMLButtonElement).click());
    await flush();
    expect(text()).toContain('no camera');
    const select = container.querySelector('select')!;
    expect([...select.options].map((o) => o.textContent)).toEqual(['low · 60 · 0.004', 'Normal', 'high · 200+ · 0.016']);
    act(() => {
      select.value = '20';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    vi.useFakeTimers();
    const confirm = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Confirm')!;
    act(() => confirm.click());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    vi.useRealTimers();
    const action = calls.find((c) => c.cmd === 'plugin_submit_action')!;
    expect(action.args).toEqual({ submissionId: 'job1', action: 'confirm', payload: { render_priority: 20 } });
    expect(text()).toContain('The plug-in answered: {"state":"ok"}');
  });

  it('opens the panel as a prompt from "plugin-submit-ready", queued behind the one in use', async () => {
    answers['plugin_submit_load'] = () => ({ findings: null, scene_info: null, capabilities: null });
    const off = listenSubmitReady();
    const emit = handlers.get('plugin-submit-ready')!;
    // Nothing listed yet: the prompt does not need the Jobs section.
    act(() => root.render(<><PluginSubmissionsSection /><SubmitPanelHost /></>));
    for (const bad of [null, 'r1', {}, { submissionId: 7 }, { submissionId: '' }]) act(() => emit(bad));
    expect(container.querySelector('.plugin-panel')).toBeNull();

    act(() => emit({ submissionId: 'r1' }));
    await flush();
    const panel = () => container.querySelector('.plugin-panel');
    expect(panel()?.getAttribute('data-panel-for')).toBe('r1');
    expect(panel()?.getAttribute('aria-modal')).toBe('false');
    expect(container.querySelector('.modal-backdrop')).toBeNull();
    expect(calls.filter((c) => c.cmd === 'plugin_submit_load').map((c) => c.args)).toEqual([{ submissionId: 'r1' }]);

    act(() => emit({ submissionId: 'r2' }));
    act(() => emit({ submissionId: 'r1' }));
    expect(panel()?.getAttribute('data-panel-for')).toBe('r1');
    expect(panelQueue.get()).toEqual(['r1', 'r2']);

    // Review loads the shown panel afresh: the plug-in may have written its files since.
    act(() => submissions.set([sub({ submissionId: 'r1' }), sub({ submissionId: 'r3' })]));
    const review = (id: string) => act(() => (container.querySelector(`[data-submission="${id}"] button`) as HTMLButtonElement).click());
    review('r1');
    await flush();
    expect(calls.filter((c) => c.cmd === 'plugin_submit_load').map((c) => c.args.submissionId)).toEqual(['r1', 'r1']);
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
    ['every member null', { findings: null, scene_info: null, capabilities: NULLS }],
    ['no capabilities at all', { findings: null, scene_info: null, capabilities: null }],
    ['members of another form', { findings: { severity: 'WARN' }, scene_info: 'text', capabilities: { ...NULLS, render_priority_enum: 'high' } }],
    ['findings that are not objects', { findings: [null, 3, ['x']], scene_info: null, capabilities: { ...NULLS, render_priority_enum: { low: '10' } } }],
  ])('shows the panel with %s and confirms without a priority', async (_, loaded) => {
    answers['plugin_submit_load'] = () => loaded;
    answers['plugin_submit_action'] = () => null;
    answers['plugin_submit_result'] = () => ({ state: 'cancelled' });
    act(() => root.render(<SubmitPanelHost />));
    act(() => panelQueue.set(['n1']));
    await flush();
    expect(container.querySelector('select')!.options.length).toBe(0);
    expect(container.querySelector('.plugin-gpu')).toBeNull();
    expect(container.querySelectorAll('.plugin-findings li').length).toBe(0);
    act(() => ([...container.querySelectorAll('button')].find((b) => b.textContent === 'Confirm') as HTMLButtonElement).click());
    await flush();
    await flush();
    expect(calls.find((c) => c.cmd === 'plugin_submit_action')!.args).toEqual({
      submissionId: 'n1', action: 'confirm', payload: { render_priority: null },
    });
    expect(text()).toContain('The plug-in answered: {"state":"cancelled"}');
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

  it('stops polling once the panel is closed', async () => {
    answers['plugin_submit_load'] = () => ({ findings: null, scene_info: null, capabilities: null });
    answers['plugin_submit_action'] = () => null;
    answers['plugin_submit_result'] = () => null;  // the plug-in never answers
    vi.useFakeTimers();
    try {
      act(() => root.render(<SubmitPanelHost />));
      act(() => panelQueue.set(['p1']));
      await act(async () => {});
      act(() => ([...container.querySelectorAll('button')].find((b) => b.textContent === 'Cancel') as HTMLButtonElement).click());
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2500);
      });
      const polls = () => calls.filter((c) => c.cmd === 'plugin_submit_result').length;
      expect(polls()).toBe(3);
      act(() => ([...container.querySelectorAll('button')].find((b) => b.textContent === 'Close') as HTMLButtonElement).click());
      expect(container.querySelector('.plugin-panel')).toBeNull();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(5000);
      });
      expect(polls()).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
