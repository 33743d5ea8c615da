import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';

// A fake native side whose channels are handed to the answers, so a test can
// send progress on them as the engines do.
vi.mock('./ipc', () =>
  import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => ({ code: 'internal', message: `${cmd} is not available yet` }))),
);

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { errorText } from './frame/errorText';
import { answers, calls, handlers, resetNative, type FakeChannel } from './testing/fakeNative';
import { setLocale, t } from './i18n';
import type { Submission } from './state/pluginSubmissions';
import { runs, transfersPaused, type Run } from './state/runs';
import type { TransferView } from './screens/Transfers';
import type { SpaceEntry } from './transfer/cloud';
import { baseName, fileUrisToPaths, relBelow, setLocalPlatform } from './transfer/paths';
import { omittedReasonText, outcomeText, parseProgress, progressView, type ProgressEvent } from './transfer/progress';
import { planUpload, type PickedItem } from './transfer/uploadPlan';
import { cloudName, renamedFiles } from './transfer/cloudNames';
import CLOUD_NAMES from '../../tests/fixtures/cloud_names.json';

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
});
const flush = () => act(async () => {});
const call = (cmd: string) => calls.find((c) => c.cmd === cmd);
const text = () => container.textContent ?? '';
const button = (label: string) =>
  [...container.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;

const progress = (over: Partial<ProgressEvent>): ProgressEvent => ({
  bytesCompleted: 0, totalBytes: 3000, filesCompleted: 0, totalFiles: 3, etaSeconds: -1, bytesPerSec: 0,
  currentFile: '', finished: false, outcome: 'in-flight', skipped: 0, failed: 0, failedReason: null, omittedKeys: [], stalls: 0, waiting: false,
  ...over,
});

describe('local paths', () => {
  it.each<[string, string, string | null]>([
    ['/home/u/shots', '/home/u/shots/a.exr', 'a.exr'],
    ['/home/u/shots/', '/home/u/shots/sub/a.exr', 'sub/a.exr'],
    ['C:\\p\\shots', 'C:\\p\\shots\\sub\\a.exr', 'sub/a.exr'],
    ['/home/u/shots', '/home/u/shots2/a.exr', null],
    ['/home/u/shots', '/home/u/shots', null],
  ])('below %s, %s is %s', (rootPath, path, rel) => {
    expect(relBelow(rootPath, path)).toBe(rel);
  });

  it('keeps a "\\" inside a name where the platform does not separate with it', () => {
    setLocalPlatform('linux');
    try {
      expect(baseName('/home/u/tex/back\\slash.png')).toBe('back\\slash.png');
      expect(relBelow('/home/u/tex', '/home/u/tex/sub/back\\slash.png')).toBe('sub/back\\slash.png');
      setLocalPlatform('windows');
      expect(relBelow('C:\\p\\tex', 'C:\\p\\tex\\sub\\a.png')).toBe('sub/a.png');
    } finally {
      setLocalPlatform(null);
    }
  });

  it('reads the file URLs of a dropped uri-list and nothing else', () => {
    const list = [
      'file:///home/u/a%20b.txt',
      '# a comment',
      'https://example.com/x',
      'file:///C:/p/scene.ma',
      'file://otherhost/share/x',
      'file://localhost/tmp/%E2%82%AC.exr',
      'not a url',
      'file:///bad%zz',
      '',
    ].join('\r\n');
    expect(fileUrisToPaths(list)).toEqual(['/home/u/a b.txt', 'C:/p/scene.ma', '/tmp/€.exr']);
    expect(baseName('C:\\p\\scene.ma')).toBe('scene.ma');
    expect(baseName('/')).toBe('/');
  });
});

describe('names in the cloud space', () => {
  // The table the core's key test reads too: both sides name files alike.
  it.each(CLOUD_NAMES.cases as [string, string | null][])('%j arrives as %j', (rel, arrives) => {
    expect(cloudName(rel)).toBe(arrives);
  });

  it('lists only the files whose names change in the cloud space, in their order', () => {
    // A name this computer's folders take, stored as it is, is no change.
    expect(renamedFiles(['shots/a.exr', 'shots/back\\slash.png', 'tab\tin name.png', 'a+b=c?.png', 'shots/take:1.png'])).toEqual([
      { rel: 'shots/back\\slash.png', arrives: 'shots/back/slash.png' },
    ]);
  });
});

describe('upload plan', () => {
  const shots: PickedItem = {
    path: '/home/u/shots',
    isDir: true,
    files: [
      { path: '/home/u/shots/a.exr', size: 10 },
      { path: '/home/u/shots/sub/a.exr', size: 20 },
      { path: '/home/u/shots/sub/b.exr', size: 30 },
    ],
  };
  it.each<[string, PickedItem[], string, boolean, string[], string[]]>([
    ['a file into the top', [{ path: '/home/u/scene.ma', isDir: false }], '', true, ['scene.ma'], []],
    ['a file into a folder', [{ path: 'C:\\p\\scene.ma', isDir: false }], 'proj/v2', true, ['proj/v2/scene.ma'], []],
    ['a folder with its structure', [shots], 'proj', true, ['proj/shots/a.exr', 'proj/shots/sub/a.exr', 'proj/shots/sub/b.exr'], []],
    ['a folder flattened: the second a.exr is listed, not lost', [shots], 'proj', false, ['proj/a.exr', 'proj/b.exr'], ['/home/u/shots/sub/a.exr']],
    ['the same file twice', [{ path: '/x/a.ma', isDir: false }, { path: '/y/a.ma', isDir: false }], '', true, ['a.ma'], ['/y/a.ma']],
    ['an empty folder', [{ path: '/home/u/empty', isDir: true, files: [] }], '', true, [], []],
  ])('%s', (_label, items, target, keep, rels, sameName) => {
    const plan = planUpload(items, target, keep);
    expect(plan.entries.map((e) => e.rel)).toEqual(rels);
    expect(plan.sameName).toEqual(sameName);
  });

  it('gives walked files their size and leaves a picked file for the native side to measure', () => {
    const plan = planUpload([shots, { path: '/home/u/n.ma', isDir: false }], '', true);
    expect(plan.totalBytes).toBe(60);
    expect(plan.entries[0]).toEqual({ path: '/home/u/shots/a.exr', rel: 'shots/a.exr', size: 10 });
    expect(plan.entries.at(-1)).toEqual({ path: '/home/u/n.ma', rel: 'n.ma' });
  });
});

describe('progress of a run', () => {
  it('reads only messages with counters and keeps unknown outcomes in flight', () => {
    expect(parseProgress(null)).toBeNull();
    expect(parseProgress({ job_id: 'x' })).toBeNull();
    const p = parseProgress({ bytesCompleted: 5, totalBytes: 10, outcome: 'exploded', omittedKeys: [{ key: 'k' }, 7] })!;
    expect(p.outcome).toBe('in-flight');
    expect(p.omittedKeys).toEqual([{ key: 'k', reason: null }]);
    expect(p.failedReason).toBeNull();
  });

  it.each<[string, Partial<ProgressEvent>, string, string, string, string]>([
    ['running', { bytesCompleted: 1500, filesCompleted: 1, bytesPerSec: 2_000_000, etaSeconds: 42 }, '1.5 kB of 3.0 kB', '2.0 MB/s', '42 s left', ''],
    ['finished', { bytesCompleted: 3000, filesCompleted: 3, finished: true, outcome: 'complete', bytesPerSec: 9 }, '3.0 kB of 3.0 kB', '', '', ''],
    ['stalled once', { bytesCompleted: 1500, stalls: 1, bytesPerSec: 0, etaSeconds: null }, '1.5 kB of 3.0 kB', '', '', '1 stalled transfer retried'],
    ['stalled and finished', { bytesCompleted: 3000, finished: true, outcome: 'complete', stalls: 3 }, '3.0 kB of 3.0 kB', '', '', '3 stalled transfers retried'],
  ])('tells a %s run plainly', (_label, over, bytes, speed, eta, stalls) => {
    const v = progressView(progress(over));
    expect([v.bytes, v.speed, v.eta, v.stalls]).toEqual([bytes, speed, eta, stalls]);
  });

  it('reads the stall count and names the reasons a finished upload gives', () => {
    expect(parseProgress({ bytesCompleted: 0, totalBytes: 1, stalls: 2 })!.stalls).toBe(2);
    expect(parseProgress({ bytesCompleted: 0, totalBytes: 1 })!.stalls).toBe(0);
    expect(omittedReasonText('missing')).toBe('not in the cloud space after it was sent');
    expect(omittedReasonText('failed')).toBe('could not be sent');
    expect(omittedReasonText('uploads.source-changed')).toBe('kept changing while it was sent');
  });

  it.each<[Partial<ProgressEvent>, string]>([
    [{ finished: true, outcome: 'complete' }, 'Finished'],
    [{ finished: true, outcome: 'partial', failed: 3 }, 'Finished with files missing · 3 files not sent'],
    [{ finished: true, outcome: 'partial', failed: 1 }, 'Finished with files missing · 1 file not sent'],
    [{ finished: true, outcome: 'failed', failed: 3, skipped: 1 }, 'Failed · 1 skipped · 3 files not sent'],
    [{ finished: true, outcome: 'sync-deferred' }, 'Sent; the farm finishes it shortly'],
    [{ finished: true, outcome: 'partial', failed: 1, failedReason: 'cancelled' }, 'Cancelled'],
  ])('says how %j ended', (over, words) => {
    expect(outcomeText(progress(over))).toBe(words);
  });

  // kind, progress, cancelled by the user, words
  it.each<[ 'upload' | 'download', Partial<ProgressEvent>, boolean, string]>([
    ['download', { finished: true, outcome: 'partial', failed: 2 }, false, 'Finished with files missing · 2 files not downloaded'],
    ['download', { finished: true, outcome: 'partial', failed: 1 }, true, 'Cancelled'],
    ['upload', { finished: true, outcome: 'failed', failed: 1 }, true, 'Cancelled'],
    // A cancel that came too late to stop anything is a finished run.
    ['upload', { finished: true, outcome: 'complete' }, true, 'Finished'],
    ['upload', { finished: true, outcome: 'sync-deferred' }, true, 'Sent; the farm finishes it shortly'],
  ])('a %s ending %j (cancelled: %s) reads %s', (kind, over, cancelled, words) => {
    expect(outcomeText(progress(over), kind, cancelled)).toBe(words);
  });
});

describe('texts', () => {
  it('shows the chosen locale, falls back to en-US for an unknown one and shows unknown keys and codes as they are', () => {
    setLocale('ja');
    expect(t('quit.title')).toBe('Plover Mantic を終了しますか？');
    expect(t('upload.pause')).toBe('一時停止');
    setLocale('xx-YY');
    expect(document.documentElement.lang).toBe('en-US');
    // @ts-expect-error: a key the catalogue lacks, which t() refuses at build time
    expect(t('no.such.key')).toBe('no.such.key');
    expect(t('upload.files', { done: 2, count: 2 })).toBe('2 of {total} files');
    expect(t('spaces.deleteFile.body', { name: '<b>x</b>' })).toBe('<b>x</b> will be removed from the cloud space.');
    expect(errorText({ code: 'uploads.quota-exceeded', message: 'HTTP 507: quota' })).toBe('Your cloud space is full.');
    expect(errorText({ code: 'uploads.brand-new', message: 'farm words' })).toBe('farm words');
  });
});

async function flushAll() {
  for (let i = 0; i < 6; i++) await flush();
}

describe('an upload from the page', () => {
  it('draws a large run\'s preparation a few times, not once a message', async () => {
    const total = 100_000;
    answers.local_paths_kind = () => [{ path: '/home/u/big', isDir: true }];
    answers.enumerate_dir_files = () => [{ path: '/home/u/big/a.bin', size: 1 }];
    answers.upload_start = (a) => {
      // The core's rule: one message every 200 prepared files, and the last.
      for (let done = 200; done <= total; done += 200) (a.onPrepare as FakeChannel).onmessage({ done, total });
      return { job_id: 'job-big' };
    };
    answers.transfer_set_target = () => null;
    const drawn: { done: number; total: number }[] = [];
    const stop = runs.subscribe(() => {
      const p = runs.get()[0]?.prepare;
      if (p && p !== drawn.at(-1)) drawn.push(p);
    });
    onTestFinished(stop);
    const { startUpload } = await import('./state/runs');
    await act(async () => void (await startUpload(['/home/u/big'], 'proj', true)));
    await flushAll();
    expect(drawn.length).toBeLessThanOrEqual(3);
    expect(drawn.at(-1)).toEqual({ done: total, total });
  });

  it('walks a dropped folder, sends the entries, steers the run and finishes without the missing files', async () => {
    const files = [
      { path: '/home/u/shots/a.exr', size: 1000 },
      { path: '/home/u/shots/b.exr', size: 2000 },
    ];
    let started: Record<string, unknown> = {};
    answers.local_paths_kind = (a) => (a.paths as string[]).map((p) => ({ path: p, isDir: p.endsWith('shots') }));
    answers.enumerate_dir_files = (a) => {
      (a.onScan as FakeChannel).onmessage({ found: 500, done: false });
      return files;
    };
    answers.upload_start = (a) => {
      started = a;
      (a.onPrepare as FakeChannel).onmessage({ done: 3, total: 3 });
      return { job_id: 'job-7' };
    };
    answers.transfer_set_target = () => null;
    answers.upload_pause = () => null;
    answers.upload_cancel = () => null;
    answers.submit_partial = () => ({ synced: true, decision: 'accepted', criticalMissing: [], omitted: [] });

    const { startUpload } = await import('./state/runs');
    const { RunsPanel } = await import('./screens/Runs');
    act(() => root.render(<RunsPanel />));
    await act(async () => void (await startUpload(['/home/u/shots', '/home/u/notes.txt'], 'proj', true)));
    await flushAll();

    expect(call('enumerate_dir_files')!.args.dir).toBe('/home/u/shots');
    expect(started.entries).toEqual([
      { path: '/home/u/shots/a.exr', rel: 'proj/shots/a.exr', size: 1000 },
      { path: '/home/u/shots/b.exr', rel: 'proj/shots/b.exr', size: 2000 },
      { path: '/home/u/notes.txt', rel: 'proj/notes.txt' },
    ]);
    expect(started.files).toBeNull();
    expect(call('transfer_set_target')!.args).toEqual({ engineId: 'job-7', target: 'proj' });

    const onProgress = started.onProgress as FakeChannel;
    act(() => onProgress.onmessage(progress({ bytesCompleted: 1000, filesCompleted: 1, bytesPerSec: 500, etaSeconds: 4, currentFile: '/home/u/shots/a.exr' })));
    expect(container.querySelector('[data-testid=run-bytes]')!.textContent).toBe('1.0 kB of 3.0 kB');
    expect(text()).toContain('4 s left');
    await act(async () => button('Pause')!.click());
    expect(call('upload_pause')!.args).toEqual({ id: 'job-7' });
    expect(button('Resume')).toBeDefined();

    act(() =>
      onProgress.onmessage(progress({
        bytesCompleted: 1000, filesCompleted: 1, finished: true, outcome: 'partial', failed: 2, failedReason: 'uploads.quota-exceeded',
        omittedKeys: [{ key: 'u7/proj/shots/b.exr', reason: 'unsent' }, { key: 'u7/proj/notes.txt', reason: 'Vanished' }],
      })),
    );
    expect(onProgress.closed).toBe(true);
    expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Finished with files missing · 2 files not sent');
    expect(text()).toContain('Your cloud space is full.');
    expect(text()).toContain('b.exr — not sent');
    expect(text()).toContain('notes.txt — gone from the disk');
    expect(button('Pause')).toBeUndefined();

    await act(async () => button('Finish without these files')!.click());
    await flush();
    expect(call('submit_partial')!.args).toEqual({
      jobId: 'job-7',
      entries: started.entries,
      accepted: [
        { key: 'u7/proj/shots/b.exr', reason: 'unsent', tier: null },
        { key: 'u7/proj/notes.txt', reason: 'Vanished', tier: null },
      ],
    });
    expect(text()).toContain('The farm accepted the upload without the missing files.');
    act(() => button('Close')!.click());
    expect(runs.get()).toHaveLength(0);
  });

  it.each<[string, boolean]>([['sends it when the user goes on', true], ['sends nothing when the user cancels', false]])(
    'asks before a file arrives in the cloud under another name, and %s', async (_what, goOn) => {
      answers.local_paths_kind = (a) => (a.paths as string[]).map((p) => ({ path: p, isDir: true }));
      answers.enumerate_dir_files = () => [
        { path: '/home/u/tex/back\\slash.png', size: 10 },
        { path: '/home/u/tex/plain.png', size: 10 },
      ];
      answers.upload_start = () => ({ job_id: 'job-8', renamed: [{ rel: 'tex/back\\slash.png', arrives: 'tex/back/slash.png' }] });
      answers.transfer_set_target = () => null;
      // Here "\\" is a character of a file's name, not a separator.
      setLocalPlatform('linux');
      onTestFinished(() => setLocalPlatform(null));
      const { startUpload } = await import('./state/runs');
      const { RunsPanel } = await import('./screens/Runs');
      act(() => root.render(<RunsPanel />));
      let started: Promise<unknown> = Promise.resolve();
      await act(async () => void (started = startUpload(['/home/u/tex'], '', true)));
      await flushAll();
      // Asked before any byte moves, with the file and the name it arrives under.
      expect(call('upload_start')).toBeUndefined();
      expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe(t('upload.exists.asking'));
      expect(text()).toContain(t('upload.renamed.question', { count: 1 }));
      expect(container.querySelector('.run-keys')!.textContent).toBe('tex/back\\slash.png arrives as tex/back/slash.png');
      await act(async () => button(goOn ? 'Send anyway' : 'Cancel')!.click());
      await act(async () => void (await started));
      await flushAll();
      if (!goOn) {
        expect(call('upload_start')).toBeUndefined();
        expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Cancelled');
        expect(text()).toContain('Nothing was sent.');
        return;
      }
      expect((call('upload_start')!.args.entries as { rel: string }[]).map((e) => e.rel)).toEqual(['tex/back\\slash.png', 'tex/plain.png']);
      // The run lists the file among its own, as the core names it.
      const listed = container.querySelector('[data-testid=run-renamed]')!;
      expect(listed.querySelector('summary')!.textContent).toBe('1 file arrives under another name');
      expect(listed.querySelector('.run-keys')!.textContent).toBe('tex/back\\slash.png arrives as tex/back/slash.png');
    });

  it('shows a refused start by its code and sends nothing for an empty folder', async () => {
    answers.local_paths_kind = (a) => (a.paths as string[]).map((p) => ({ path: p, isDir: true }));
    answers.enumerate_dir_files = (a) => (a.dir === '/empty' ? [] : [{ path: `${a.dir as string}/x`, size: 1 }]);
    answers.upload_start = () => {
      throw { code: 'uploads.key-not-scoped', message: 'path traversal (`..`) is not allowed' };
    };
    const { startUpload } = await import('./state/runs');
    const { RunsPanel } = await import('./screens/Runs');
    act(() => root.render(<RunsPanel />));
    await act(async () => void (await startUpload(['/empty'], '', true)));
    await act(async () => void (await startUpload(['/bad'], '', true)));
    await flushAll();
    expect(calls.filter((c) => c.cmd === 'upload_start')).toHaveLength(1);
    const errors = [...container.querySelectorAll('.run-error')].map((e) => e.textContent);
    expect(errors).toEqual(['A file name cannot be used in the cloud space.', 'There is nothing to upload in what was chosen.']);
  });

  it('attaches to running uploads after a reload with the entries it kept', async () => {
    window.sessionStorage.setItem(
      'pmf.uploadEntries.job-3',
      JSON.stringify({ label: 'shots', where: 'proj', entries: [{ path: '/a', rel: 'proj/a' }] }),
    );
    answers.upload_active = () => [
      { jobId: 'job-3', progress: progress({ bytesCompleted: 1500 }), label: 'native', paused: false },
      // A run taken up after a restart: named and held as the core says.
      { jobId: 'resume:u7/', progress: progress({}), label: 'plates', paused: true },
    ];
    answers.upload_attach = () => null;
    const { attachRunning } = await import('./state/runs');
    await attachRunning();
    await flush();
    expect(calls.filter((c) => c.cmd === 'upload_attach').map((c) => c.args.jobId)).toEqual(['job-3', 'resume:u7/']);
    const [a, b] = runs.get().slice().reverse();
    expect(a).toMatchObject({ jobId: 'job-3', label: 'shots', entries: [{ path: '/a', rel: 'proj/a' }] });
    expect(a!.progress?.bytesCompleted).toBe(1500);
    expect(b).toMatchObject({ jobId: 'resume:u7/', label: 'plates', paused: true });
    // Attaching twice adds nothing.
    await attachRunning();
    expect(runs.get()).toHaveLength(2);
  });
});

describe('files already in the cloud', () => {
  // A small cloud space under "u7/": one folder level per prefix, two entries a page.
  const cloud: Record<string, { name: string; is_folder: boolean }[]> = {
    'u7/': [{ name: 'proj', is_folder: true }],
    'u7/proj/': [
      { name: 'a.exr', is_folder: false },
      { name: 'shots', is_folder: true },
      { name: 'other', is_folder: true },
      { name: 'x', is_folder: true },
    ],
    'u7/proj/shots/': [{ name: 'b.exr', is_folder: false }],
  };
  const listed: string[] = [];
  const spacesList = (a: Record<string, unknown>) => {
    const prefix = (a.prefix as string | null) ?? 'u7/';
    if (!a.cursor) listed.push(prefix);
    const all = (cloud[prefix] ?? []).map((e) => ({ ...e, key: `${prefix}${e.name}${e.is_folder ? '/' : ''}`, size: 1, mtime: null }));
    const from = Number(a.cursor ?? 0);
    return { entries: all.slice(from, from + 2), next_cursor: from + 2 < all.length ? String(from + 2) : null };
  };
  const planned = ['proj/a.exr', 'proj/shots/b.exr', 'proj/shots/deep/c.exr', 'proj/new/d.exr', 'proj/x'];

  it('reads only the cloud folders the upload writes into and finds the files there', async () => {
    const { findExisting } = await import('./transfer/cloud');
    listed.length = 0;
    const found = await findExisting(planned, 'proj', async (f) => {
      // Every page of a folder, as the page's own lister reads it.
      const out = [];
      for (let cursor: string | null = null, first = true; first || cursor; first = false) {
        const page = spacesList({ prefix: `u7/${f}/`, cursor });
        out.push(...page.entries);
        cursor = page.next_cursor;
      }
      return out;
    });
    expect([...found].sort()).toEqual(['proj/a.exr', 'proj/shots/b.exr']);
    // "other" holds nothing planned; "new" and "deep" are not in the cloud; "x" is a folder there.
    expect(listed.sort()).toEqual(['u7/proj/', 'u7/proj/shots/']);
    await expect(findExisting(planned, 'proj', () => Promise.reject({ code: 'internal', message: 'down' }))).rejects.toEqual({
      code: 'internal', message: 'down',
    });
  });

  const files = ['a.exr', 'shots/b.exr', 'shots/deep/c.exr', 'new/d.exr'].map((f) => ({ path: `/home/u/proj/${f}`, size: 10 }));
  it.each<[string, 'keep' | 'ask', string | null, string[] | null, string]>([
    ['keep sends only the new files', 'keep', null, ['proj/shots/deep/c.exr', 'proj/new/d.exr'], 'Already in the cloud space and left as they are: 2'],
    ['ask, then replace, sends every file', 'ask', 'Replace them', ['proj/a.exr', 'proj/shots/b.exr', 'proj/shots/deep/c.exr', 'proj/new/d.exr'], ''],
    ['ask, then keep, sends only the new files', 'ask', 'Keep the cloud copies', ['proj/shots/deep/c.exr', 'proj/new/d.exr'], 'left as they are: 2'],
    ['ask, then cancel, sends nothing', 'ask', 'Cancel', null, 'CancelledNothing was sent.'],
  ])('%s', async (_name, mode, click, sent, shown) => {
    answers.local_paths_kind = () => [{ path: '/home/u/proj', isDir: true }];
    answers.enumerate_dir_files = () => files;
    answers.spaces_list = spacesList;
    answers.upload_start = () => ({ job_id: 'job-9' });
    answers.transfer_set_target = () => null;
    const { startUpload } = await import('./state/runs');
    const { RunsPanel } = await import('./screens/Runs');
    act(() => root.render(<RunsPanel />));
    let done: Promise<unknown> = Promise.resolve();
    await act(async () => {
      done = startUpload(['/home/u/proj'], '', true, { mode, spaceRoot: 'u7/' });
    });
    await flushAll();
    if (click) {
      expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Waiting for your answer');
      expect(text()).toContain('2 of 4 files are already in the cloud space.');
      expect(text()).toContain('proj/shots/b.exr');
      expect(call('upload_start')).toBeUndefined();
      await act(async () => button(click)!.click());
    }
    await act(async () => void (await done));
    await flushAll();
    const start = call('upload_start');
    expect(start ? (start.args.entries as { rel: string }[]).map((e) => e.rel) : null).toEqual(sent);
    expect(text()).toContain(shown);
  });

  it('sends nothing when every file is there, or when the cloud cannot be read', async () => {
    answers.local_paths_kind = () => [{ path: '/home/u/proj/a.exr', isDir: false }];
    answers.spaces_list = spacesList;
    answers.upload_start = () => ({ job_id: 'job-9' });
    const { startUpload } = await import('./state/runs');
    const { RunsPanel } = await import('./screens/Runs');
    act(() => root.render(<RunsPanel />));
    // The space's prefix is not known yet: it is read off the top folder.
    await act(async () => void (await startUpload(['/home/u/proj/a.exr'], 'proj', true, { mode: 'keep', spaceRoot: '' })));
    await flushAll();
    expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Already in the cloud space');
    answers.spaces_list = () => {
      throw { code: 'aws.forbidden-prefix', message: 'listing prefix escapes the workspace' };
    };
    await act(async () => void (await startUpload(['/home/u/proj/a.exr'], 'proj', true, { mode: 'ask', spaceRoot: 'u7/' })));
    await flushAll();
    expect(call('upload_start')).toBeUndefined();
    expect(container.querySelectorAll('.run-error')).toHaveLength(1);
  });
});

describe('downloads from the page', () => {
  it('downloads chosen keys and tells what was already there or missing', async () => {
    answers.spaces_download_keys = () => ({
      jobId: null, totalFiles: 0, totalBytes: 0, alreadyHere: 4, paths: [], missing: ['u7/gone.exr'], truncated: false,
    });
    const { downloadKeys } = await import('./state/runs');
    await downloadKeys('u7/', ['u7/a.exr', 'u7/gone.exr'], '/tmp/d', 'two files');
    const [r] = runs.get();
    expect(call('spaces_download_keys')!.args).toMatchObject({ base: 'u7/', keys: ['u7/a.exr', 'u7/gone.exr'], destFolder: '/tmp/d' });
    expect(r).toMatchObject({ phase: 'ended', jobId: null });
    expect(r!.notes).toEqual([
      'Everything chosen is already in this folder.',
      'Already in this folder: 4',
      'Not found in the cloud space: gone.exr',
    ]);
  });

  it('tells of files that cannot be saved under their cloud names, never as missing or as an error', async () => {
    let onProgress: FakeChannel | undefined;
    answers.spaces_download_keys = (a) => {
      onProgress = a.onProgress as FakeChannel;
      return { jobId: 'job-5', totalFiles: 3, totalBytes: 10, alreadyHere: 0, paths: [], missing: [], unsafeNames: ['u7/a:b', 'u7/CON'], truncated: false };
    };
    const { downloadKeys } = await import('./state/runs');
    const { RunsPanel } = await import('./screens/Runs');
    act(() => root.render(<RunsPanel />));
    await act(async () => void (await downloadKeys('u7/', ['u7/'], '/tmp/d', 'u7')));
    const unsafe = { reason: 'downloads.unsafe-name' };
    act(() => onProgress!.onmessage(progress({
      totalFiles: 3, filesCompleted: 1, finished: true, outcome: 'partial', failed: 2, failedReason: 'downloads.unsafe-name',
      omittedKeys: [{ key: 'u7/a:b', ...unsafe }, { key: 'u7/CON', ...unsafe }],
    })));
    expect(text()).toContain('2 files could not be saved under their cloud names');
    expect(text()).toContain('a:b — its cloud name cannot be a file name here');
    expect(text()).not.toContain('Not found');
    expect(container.querySelectorAll('.run-error')).toHaveLength(0);

    // Nothing else to fetch: no job, and not "already in this folder".
    act(() => runs.set([]));
    answers.spaces_download_keys = () => ({ jobId: null, totalFiles: 0, totalBytes: 0, alreadyHere: 0, paths: [], missing: [], unsafeNames: ['u7/CON'], truncated: false });
    await act(async () => void (await downloadKeys('u7/', ['u7/CON'], '/tmp/d', 'CON')));
    expect(runs.get()[0]).toMatchObject({ phase: 'ended', notes: ['One file could not be saved under its cloud name'] });
  });

  it('downloads a folder under its transfer id, and without one when the id cannot be had', async () => {
    answers.download_transfer_id = () => 'fold-0123456789abcdef';
    answers.download_start = () => ({ job_id: 'fold-0123456789abcdef', total_files: 2, total_bytes: 20 });
    const { downloadFolder } = await import('./state/runs');
    await downloadFolder('u7/shots/', '/tmp/d', 'shots');
    expect(call('download_start')!.args).toMatchObject({ prefix: 'u7/shots/', destFolder: '/tmp/d', transferId: 'fold-0123456789abcdef' });
    expect(runs.get()[0]).toMatchObject({ jobId: 'fold-0123456789abcdef', phase: 'running' });

    delete answers.download_transfer_id;
    calls.length = 0;
    answers.download_start = () => {
      throw { code: 'downloads.disk-full', message: 'need ~1050 bytes', params: { folder: '/tmp/d' } };
    };
    await downloadFolder('u7/shots/', '/tmp/d', 'shots');
    expect(call('download_start')!.args.transferId).toBeNull();
    expect(runs.get()[0]!.phase).toBe('failed');
    expect(errorText(runs.get()[0]!.error)).toBe('The disk of the download folder /tmp/d is full.');
  });
});

describe('long lists', () => {
  it('keeps 100 000 rows out of the document and follows the scroll', async () => {
    const { VirtualList } = await import('./frame/VirtualList');
    const items = Array.from({ length: 100_000 }, (_, i) => `row-${i}`);
    const t0 = performance.now();
    act(() =>
      root.render(<VirtualList items={items} rowHeight={40} itemKey={(s) => s} renderItem={(s) => <span className="r">{s}</span>} />),
    );
    const took = performance.now() - t0;
    const shown = () => [...container.querySelectorAll('.r')].map((e) => e.textContent);
    expect(shown().length).toBeGreaterThan(5);
    expect(shown().length).toBeLessThan(60);
    expect(shown()[0]).toBe('row-0');
    expect(took).toBeLessThan(2000);
    expect(container.querySelector('.vlist')!.getAttribute('aria-rowcount')).toBe('100000');

    const scroller = container.querySelector('.vlist') as HTMLElement;
    await act(async () => {
      scroller.scrollTop = 40 * 60_000;
      scroller.dispatchEvent(new Event('scroll'));
    });
    await flush();
    expect(shown()).toContain('row-60000');
    expect(shown().length).toBeLessThan(60);
  });
});

describe('grid rows', () => {
  it('puts the given number of items side by side and the rest on a last short row', async () => {
    const { VirtualList } = await import('./frame/VirtualList');
    const items = Array.from({ length: 7 }, (_, i) => `g${i}`);
    act(() => root.render(<VirtualList items={items} rowHeight={100} columns={3} itemKey={(s) => s} renderItem={(s) => <b>{s}</b>} />));
    const rows = [...container.querySelectorAll('.vlist-row')].map((r) => [...r.querySelectorAll('b')].map((b) => b.textContent));
    expect(rows).toEqual([['g0', 'g1', 'g2'], ['g3', 'g4', 'g5'], ['g6']]);
    const pos = [...container.querySelectorAll('[role=listitem]')].map((e) => e.getAttribute('aria-posinset'));
    expect(pos).toEqual(['1', '2', '3', '4', '5', '6', '7']);
  });
});

describe('cloud-space screen', () => {
  it('reads an empty folder again as a running upload into it stores its files', async () => {
    let listed = 0;
    const file = { key: 'u7/a.exr', name: 'a.exr', size: 10, is_folder: false, mtime: null };
    answers.spaces_list = () => ({ entries: listed++ === 0 ? [] : [file], next_cursor: null });
    const running = (filesCompleted: number): Run => ({
      id: 1, jobId: 'job-5', kind: 'upload', label: 'shots', where: '', phase: 'running',
      scanFound: 0, foldersChecked: 0, existing: [], keptExisting: false, endText: null, prepare: null,
      progress: progress({ filesCompleted }), paused: false, error: null, entries: [], sameName: [], renamed: [], notes: [],
      partial: 'idle', hidden: false, cancelled: false, quietSince: 0, waiting: false, retry: null,
      resumedFiles: null,
    });
    runs.set([running(0)]);
    const { SpacesScreen } = await import('./screens/Spaces');
    act(() => root.render(<SpacesScreen />));
    await flushAll();
    expect(text()).toContain(t('spaces.empty'));
    act(() => runs.set([running(1)]));
    await flushAll();
    expect(listed).toBe(2);
    expect(text()).not.toContain(t('spaces.empty'));
    expect(text()).toContain('a.exr');
  });

  it('downloads the chosen entries into a typed folder and uploads a typed path into the folder shown', async () => {
    const { session } = await import('./state/session');
    session.set({ state: 'signed_in', user: { user: { id: 7, email: null, username: 'demo' }, space_prefix: 'u7', features: { ui_v2: true } }, credits: null });
    answers.spaces_list = () => ({
      entries: [
        { key: 'u7/shots/', name: 'shots', size: 0, is_folder: true, mtime: null },
        { key: 'u7/a.exr', name: 'a.exr', size: 10, is_folder: false, mtime: '2026-01-02T03:04:05.000Z' },
      ],
      next_cursor: null,
    });
    answers['plugin:dialog|open'] = () => {
      throw 'Command plugin:dialog|open is not supported on this platform';
    };
    answers.spaces_download_keys = () => ({ jobId: 'job-9', totalFiles: 1, totalBytes: 10, alreadyHere: 0, paths: [], missing: [], truncated: false });
    answers.download_start = () => ({ job_id: 'job-10', total_files: 1, total_bytes: 1 });
    answers.local_paths_kind = () => [{ path: '/home/u/n.ma', isDir: false }];
    answers.upload_start = () => ({ job_id: 'job-11' });
    const { SpacesScreen } = await import('./screens/Spaces');
    act(() => root.render(<SpacesScreen />));
    await flush();

    const checks = container.querySelectorAll<HTMLInputElement>('.entry-check');
    act(() => checks[0]!.click());
    act(() => checks[1]!.click());
    expect(text()).toContain('2 selected');
    act(() => (container.querySelector('[data-testid=download-selected]') as HTMLButtonElement).click());
    // No file chooser in this shell: the prompt asks for the path.
    await act(async () => button('Choose on this computer')!.click());
    expect(text()).toContain('This window has no file chooser; type the path instead.');
    const input = () => container.querySelector<HTMLInputElement>('input[name=local-path]')!;
    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input(), '/tmp/dl');
      input().dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => button('Download here')!.click());
    await flush();
    expect(call('spaces_download_keys')!.args).toMatchObject({ base: 'u7/', keys: ['u7/shots/', 'u7/a.exr'], destFolder: '/tmp/dl' });

    // The next download proposes the folder used last. A folder chosen in the listing
    // is laid out below the folder shown, so it lands as /tmp/dl/shots/...
    act(() => (container.querySelector('[aria-label="Download shots"]') as HTMLButtonElement).click());
    expect(input().value).toBe('/tmp/dl');
    await act(async () => button('Download here')!.click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'spaces_download_keys').at(-1)!.args).toMatchObject({
      base: 'u7/', keys: ['u7/shots/'], destFolder: '/tmp/dl',
    });
    expect(call('download_start')).toBeUndefined();

    act(() => (container.querySelector('[data-testid=upload-open]') as HTMLButtonElement).click());
    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input(), '/home/u/n.ma');
      input().dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => button('Add')!.click());
    await flushAll();
    expect(call('upload_start')!.args.entries).toEqual([{ path: '/home/u/n.ma', rel: 'n.ma' }]);
    expect(container.querySelectorAll('.run')).toHaveLength(3);
  });

  it('takes the paths that the shell hands over with a drop', async () => {
    answers.local_paths_kind = (a) => (a.paths as string[]).map((p) => ({ path: p, isDir: false }));
    answers.upload_start = () => ({ job_id: 'job-12' });
    answers.spaces_list = () => ({ entries: [], next_cursor: null });
    const { App, dropPaths } = await import('./App');
    expect(dropPaths({ paths: ['/a', 3, ''], position: { x: 1, y: 2 } })).toEqual(['/a']);
    expect(dropPaths(['/b'])).toEqual(['/b']);
    expect(dropPaths('nope')).toEqual([]);
    const { session } = await import('./state/session');
    answers.auth_session_state = () => 'signed_in';
    answers.auth_current_user = () => ({ user: { id: 7, email: null, username: 'demo' }, space_prefix: 'u7/', features: { ui_v2: true } });
    session.set({ state: 'checking', user: null, credits: null });
    window.history.replaceState(null, '', '/jobs');
    await act(async () => root.render(<App />));
    await flushAll();
    await act(async () => handlers.get('drag-drop')!({ paths: ['/home/u/scene.ma'] }));
    await flushAll();
    expect(window.location.pathname).toBe('/spaces');
    expect(call('upload_start')!.args.entries).toEqual([{ path: '/home/u/scene.ma', rel: 'scene.ma' }]);
  });
});

