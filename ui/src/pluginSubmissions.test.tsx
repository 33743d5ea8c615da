import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { PluginSubmissionsSection, stateLabel } from './screens/jobs/PluginSubmissions';
import {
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
    act(() => root.render(<PluginSubmissionsSection />));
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

  it('polls the result until it is there', async () => {
    let n = 0;
    answers['plugin_submit_result'] = () => (++n < 3 ? null : 'done');
    const got = await waitPanelResult('x', 0, () => Promise.resolve());
    expect(got).toBe('done');
    expect(n).toBe(3);
  });
});
