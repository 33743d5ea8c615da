import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A fake native side whose channels are handed to the answers, so a test can
// send realtime messages on them as the forwarder does.
vi.mock('./ipc', () =>
  import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => ({ code: 'internal', message: `${cmd} is not available yet` }))),
);

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { errorText } from './frame/errorText';
import { t } from './i18n';
import { JobsScreen } from './screens/Jobs';
import { SignInScreen } from './screens/SignIn';
import { SpacesScreen } from './screens/Spaces';
import {
  liveJobs,
  mergeJob,
  readJob,
  resetLiveJobs,
  sortedJobs,
  startLiveJobs,
  onJobOutputSync,
  type LiveJob,
} from './state/liveJobs';
import { session } from './state/session';
import { answers, calls, lostHandlers, resetNative, type FakeChannel } from './testing/fakeNative';
import { sentJobState } from './testing/sentJobState';

let container: HTMLElement;
let root: Root;
let channels: FakeChannel[];
beforeEach(() => {
  resetNative();
  resetLiveJobs();
  channels = [];
  answers.realtime_subscribe = (args) => {
    channels.push(args.onEvent as FakeChannel);
    return null;
  };
  session.set({ state: 'signed_in', user: null, credits: null });
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  resetLiveJobs();
});

const flush = () => act(async () => {});
const subscribes = () => calls.filter((c) => c.cmd === 'realtime_subscribe').length;
const send = (m: unknown, ch = channels.at(-1)!) => act(() => ch.onmessage(m));
const job = (over: Partial<LiveJob> = {}) => {
  const m = { kind: 'job', backendJobId: 7, userId: 1001, status: 'InRendering', percent: 40, frame: 4, totalFrames: 10,
    message: null, seq: 10, ts: 100, replayed: false, ...over };
  return { ...m, state: over.state ?? sentJobState(m.status) };
};
const rows = () =>
  [...container.querySelectorAll('tr.live-job')].map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent?.trim()).join(' | ').trim(),
  );

describe('live job merge', () => {
  const base = new Map([[7, readJob(job())!]]);
  it.each<[string, Partial<LiveJob>, number]>([
    ['an unknown job is taken', { backendJobId: 8, seq: 1 }, 1],
    ['a newer seq replaces', { seq: 11, status: 'Completed' }, 11],
    ['an equal seq is dropped', { seq: 10, status: 'Completed' }, 10],
    ['an older seq is dropped', { seq: 9, status: 'Completed' }, 10],
    ['a replay of an older state after live news is dropped', { seq: 3, replayed: true }, 10],
    ['live news after a replay replaces it', { seq: 12, replayed: false }, 12],
  ])('%s', (_what, over, seqOf7or8) => {
    const next = mergeJob(base, readJob(job(over))!);
    expect(next.get(over.backendJobId ?? 7)!.seq).toBe(seqOf7or8);
    if (seqOf7or8 === 10 && !over.backendJobId) expect(next).toBe(base);
  });

  it('reads what the native side sends and nothing else', () => {
    expect(readJob(job({ percent: null as never }))?.percent).toBeNull();
    expect(readJob({ ...job(), percent: 'x' })?.percent).toBeNull();
    expect(readJob({ ...job(), seq: 1.5 })).toBeNull();
    expect(readJob({ ...job(), kind: 'syncSpace' })).toBeNull();
    expect(readJob(null)).toBeNull();
    // The state is the native side's; one the page does not know reads as unknown, worded, never the farm's text.
    expect(readJob({ ...job(), status: 'Mystery', state: 'exploded' })?.state).toBe('unknown');
    expect(readJob({ ...job(), state: 42 })?.state).toBe('unknown');
  });

  it('orders newest first, ties by the larger job id', () => {
    let m: ReadonlyMap<number, LiveJob> = new Map();
    for (const [id, ts] of [[1, 5], [2, 9], [3, 9]] as const) m = mergeJob(m, readJob(job({ backendJobId: id, ts, seq: id }))!);
    expect(sortedJobs(m).map((j) => j.backendJobId)).toEqual([3, 2, 1]);
  });
});