describe('transfers history', () => {
  const row = (over: Record<string, unknown>) => ({
    id: 1, kind: 'upload', engineId: 'job-1', backendJobId: null, label: 'shots', prefix: null, dest: null,
    bytesTotal: 1000, bytesDone: 1000, filesTotal: 4, filesDone: 4, filesFailed: 0, state: 'complete', paused: false,
    reasonCode: null, startedAt: 1_700_000_000, updatedAt: null, finishedAt: 1_700_000_100, live: null, target: null,
    guideSeen: false, ...over,
  });

  it('says how each row ended and lists the files an upload left out on request', async () => {
    answers.transfers_list = () => [
      row({}),
      row({ id: 2, state: 'partial', filesDone: 2, filesFailed: 2, reasonCode: 'uploads.quota-exceeded' }),
      row({ id: 3, kind: 'folder', state: 'interrupted' }),
      row({ id: 4, kind: 'folder', state: 'weird-new-state' }),
    ];
    answers.transfer_omitted = (a) => (a.id === 2 ? [{ key: 'u7/shots/b.exr', reason: 'Changed' }, { key: 'u7/shots/c.exr', reason: null }] : []);
    const { TransfersScreen } = await import('./screens/Transfers');
    act(() => root.render(<TransfersScreen />));
    await flush();
    const states = [...container.querySelectorAll('li.transfer .state')].map((e) => e.textContent);
    expect(states).toEqual(['Finished', 'Finished with files missing', 'Interrupted', 'Ended']);
    const items = container.querySelectorAll('li.transfer');
    expect(items[1]!.textContent).toContain('Your cloud space is full.');
    expect(items[0]!.textContent).not.toContain('Show the files left out');
    await act(async () => button('Show the files left out')!.click());
    await flush();
    expect(call('transfer_omitted')!.args).toEqual({ id: 2 });
    expect(items[1]!.textContent).toContain('b.exr — changed while it was sent');
    expect(items[1]!.textContent).toContain('c.exr — not sent');
  });

  it('offers Resume on an interrupted row, which takes up the interrupted transfers of its kind', async () => {
    answers.transfers_list = () => [
      // Not taken up at the start: it says why and what to do, and keeps its Resume.
      row({ id: 1, state: 'interrupted', filesDone: 82, filesTotal: 83, reasonCode: 'transfers.take-up-unclaimed', reasonParams: { path: '/home/a/data/take-up.lock' } }),
      row({ id: 2, kind: 'folder', state: 'interrupted' }),
      row({ id: 3 }),
    ];
    answers.upload_resume_all = () => ({ resumed: ['u7/shots/'] });
    answers.download_resume_all = () => ({ resumed: [] });
    const { TransfersScreen } = await import('./screens/Transfers');
    act(() => root.render(<TransfersScreen />));
    await flush();
    const items = container.querySelectorAll('li.transfer');
    expect(items[0]!.querySelector('.meta-bad')!.textContent).toBe(
      'This transfer could not go on by itself: the application could not open /home/a/data/take-up.lock. Check that the folder of the application’s data can be written and has space left, then choose Resume.',
    );
    const resumeOf = (i: number) =>
      [...items[i]!.querySelectorAll('button')].find((b) => b.textContent === 'Resume') as HTMLButtonElement | undefined;
    expect(resumeOf(2)).toBeUndefined();
    await act(async () => resumeOf(0)!.click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'upload_resume_all')).toHaveLength(1);
    await act(async () => resumeOf(1)!.click());
    await flush();
    expect(calls.filter((c) => c.cmd === 'download_resume_all')).toHaveLength(1);
  });
});

describe('rows from a 3D app', () => {
  const row = (over: Partial<TransferView>): TransferView => ({
    id: 1, kind: 'plugin', engineId: 'sub-1', backendJobId: null, label: 'shot.blend', prefix: null, dest: null,
    bytesTotal: 2_000_000, bytesDone: 2_000_000, filesTotal: 3, filesDone: 3, filesFailed: 0, state: 'submitted', paused: false,
    reasonCode: null, startedAt: 1_700_000_000, updatedAt: null, finishedAt: 1_700_000_100, live: null, target: null,
    guideSeen: false, ...over,
  });
  const missing: Submission = {
    submissionId: 'sub-3', sceneName: 'shot.ma', dcc: 'maya', state: 'failed', percent: 0, filesCompleted: 0, totalFiles: 4,
    bytesCompleted: 0, totalBytes: 0, bytesPerSec: 0, jobId: null, error: '1 missing asset(s): /p/tex/does not exist.tif',
    errorCode: 'render.not-packaged', errorParams: { count: 1, files: ['/p/tex/does not exist.tif'] }, note: null, seq: 3,
    history: ['received', 'failed'], resumed: false,
  };

  it.each(['en-US', 'de-DE', 'ja'])('tell their submission in %s as the Jobs screen does', async (tag) => {
    answers.plugin_submissions = () => [missing];
    const { submissions } = await import('./state/pluginSubmissions');
    submissions.set([missing]);
    answers.transfers_list = () => [
      row({ id: 1, backendJobId: 910002 }),
      row({ id: 2, engineId: 'sub-2', state: 'packaged' }),
      row({ id: 3, engineId: 'sub-3', label: 'shot.ma', state: 'failed', reasonCode: 'render.not-packaged' }),
      // After a restart the submission is gone: its code still reads in words.
      row({ id: 4, engineId: 'sub-4', label: 'old.ma', state: 'failed', reasonCode: 'render.not-packaged' }),
      // With the values its words need, as the Jobs screen words it.
      row({ id: 5, engineId: 'sub-5', label: 'old.ma', state: 'failed', reasonCode: 'render.not-packaged',
        reasonParams: { detail: 'missing-files', count: 1, files: ['/p/tex/does not exist.tif'] } }),
      row({ id: 6, engineId: 'sub-6', label: 'bad.ma', state: 'failed', reasonCode: 'render.scene-info-invalid',
        bytesTotal: 0, bytesDone: 0, filesTotal: 0, filesDone: 0 }),
    ];
    setLocale(tag);
    try {
      const { TransfersScreen } = await import('./screens/Transfers');
      const { failureText, packagedText } = await import('./screens/jobs/PluginSubmissions');
      act(() => root.render(<TransfersScreen />));
      await flush();
      const rows = [...container.querySelectorAll('li.transfer')];
      const state = (i: number) => rows[i]!.querySelector('[data-testid=transfer-state]')!.textContent;
      expect(rows.map((_, i) => state(i))).toEqual([t('outcome.submitted'), t('outcome.packaged'), t('outcome.failed'), t('outcome.failed'),
        t('outcome.failed'), t('outcome.failed')]);
      expect(rows[0]!.querySelector('a')!.textContent).toBe(t('jobs.nameScene', { id: 910002, scene: 'shot.blend' }));
      // Checked and not sent: no bar that reads full, the Jobs screen's note instead.
      expect(rows[1]!.querySelector('[role=progressbar]')).toBeNull();
      expect(rows[1]!.querySelector('[data-testid=transfer-note]')!.textContent)
        .toBe(packagedText({ dcc: '', sceneName: 'shot.blend', totalFiles: 3, totalBytes: 2_000_000 }));
      expect(rows[2]!.querySelector('.meta-bad')!.textContent).toBe(failureText(missing));
      expect(rows[2]!.textContent).toContain('does not exist.tif');
      expect(rows[2]!.textContent).not.toContain('/p/tex/');
      expect(rows[3]!.querySelector('.meta-bad')!.textContent).toBe(t('err.render.not-packaged'));
      expect(rows[4]!.querySelector('.meta-bad')!.textContent).toBe(failureText(missing));
      // Refused before any file was counted: nothing to count, no "0 B of 0 B".
      expect(rows[5]!.querySelector('[role=progressbar]')).toBeNull();
      expect(rows[5]!.querySelector('.transfer-meta')!.textContent).not.toContain(t('upload.bytes', { done: '0 B', total: '0 B' }));
      expect(rows[5]!.querySelector('.meta-bad')!.textContent).toBe(t('err.render.scene-info-invalid'));
      // No raw state name and no English reason of the core.
      expect(container.textContent).not.toMatch(tag === 'en-US' ? /missing asset|Packaged/ : /missing asset|Submitted|Packaged/);
    } finally {
      setLocale('en-US');
    }
  });
});