describe('Jobs screen', () => {
  // Nothing on the farm and nothing waiting here: only the live list can fill the screen.
  beforeEach(() => {
    answers.render_job_meta = () => [];
    answers.render_jobs = () => [];
  });

  it('shows the replay, then follows live messages', async () => {
    startLiveJobs();
    await flush();
    act(() => root.render(<JobsScreen />));
    await flush();
    expect(container.textContent).toContain(t('jobs.empty'));
    send(job({ backendJobId: 3, seq: 5, ts: 50, replayed: true, percent: null, status: 'JobStarted', frame: 0 }));
    send(job({ backendJobId: 4, seq: 6, ts: 60, replayed: true, status: 'InRendering', message: 'frame 4' }));
    // The farm's words as one word per state; the empty state goes with the first job.
    expect(rows()).toEqual([
      'Job 4 | Rendering | 40% | 4/10 | frame 4',
      'Job 3 | Rendering | unknown | 0/10 |',
    ]);
    expect(container.textContent).not.toContain(t('jobs.empty'));
    send(job({ backendJobId: 3, seq: 8, ts: 80, status: 'Completed', percent: 100, frame: 10 }));
    send(job({ backendJobId: 3, seq: 7, ts: 70, status: 'InRendering' })); // late, older
    expect(rows()[0]).toBe('Job 3 | Completed | 100% | 10/10 |');
  });

  it('shows a failed subscribe and tries again when asked', async () => {
    const failure = { code: 'internal', message: 'select live_jobs for user: database is locked' };
    answers.realtime_subscribe = () => {
      throw failure;
    };
    startLiveJobs();
    act(() => root.render(<JobsScreen />));
    await flush();
    expect(container.textContent).toContain(t('jobs.unavailable'));
    expect(container.textContent).toContain(errorText(failure));
    answers.realtime_subscribe = (args) => {
      channels.push(args.onEvent as FakeChannel);
      return null;
    };
    const retry = [...container.querySelectorAll('button')].find((b) => b.textContent === t('spaces.retry'))!;
    await act(async () => retry.click());
    expect(container.textContent).toContain(t('jobs.empty'));
  });
});

describe('realtime messages', () => {
  it.each<[string, string]>([
    ['expired', t('live.signedOut.expired')],
    ['server', t('live.signedOut.server')],
  ])('forceLogout (%s) signs out, and the sign-in screen says why', async (reason, notice) => {
    startLiveJobs();
    await flush();
    send({ kind: 'forceLogout', reason });
    expect(session.get().state).toBe('signed_out');
    act(() => root.render(<SignInScreen />));
    expect(container.querySelector('[data-testid=signin-ended]')!.textContent).toBe(notice);
  });

  it('syncSpace reads the cloud-space folder again', async () => {
    answers.spaces_list = () => ({ entries: [], next_cursor: null });
    answers.app_settings_get = () => ({});
    startLiveJobs();
    await flush();
    act(() => root.render(<SpacesScreen />));
    await flush();
    const lists = () => calls.filter((c) => c.cmd === 'spaces_list').length;
    const before = lists();
    expect(before).toBeGreaterThan(0);
    send({ kind: 'syncSpace' });
    await flush();
    expect(lists()).toBe(before + 1);
  });

  it('syncJobOutput goes to the job output listeners', async () => {
    const got: number[] = [];
    onJobOutputSync((id) => got.push(id));
    startLiveJobs();
    await flush();
    send({ kind: 'syncJobOutput', backendJobId: 77 });
    send({ kind: 'syncJobOutput', backendJobId: 'x' });
    expect(got).toEqual([77]);
  });
});

describe('subscription', () => {
  it('subscribes again with a fresh channel when channel messages were lost', async () => {
    startLiveJobs();
    await flush();
    expect(subscribes()).toBe(1);
    send(job({ seq: 1 }));
    act(() => [...lostHandlers].forEach((h) => h()));
    await flush();
    expect(subscribes()).toBe(2);
    expect(channels[0]!.closed).toBe(true);
    expect(channels[1]).not.toBe(channels[0]);
    // The old channel's late messages are not taken; the new one's are.
    send(job({ seq: 5, status: 'Completed' }), channels[0]);
    expect(liveJobs.get().get(7)!.seq).toBe(1);
    send(job({ seq: 5, status: 'Completed' }), channels[1]);
    expect(liveJobs.get().get(7)!.status).toBe('Completed');
  });

  it('clears the list and subscribes again whenever the session becomes signed in', async () => {
    session.set({ state: 'checking', user: null, credits: null });
    startLiveJobs();
    await flush();
    // The subscribe at the page's start may come before the native side knows the account
    // (after a restart), and so replay nothing: the start-up check's sign-in asks again.
    act(() => session.set({ state: 'signed_in', user: null, credits: null }));
    await flush();
    expect(subscribes()).toBe(2);
    send(job({ backendJobId: 1, seq: 3 }));
    act(() => session.set({ state: 'signed_out', user: null, credits: null }));
    act(() => session.set({ state: 'signed_in', user: null, credits: null }));
    await flush();
    expect(subscribes()).toBe(3);
    expect(liveJobs.get().size).toBe(0);
    send(job({ backendJobId: 2, seq: 1, replayed: true }));
    expect([...liveJobs.get().keys()]).toEqual([2]);
  });

  it('a failed subscribe is tried again at the next sign-in', async () => {
    let fail = true;
    answers.realtime_subscribe = (args) => {
      if (fail) throw { code: 'internal', message: 'down' };
      channels.push(args.onEvent as FakeChannel);
      return null;
    };
    startLiveJobs();
    await flush();
    expect(channels).toHaveLength(0);
    fail = false;
    act(() => session.set({ state: 'signed_out', user: null, credits: null }));
    act(() => session.set({ state: 'signed_in', user: null, credits: null }));
    await flush();
    expect(channels).toHaveLength(1);
  });
});