describe('a row from a 3D app steered as any upload', () => {
  const row = (over: Partial<TransferView>): TransferView => ({
    id: 1, kind: 'plugin', engineId: 'sub-1', backendJobId: null, label: 'shot.mb', prefix: null, dest: null,
    bytesTotal: 2_000_000, bytesDone: 500_000, filesTotal: 2, filesDone: 1, filesFailed: 0, state: 'uploading', paused: false,
    reasonCode: null, startedAt: 1_700_000_000, updatedAt: null, finishedAt: null, live: null, target: null,
    guideSeen: false, ...over,
  });

  it('is paused, resumed and cancelled by its submission id while its upload runs, and says a cancel that comes too late', async () => {
    answers.transfers_list = () => [
      row({}),
      row({ id: 2, engineId: 'sub-2', paused: true }),
      row({ id: 3, engineId: 'sub-3', state: 'creating', bytesDone: 2_000_000, filesDone: 2 }),
      // Kept: nothing of it runs here to steer.
      row({ id: 4, engineId: 'sub-4', state: 'retrying' }),
      row({ id: 5, engineId: 'sub-5', state: 'failed', reasonCode: 'render.cancelled', finishedAt: 1_700_000_100 }),
    ];
    answers.upload_pause = () => null;
    answers.upload_resume = () => null;
    answers.upload_cancel = (a) => {
      if (a.jobId === 'sub-3') throw { code: 'render.cancel-too-late', message: 'too late' };
      return null;
    };
    const { TransfersScreen } = await import('./screens/Transfers');
    const { ToastHost } = await import('./frame/ErrorToast');
    act(() => root.render(<><TransfersScreen /><ToastHost /></>));
    await flush();
    const items = [...container.querySelectorAll('li.transfer')];
    const buttons = (i: number) => [...items[i]!.querySelectorAll('button')].map((b) => b.textContent);
    const click = async (i: number, text: string) =>
      act(async () => ([...items[i]!.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement).click());
    expect(buttons(0)).toEqual(['Pause', 'Cancel']);
    expect(buttons(1)).toEqual(['Resume', 'Cancel']);
    expect(buttons(2)).toEqual(['Cancel']);
    expect(buttons(3)).toEqual([]);
    expect(buttons(4)).toEqual([]);
    await click(0, 'Pause');
    await click(1, 'Resume');
    await click(0, 'Cancel');
    await flush();
    expect(calls.filter((c) => /^upload_(pause|resume|cancel)$/.test(c.cmd)).map((c) => [c.cmd, c.args])).toEqual([
      ['upload_pause', { id: 'sub-1' }],
      ['upload_resume', { id: 'sub-2' }],
      ['upload_cancel', { jobId: 'sub-1' }],
    ]);
    await click(2, 'Cancel');
    await flush();
    expect(text()).toContain(t('err.render.cancel-too-late'));
    // Cancelled: said so, with that no job was made, never as a failure.
    expect(items[4]!.querySelector('[data-testid=transfer-state]')!.textContent).toBe(t('outcome.cancelled'));
    expect(items[4]!.querySelector('[data-testid=transfer-note]')!.textContent).toBe(t('err.render.cancelled'));
    expect(items[4]!.querySelector('.meta-bad')).toBeNull();
  });
});

describe('cloud-space pages', () => {
  it('reads further pages as the list nears its end, and drops a late page of a folder already left', async () => {
    let release: (v: unknown) => void = () => {};
    const page = (prefix: string, names: string[], next: string | null) => ({
      entries: names.map((n) => ({ key: `${prefix}${n}`, name: n, size: 1, is_folder: n.endsWith('dir'), mtime: null })),
      next_cursor: next,
    });
    answers.spaces_list = (a) => {
      if (a.prefix == null && a.cursor == null) return page('u7/', ['adir', 'b', 'c'], 'cur-2');
      if (a.cursor === 'cur-2') return new Promise((r) => (release = r));
      return page('u7/adir/', ['inner'], null);
    };
    const { SpacesScreen } = await import('./screens/Spaces');
    act(() => root.render(<SpacesScreen />));
    await flush();
    // Three rows fit the view, so the next page is asked for at once.
    expect(calls.filter((c) => c.cmd === 'spaces_list').map((c) => c.args.cursor)).toEqual([null, 'cur-2']);
    await act(async () => container.querySelector<HTMLButtonElement>('.entry-open')!.click());
    await flush();
    await act(async () => release(page('u7/', ['late1', 'late2'], null)));
    await flush();
    const names = [...container.querySelectorAll('.entry-name')].map((e) => e.textContent);
    expect(names).toEqual(['inner']);
  });
});

describe('pause of every transfer', () => {
  it('reads the switch, flips it and follows the tray', async () => {
    let paused = false;
    answers.transfers_list = () => [];
    answers.upload_paused = () => paused;
    answers.upload_pause_all = () => ((paused = true), null);
    answers.upload_resume_paused = () => ((paused = false), null);
    const { TransfersScreen } = await import('./screens/Transfers');
    act(() => root.render(<TransfersScreen />));
    await flush();
    await act(async () => button('Pause transfers')!.click());
    expect(paused).toBe(true);
    expect(button('Resume transfers')!.getAttribute('aria-pressed')).toBe('true');
    act(() => handlers.get('lifecycle-paused')!(false));
    expect(button('Pause transfers')).toBeDefined();
  });

  it('is not offered by a core without the switch', async () => {
    answers.transfers_list = () => [];
    const { TransfersScreen } = await import('./screens/Transfers');
    act(() => root.render(<TransfersScreen />));
    await flush();
    expect(button('Pause transfers')).toBeUndefined();
  });
});

describe('interrupted transfers', () => {
  it('are taken up once per page session, and not while an upload runs', async () => {
    answers.upload_resume_all = () => ({
      resumed: ['u7/shots/a.exr', 'u7/shots/sub/b.exr', 'u7/shots/c.exr'],
      runs: [{ jobId: 'job-19', label: 'shots', files: 3, paused: true }],
    });
    answers.upload_attach = (a) => {
      (a.onProgress as FakeChannel).onmessage(progress({ bytesCompleted: 10, totalFiles: 5, filesCompleted: 2 }));
      return null;
    };
    answers.download_resume_all = () => ({ resumed: [] });
    const { resumeOnce } = await import('./state/runs');
    window.sessionStorage.removeItem('pmf.resumedThisSession');
    await resumeOnce(2);
    expect(calls.some((c) => c.cmd === 'upload_resume_all')).toBe(false);
    // Downloads are taken up all the same: their resume leaves running jobs alone.
    expect(calls.filter((c) => c.cmd === 'download_resume_all')).toHaveLength(1);
    calls.length = 0;

    window.sessionStorage.removeItem('pmf.resumedThisSession');
    await resumeOnce(0);
    await resumeOnce(0);
    expect(calls.filter((c) => c.cmd === 'upload_resume_all')).toHaveLength(1);
    expect(calls.filter((c) => c.cmd === 'download_resume_all')).toHaveLength(1);
    // The run taken up is its row's own: steered by the row's id, held as its row was, with the
    // row's figures from its engine.
    expect(call('upload_attach')?.args.jobId).toBe('job-19');
    expect(runs.get().filter((r) => !r.hidden)).toHaveLength(1);
    expect(runs.get()[0]).toMatchObject({ label: 'shots', jobId: 'job-19', paused: true, resumedFiles: 3 });
    expect(runs.get()[0]!.progress).toMatchObject({ bytesCompleted: 10, filesCompleted: 2, totalFiles: 5 });
    const { RunsPanel } = await import('./screens/Runs');
    act(() => root.render(<RunsPanel />));
    expect([...container.querySelectorAll('.run button')].map((b) => b.textContent)).toEqual(['Resume', 'Cancel']);
  });

  it('takes up each download as its own run, fed by its own messages', async () => {
    answers.upload_resume_all = () => ({ resumed: [], runs: [] });
    answers.download_resume_all = (a) => {
      const ch = a.onProgress as FakeChannel;
      // A message may come before the answer.
      ch.onmessage({ ...progress({ bytesCompleted: 5 }), jobId: 'job-2' });
      queueMicrotask(() => ch.onmessage({ ...progress({ bytesCompleted: 7, finished: true, outcome: 'complete' }), jobId: 'job-3' }));
      return {
        resumed: ['job-2', 'job-3'],
        runs: [{ jobId: 'job-2', label: 'plates', paused: true }, { jobId: 'job-3', label: 'frames' }],
      };
    };
    const { resumeAll } = await import('./state/runs');
    await resumeAll();
    await flush();
    const byJob = (id: string) => runs.get().find((r) => r.jobId === id)!;
    // Held as it was when the application ended.
    expect(byJob('job-2')).toMatchObject({ kind: 'download', label: 'plates', phase: 'running', paused: true });
    expect(byJob('job-2').progress?.bytesCompleted).toBe(5);
    expect(byJob('job-3')).toMatchObject({ label: 'frames', phase: 'ended', paused: false });
  });
});

describe('words of runs and history rows', () => {
  const run = (over: Partial<Run>): Run => ({
    id: 1, jobId: 'job-1', kind: 'upload', label: 'shots', where: '', phase: 'running', scanFound: 0, foldersChecked: 0,
    existing: [], keptExisting: false, endText: null, prepare: null, progress: null, paused: false, error: null,
    entries: [], sameName: [], renamed: [], notes: [], partial: 'idle', hidden: false, cancelled: false,
    quietSince: 0, waiting: false, retry: null, resumedFiles: null, ...over,
  });
  const ended = (over: Partial<ProgressEvent>) => progress({ finished: true, outcome: 'partial', ...over });

  // what, run, global pause, words
  it.each<[string, Partial<Run>, boolean, string]>([
    ['a download getting ready', { kind: 'download', phase: 'preparing' }, false, 'Starting the download…'],
    ['an upload getting ready', { phase: 'preparing' }, false, 'Starting the upload…'],
    ['a running upload while every transfer is held', {}, true, 'Paused'],
    ['a quiet download the farm answers for', { kind: 'download', waiting: true, progress: progress({}) }, false,
      'Waiting for the cloud space…'],
    ['a download that waits for the farm', { kind: 'download', waiting: true, progress: progress({ waiting: true }) }, false,
      'Waiting for the farm…'],
    ['a quiet upload', { waiting: true, progress: progress({}) }, false, 'Waiting for the farm…'],
    ['an upload whose storage is away', { waiting: true, progress: progress({ waiting: true, waitingStorage: true }) }, false,
      'Waiting for the cloud space…'],
    ['a download that lists before its first file', { kind: 'download' }, false, 'Listing the files…'],
    ['a listing quiet for long', { kind: 'download', waiting: true, progress: progress({ totalFiles: 0, totalBytes: 0 }) }, false,
      'Listing the files…'],
    ['a listing whose storage is away',
      { kind: 'download', waiting: true, progress: progress({ totalFiles: 0, totalBytes: 0, waiting: true, waitingStorage: true }) },
      false, 'Waiting for the cloud space…'],
    ['a cancelled download', { kind: 'download', phase: 'ended', cancelled: true, progress: ended({ failed: 1 }) }, false, 'Cancelled'],
    ['a download with files missing', { kind: 'download', phase: 'ended', progress: ended({ failed: 1 }) }, false,
      'Finished with files missing · 1 file not downloaded'],
    ['an upload stopped by the engine', { phase: 'ended', progress: ended({ failed: 2, failedReason: 'cancelled' }) }, false, 'Cancelled'],
    ['an upload a sign-out stopped', { phase: 'ended', progress: ended({ failed: 1, failedReason: 'transfers.signed-out' }) }, false,
      'Stopped by signing out'],
  ])('%s reads as it is', async (_what, over, globalPause, words) => {
    const { phaseText } = await import('./screens/Runs');
    expect(phaseText(run(over), globalPause)).toBe(words);
  });

  it.each<[string, Partial<Run>, boolean]>([
    ['some files sent', { phase: 'ended', progress: ended({ filesCompleted: 2, omittedKeys: [{ key: 'u7/a', reason: 'unsent' }] }) }, true],
    ['nothing sent', { phase: 'ended', progress: ended({ filesCompleted: 0, omittedKeys: [{ key: 'u7/a', reason: 'unsent' }] }) }, false],
    ['cancelled', { phase: 'ended', cancelled: true, progress: ended({ filesCompleted: 2, omittedKeys: [{ key: 'u7/a', reason: 'unsent' }] }) }, false],
    ['a download', { kind: 'download', phase: 'ended', progress: ended({ filesCompleted: 2, omittedKeys: [{ key: 'u7/a', reason: 'unsent' }] }) }, false],
  ])('finishing without the missing files is offered after an upload with %s: %s', async (_what, over, offered) => {
    const { offersPartial } = await import('./screens/Runs');
    expect(offersPartial(run(over))).toBe(offered);
  });

  const view = (over: Partial<TransferView>): TransferView => ({
    id: 1, kind: 'upload', engineId: null, backendJobId: null, label: 'shots', prefix: null, dest: null, bytesTotal: 10,
    bytesDone: 4, filesTotal: 2, filesDone: 1, filesFailed: 1, state: 'partial', paused: false, reasonCode: null,
    startedAt: 1, updatedAt: null, finishedAt: 2, live: null, target: null, guideSeen: false, ...over,
  });

  it.each<[string, Partial<TransferView>, string]>([
    ['a download the farm answers for', { kind: 'folder' }, 'Waiting for the cloud space…'],
    ['a download that waits for the farm', { kind: 'folder', live: { bytesPerSec: 0, currentFile: '', lastProgressAt: 0, waiting: true } },
      'Waiting for the farm…'],
    ['an upload', {}, 'Waiting for the farm…'],
    ['a download whose storage is away',
      { kind: 'folder', live: { bytesPerSec: 0, currentFile: '', lastProgressAt: 0, waiting: true, waitingStorage: true } },
      'Waiting for the cloud space…'],
    ['a download that lists', { kind: 'folder', filesTotal: 0, bytesTotal: 0, filesDone: 0, bytesDone: 0, live: null },
      'Listing the files…'],
    ['a listing whose storage is away', { kind: 'folder', filesTotal: 0, bytesTotal: 0, filesDone: 0, bytesDone: 0,
      live: { bytesPerSec: 0, currentFile: '', lastProgressAt: 0, waiting: true, waitingStorage: true } },
    'Waiting for the cloud space…'],
  ])('a quiet history row of %s names what it waits for', async (_what, over, words) => {
    const { stateText } = await import('./screens/Transfers');
    const quiet = view({ engineId: 'e-1', finishedAt: null, state: 'running',
      live: { bytesPerSec: 0, currentFile: '', lastProgressAt: 0, waiting: false }, ...over });
    expect(stateText(quiet, false, 1_000)).toBe(words);
  });

  it('tells cancelled, paused and one-file rows of the history in words, with keys below the space', async () => {
    const { session } = await import('./state/session');
    session.set({ state: 'signed_in', user: { user: { id: 7, email: null, username: 'demo' }, space_prefix: 'u1001', features: { ui_v2: true } }, credits: null });
    answers.upload_paused = () => true;
    answers.transfers_list = () => [
      view({ id: 1, kind: 'folder', label: 'a.exr', reasonCode: 'cancelled' }),
      view({ id: 2, kind: 'folder', label: 'shot_010', filesFailed: 2 }),
      view({ id: 3, engineId: 'up-3', finishedAt: null, state: 'running', filesFailed: 0,
        live: { bytesPerSec: 5000, currentFile: 'u1001/big/sim_A.vdb', lastProgressAt: 1 } }),
    ];
    const { TransfersScreen } = await import('./screens/Transfers');
    act(() => root.render(<TransfersScreen />));
    await flush();
    const rows = [...container.querySelectorAll('li.transfer')];
    const state = (i: number) => rows[i]!.querySelector('[data-testid=transfer-state]')!.textContent;
    expect(rows.map((r) => r.querySelector('.kind-badge')!.textContent)).toEqual(['Download', 'Download', 'Upload']);
    expect(state(0)).toBe('Cancelled');
    expect(rows[0]!.textContent).not.toMatch(/failed|not (sent|downloaded)/);
    expect(rows[1]!.textContent).toContain('2 files not downloaded');
    // The global pause holds the running row: it says so, shows no speed and no own pause, and
    // offers the Resume that lifts the hold.
    expect(state(2)).toBe('Paused');
    expect(rows[2]!.textContent).not.toContain('5.0 kB/s');
    expect([...rows[2]!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Resume', 'Cancel']);
    expect(rows[2]!.querySelector('.meta-file')!.textContent).toBe('big/sim_A.vdb');
  });

  it('tells a run taken up after a restart as such until it ends, and offers a run a sign-out stopped again', async () => {
    answers.upload_resume_all = () => ({ resumed: [], runs: [] });
    answers.download_resume_all = () => ({ resumed: [] });
    const { RunsPanel } = await import('./screens/Runs');
    runs.set([run({ resumedFiles: 171, progress: progress({}) })]);
    act(() => root.render(<RunsPanel />));
    expect(container.querySelector('[data-testid=run-resumed]')!.textContent).toBe('Interrupted earlier: 171 files go on from where they stopped');
    act(() => runs.set([run({ resumedFiles: 171, phase: 'ended', progress: progress({ finished: true, outcome: 'complete' }) })]));
    expect(container.querySelector('[data-testid=run-resumed]')).toBeNull();

    act(() => runs.set([run({ phase: 'ended', progress: ended({ totalFiles: 1, failed: 1, failedReason: 'transfers.signed-out' }) })]));
    expect(container.querySelector('[data-testid=run-left-out]')!.textContent).toBe('Signing out stopped this upload: 1 file was not sent.');
    expect(text()).not.toContain('cancelled');
    await act(async () => button('Send again')!.click());
    expect(calls.some((c) => c.cmd === 'upload_resume_all')).toBe(true);
  });

  it('tells a history row a sign-out stopped, offers to send it again, and gives running rows their time left', async () => {
    answers.upload_paused = () => false;
    answers.transfer_omitted = () => [];
    answers.upload_resume_all = () => ({ resumed: [], runs: [] });
    answers.transfers_list = () => [
      view({ id: 1, reasonCode: 'transfers.signed-out', state: 'partial' }),
      view({ id: 2, engineId: 'job-2', finishedAt: null, state: 'running', filesFailed: 0,
        live: { bytesPerSec: 5000, etaSeconds: 75, currentFile: '', lastProgressAt: Date.now() / 1000 } }),
    ];
    const { TransfersScreen } = await import('./screens/Transfers');
    act(() => root.render(<TransfersScreen />));
    await flush();
    const rows = [...container.querySelectorAll('li.transfer')];
    expect(rows[0]!.querySelector('[data-testid=transfer-state]')!.textContent).toBe('Stopped by signing out');
    expect(rows[0]!.textContent).not.toContain('You cancelled');
    await act(async () => [...rows[0]!.querySelectorAll('button')].find((b) => b.textContent === 'Show the files left out')!.click());
    expect(rows[0]!.textContent).toContain('Signing out stopped this upload: 1 file was not sent.');
    await act(async () => [...rows[0]!.querySelectorAll('button')].find((b) => b.textContent === 'Send again')!.click());
    expect(calls.some((c) => c.cmd === 'upload_resume_all')).toBe(true);
    expect(rows[1]!.querySelector('[data-testid=transfer-eta]')!.textContent).toBe('1 min 15 s left');
  });

  it('says at once that a run waits for the farm, and offers to send again what a farm that stayed away stopped', async () => {
    const { isWaiting, parseProgress } = await import('./transfer/progress');
    const told = parseProgress({ ...progress({ bytesPerSec: 900 }), waiting: true });
    expect(isWaiting(told, Date.now(), Date.now(), false)).toBe(true);
    expect(isWaiting(told, Date.now(), Date.now(), true)).toBe(false);

    answers.upload_paused = () => false;
    answers.transfer_omitted = () => [];
    answers.upload_resume_all = () => ({ resumed: [], runs: [] });
    answers.transfers_list = () => [
      view({ id: 1, reasonCode: 'net.unreachable', state: 'failed' }),
      view({ id: 2, engineId: 'job-2', finishedAt: null, state: 'running', filesFailed: 0,
        live: { bytesPerSec: 5000, currentFile: '', lastProgressAt: Date.now() / 1000, waiting: true } }),
      view({ id: 3, reasonCode: 'transfers.refused', state: 'failed' }),
    ];
    const { TransfersScreen } = await import('./screens/Transfers');
    act(() => root.render(<TransfersScreen />));
    await flush();
    const rows = [...container.querySelectorAll('li.transfer')];
    const buttons = (i: number) => [...rows[i]!.querySelectorAll('button')].map((b) => b.textContent);
    expect(rows[1]!.querySelector('[data-testid=transfer-state]')!.textContent).toBe('Waiting for the farm…');
    expect(buttons(2)).not.toContain('Send again');
    await act(async () => [...rows[0]!.querySelectorAll('button')].find((b) => b.textContent === 'Send again')!.click());
    expect(calls.filter((c) => c.cmd === 'upload_resume_all')).toHaveLength(1);

    // A run taken up after a restart has no start of its own to try again: it is sent again.
    act(() => root.unmount());
    root = createRoot(container);
    const { RunsPanel } = await import('./screens/Runs');
    runs.set([run({ phase: 'ended', progress: ended({ totalFiles: 3, failed: 3, failedReason: 'transfers.storage-busy' }) })]);
    act(() => root.render(<RunsPanel />));
    await act(async () => button('Send again')!.click());
    expect(calls.filter((c) => c.cmd === 'upload_resume_all')).toHaveLength(2);
  });

  it('names a run by the same word on the cloud-space card and in the history', async () => {
    const { RunsPanel } = await import('./screens/Runs');
    const { kindText } = await import('./screens/Transfers');
    for (const locale of ['de-DE', 'vi', 'en-US']) {
      setLocale(locale);
      runs.set([run({}), run({ id: 2, kind: 'download' })]);
      act(() => root.render(<RunsPanel />));
      const badges = [...container.querySelectorAll('.kind-badge')].map((b) => b.textContent);
      expect(badges).toEqual([kindText('upload'), kindText('folder')]);
    }
  });

  it.each<[string, Partial<Run>, string]>([
    ['a cancelled upload', { cancelled: true }, 'You cancelled this upload: 724 files were not sent.'],
    ['an upload the engine cut short', {}, 'One file was not sent'],
    ['a cancelled download', { kind: 'download', cancelled: true }, '724 files were not downloaded'],
  ])('%s counts every file it did not get across, and names the ones it knows', async (_what, over, heading) => {
    const { RunsPanel } = await import('./screens/Runs');
    const p = ended({ totalFiles: 729, filesCompleted: 5, failed: 1, omittedKeys: [{ key: 'u7/sim/instance.sock', reason: 'not-regular' }] });
    runs.set([run({ phase: 'ended', progress: p, ...over })]);
    act(() => root.render(<RunsPanel />));
    expect(container.querySelector('[data-testid=run-left-out]')!.textContent).toBe(heading);
    expect(container.querySelector('.run-keys')!.textContent).toBe(`instance.sock — ${t('omitted.not-regular')}`);
  });

  it('shows the run cards paused while every transfer is held', async () => {
    const { RunsPanel } = await import('./screens/Runs');
    runs.set([run({ progress: progress({ bytesPerSec: 5000, etaSeconds: 30 }) })]);
    act(() => root.render(<RunsPanel />));
    expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Uploading');
    act(() => transfersPaused.set(true));
    expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Paused');
    expect(text()).not.toContain('30 s left');
    expect(button('Pause')).toBeUndefined();
    expect(button('Cancel')).toBeDefined();
  });

  it('offers Resume on a held card, which lifts the hold of every transfer', async () => {
    answers.upload_resume_paused = () => null;
    const { RunsPanel } = await import('./screens/Runs');
    runs.set([run({ progress: progress({ bytesPerSec: 5000, etaSeconds: 30 }) })]);
    act(() => transfersPaused.set(true));
    act(() => root.render(<RunsPanel />));
    expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Paused');
    expect(button('Pause')).toBeUndefined();
    await act(async () => button('Resume')!.click());
    expect(call('upload_resume_paused')).toBeDefined();
    expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Uploading');
  });

  it('cancels a download for good: the card reads Cancelled, never "not sent"', async () => {
    answers.spaces_download_keys = (a) => {
      channel = a.onProgress as FakeChannel;
      return { jobId: 'job-4', totalFiles: 1, totalBytes: 10, alreadyHere: 0, paths: [], missing: [], truncated: false };
    };
    answers.download_cancel = () => null;
    let channel: FakeChannel | null = null;
    const { downloadKeys } = await import('./state/runs');
    const { RunsPanel } = await import('./screens/Runs');
    act(() => root.render(<RunsPanel />));
    await act(async () => void (await downloadKeys('u7/', ['u7/big.vdb'], '/tmp/dl', 'big.vdb')));
    act(() => channel!.onmessage(progress({ bytesCompleted: 4, totalFiles: 1 })));
    await act(async () => button('Cancel')!.click());
    expect(call('download_cancel')!.args).toEqual({ jobId: 'job-4' });
    act(() => channel!.onmessage(progress({ bytesCompleted: 4, totalFiles: 1, finished: true, outcome: 'partial', failed: 1 })));
    expect(container.querySelector('[data-testid=run-state]')!.textContent).toBe('Cancelled');
    expect(text()).not.toContain('not sent');
    expect(container.querySelector('.run')!.className).toContain('run-cancelled');
  });
});

describe('a folder as the user reads it', () => {
  const entry = (name: string, is_folder = false): SpaceEntry => ({ key: `u7/${name}${is_folder ? '/' : ''}`, name, size: 1, is_folder, mtime: null, is_scene_folder: false });

  it('counts "1,000+" while more pages exist, and the count once all are read', async () => {
    const page = Array.from({ length: 1000 }, (_, i) => entry(`f${i}.exr`));
    let more = true;
    answers.spaces_list = (a) => (a.cursor == null
      ? { entries: page, next_cursor: 'c1' }
      : (more = false, { entries: [entry('last.exr')], next_cursor: null }));
    const { SpacesScreen } = await import('./screens/Spaces');
    act(() => root.render(<SpacesScreen />));
    await flushAll();
    const count = () => container.querySelector('[data-testid=folder-count]')!.textContent;
    if (more) expect(count()).toBe('In this folder: 1,000+');
    await act(async () => button('Show more')?.click());
    await flushAll();
    expect(count()).toBe('In this folder: 1,001');
  });

  it('sorts folders first, then names as people read them', async () => {
    const { byName } = await import('./screens/Spaces');
    const names = [entry('Project'), entry('a'), entry('shot10', true), entry('shot9', true), entry('Émile'), entry('b')];
    expect(names.sort(byName).map((e) => e.name)).toEqual(['shot9', 'shot10', 'a', 'b', 'Émile', 'Project']);
  });

  it.each(['a/b', 'a\\b', '/lead'])('refuses the new folder name %s with a clear text', async (name) => {
    answers.spaces_list = () => ({ entries: [], next_cursor: null });
    answers.spaces_create_folder = () => null;
    const { SpacesScreen } = await import('./screens/Spaces');
    act(() => root.render(<SpacesScreen />));
    await flush();
    act(() => button('New folder')!.click());
    const input = container.querySelector<HTMLInputElement>('.inline-input')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, name);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(container.querySelector('[role=alert]')!.textContent).toBe(t('spaces.badName'));
    await act(async () => button('Create')!.click());
    expect(call('spaces_create_folder')).toBeUndefined();
  });
});
