import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () =>
  import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => ({ code: 'internal', message: `${cmd} is not available yet` }))),
);

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { ToastHost } from './frame/ErrorToast';
import { dismissToast, useToasts } from './frame/toasts';
import { AutoManageIntro } from './screens/PluginParts';
import { DccSetupScreen } from './screens/DccSetup';
import { dccList, farmSupport, scanning, type DccInstallationView, type PluginStatus } from './state/dcc';
import {
  actionsFor,
  autoManageBusy,
  busyRow,
  introShown,
  failedRows,
  lastFailed,
  legacy,
  legacyOutcomes,
  listenAutoManage,
  offerScan,
  pluginErrorText,
  question,
  reportToast,
  waitingFor,
  type AutoManageReport,
} from './state/plugins';
import { settings, type AppSettings } from './state/settings';
import { answers, calls, handlers, resetNative } from './testing/fakeNative';

let container: HTMLElement;
let root: Root;
let toastTexts: string[] = [];
let toastIds: number[] = [];
let unlisten: () => void = () => {};
function ToastWatch() {
  const all = useToasts();
  toastTexts = all.map((t) => t.text);
  toastIds = all.map((t) => t.id);
  return null;
}

beforeEach(() => {
  resetNative();
  dccList.set(null);
  farmSupport.set([]);
  scanning.set(false);
  for (const s of [busyRow, question, waitingFor]) s.set(null);
  legacy.set(null);
  legacyOutcomes.set(null);
  offerScan.set(false);
  autoManageBusy.set(false);
  lastFailed.set([]);
  introShown.set(false);
  settings.set(null);
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
  unlisten = listenAutoManage();
});
afterEach(() => {
  unlisten();
  act(() => root.unmount());
  for (const id of toastIds) dismissToast(id);
  container.remove();
});

const flush = () => act(async () => {});
const text = () => document.body.textContent ?? '';
const button = (label: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const click = async (label: string) => {
  const b = button(label);
  expect(b, label).toBeTruthy();
  act(() => b!.click());
  await flush();
};
const cmds = () => calls.map((c) => c.cmd);

function plugin(over: Partial<PluginStatus> = {}): PluginStatus {
  return {
    state: 'up_to_date', installable: true, installed_version: '1.3.0', latest_version: '1.3.0', last_error: null,
    managed: true, plugin_dir: '/u/maya/modules/PloverManticSubmit-maya', shared_install: false, registry_unreachable: false,
    folder: 'healthy',
    ...over,
  };
}
function view(dcc: string, version: string, over: Partial<DccInstallationView> = {}, p: Partial<PluginStatus> = {}): DccInstallationView {
  return {
    dcc, version, install_path: `/apps/${dcc}${version}`, executable: null, os: 'windows', source_tier: 'registry',
    renderers_json: '[]', active_renderer: null, is_supported: true, raw_version: version, last_seen_at: 1, hidden: false,
    pinned: false, managed: true,
    detail: { raw_version: version, source_tier: 'registry', install_path: `/apps/${dcc}${version}`, renderers: [] },
    plugin: plugin(p), dcc_running: false, ...over,
  };
}
function report(over: Partial<AutoManageReport> = {}): AutoManageReport {
  return {
    trigger: 'app_start', enabled: true, planned: 0, installed: [], deferred: [], repaired: [], finished: 0, recovered: 0,
    failed: [], attention: 0, intro: false, toast: null, notes: [], ...over,
  };
}

async function open(list: DccInstallationView[]) {
  answers.dcc_detect_cached = () => list;
  answers.dcc_farm_support = () => [];
  answers.dcc_auto_manage_running = () => false;
  answers.dcc_legacy_scan = () => ({ app_uninstaller: null, plugin_markers: [] });
  act(() => root.render(<><DccSetupScreen /><AutoManageIntro /><ToastHost /><ToastWatch /></>));
  await flush();
}
const actionsShown = () => [...container.querySelectorAll('[data-action]')].map((b) => b.getAttribute('data-action'));

describe('the actions of a row', () => {
  type Row = [PluginStatus['state'], boolean, string | null, PluginStatus['folder'], readonly string[]];
  it.each<Row>([
    ['not_installed', true, null, 'missing', ['install', 'open']],
    ['update_available', true, '1.0', 'healthy', ['update', 'reinstall', 'uninstall', 'open']],
    ['needs_repair', true, '', 'damaged', ['repair', 'reinstall', 'uninstall', 'open']],
    ['up_to_date', true, '1.3', 'healthy', ['reinstall', 'uninstall', 'open']],
    ['waiting_restart', true, '1.3', 'healthy', ['reinstall', 'uninstall', 'open']],
    ['unsupported', true, null, 'missing', ['install', 'open']],
    ['unmanaged', true, '1.3', 'healthy', ['reinstall', 'uninstall', 'open']],
    // With the switch off and no plug-in that reads: one removed on purpose
    // comes back by Install, a broken one by Repair.
    ['unmanaged', true, null, 'missing', ['install', 'open']],
    ['unmanaged', true, null, 'damaged', ['repair', 'open']],
    ['not_installed', false, null, null, []],
    ['up_to_date', false, '1.3', null, []],
  ])('%s, installable %s, installed %s, folder %s: %j', async (state, installable, installed, folder, want) => {
    const p: Partial<PluginStatus> = { state, installable, installed_version: installed, folder };
    await open([view('maya', '2024', {}, p)]);
    expect(actionsShown()).toEqual(want);
    expect(actionsFor(view('maya', '2024', {}, p))).toEqual(want.filter((a) => a !== 'open'));
  });

  it('asks before installing outside the farm’s window, then confirms', async () => {
    await open([view('3dsmax', '2022', { is_supported: false }, { state: 'unsupported', installed_version: null })]);
    answers.dcc_install_plugin = (a) => {
      if (a.confirm !== true)
        throw { code: 'dcc.needs-confirm', message: 'version 2022 is not on the farm support matrix — explicit confirmation required' };
      return 'installed';
    };
    await click('Install');
    expect(text()).toContain('The farm does not list 3ds Max 2022 among the versions it renders.');
    await click('Install anyway');
    expect(calls.filter((c) => c.cmd === 'dcc_install_plugin').map((c) => c.args.confirm)).toEqual([false, true]);
    expect(toastTexts).toContain('Plug-in installed for 3ds Max 2022.');
    expect(cmds().filter((c) => c === 'dcc_detect_cached').length).toBeGreaterThanOrEqual(3);  // re-listed after each
  });

  it('a reinstall outside the window asks too, since it never confirms', async () => {
    await open([view('3dsmax', '2022', { is_supported: false }, { state: 'unsupported' })]);
    answers.dcc_reinstall_plugin = () => {
      throw { code: 'dcc.needs-confirm', message: 'needs confirm' };
    };
    answers.dcc_install_plugin = () => 'installed';
    await click('Reinstall');
    await click('Install anyway');
    expect(calls.find((c) => c.cmd === 'dcc_install_plugin')?.args).toEqual({ dcc: '3dsmax', version: '2022', confirm: true });
  });

  it('says what the action did: installed, updated or installed again', async () => {
    answers.dcc_install_plugin = () => 'installed';
    answers.dcc_reinstall_plugin = () => 'installed';
    await open([view('blender', '4.2', {}, { state: 'update_available', installed_version: '1.0' })]);
    await click('Update');
    expect(toastTexts).toContain('Plug-in updated for Blender 4.2.');
    await click('Reinstall');
    expect(toastTexts).toContain('Plug-in installed again for Blender 4.2.');
    act(() => root.unmount());
    root = createRoot(container);
    // After an uninstall the row is not managed and has no plug-in: Install brings it back.
    await open([view('maya', '2024', {}, { state: 'unmanaged', installed_version: null, managed: false })]);
    await click('Install');
    expect(calls.filter((c) => c.cmd === 'dcc_install_plugin').map((c) => c.args.dcc)).toEqual(['blender', 'maya']);
    expect(toastTexts).toContain('Plug-in installed for Maya 2024.');
  });

  it('a row managed while automatic management is off in Settings says so', async () => {
    const base = { autoManagePlugins: true } as AppSettings;
    await open([view('maya', '2024'), view('blender', '4.2', {}, { managed: false })]);
    const said = () => [...container.querySelectorAll('.dcc-managed-text')].map((e) => e.textContent);
    expect(said()).toEqual(['Plug-in managed automatically', 'Plug-in not managed']);
    act(() => settings.set({ ...base, autoManagePlugins: false }));
    expect(said()).toEqual(['Would be kept up to date, but automatic management is off in Settings', 'Plug-in not managed']);
    act(() => settings.set(base));
    expect(said()).toEqual(['Plug-in managed automatically', 'Plug-in not managed']);
  });

  it('a deferred install offers Finish now', async () => {
    await open([view('blender', '4.2', {}, { state: 'update_available', installed_version: '1.0' })]);
    answers.dcc_install_plugin = () => 'deferred';
    await click('Update');
    expect(text()).toContain('Close Blender to finish its plug-in install.');
    expect(toastTexts).toContain('The plug-in for Blender is ready: close Blender to finish the install.');
    answers.dcc_install_resume_all = () => 1;
    await click('Finish now');
    expect(toastTexts).toContain('Installs settled: 1.');
    expect(button('Finish now')).toBeUndefined();
  });

  it('an install a run left waiting offers Finish now too', async () => {
    await open([view('blender', '4.2', {}, { state: 'waiting_restart', installed_version: null })]);
    expect(text()).toContain('Close Blender to finish its plug-in install.');
    answers.dcc_install_resume_all = () => 1;
    answers.dcc_detect_cached = () => [view('blender', '4.2', {}, { state: 'up_to_date', installed_version: '2.0' })];
    await click('Finish now');
    expect(toastTexts).toContain('Installs settled: 1.');
    expect(button('Finish now')).toBeUndefined();
  });

  it('repairs and tells the verdict', async () => {
    await open([view('maya', '2024', {}, { state: 'needs_repair', installed_version: '' })]);
    answers.dcc_repair_plugin = () => 'Corrupt';
    await click('Repair');
    expect(toastTexts).toContain('Maya 2024: the plug-in was damaged and is installed again.');
  });

  it('names the folder before an uninstall, and for a shared folder every version', async () => {
    await open([view('maya', '2024', {}, { shared_install: true })]);
    await click('Uninstall');
    expect(text()).toContain('The plug-in folder /u/maya/modules/PloverManticSubmit-maya is removed.');
    expect(text()).toContain('Every version of Maya loses the plug-in and leaves automatic management.');
    answers.dcc_uninstall_plugin = () => ({
      plugin_dir_removed: true, pointers_removed: 1, staged_removed: false, marker_removed: false, backups_removed: 0,
      ledger_rows: 2, unmanaged_rows: 3,
    });
    const dialog = document.querySelector('[role="alertdialog"]')!;
    act(() => (dialog.querySelector('.btn-primary') as HTMLButtonElement).click());
    await flush();
    expect(calls.find((c) => c.cmd === 'dcc_uninstall_plugin')?.args).toEqual({ dcc: 'maya', version: '2024' });
    expect(toastTexts).toContain('Plug-in removed from Maya. 1 loader file removed. 3 installations are no longer managed automatically.');
  });

  it.each([
    [true, 0, 0, 1, 'Plug-in removed from Blender 4.2. 1 installation is no longer managed automatically.'],
    [true, 0, 0, 0, 'Plug-in removed from Blender 4.2.'],
    [true, 2, 1, 0, 'Plug-in removed from Blender 4.2. 2 loader files removed. 1 backup removed.'],
    [true, 1, 3, 2, 'Plug-in removed from Blender 4.2. 1 loader file removed. 3 backups removed. 2 installations are no longer managed automatically.'],
    [false, 0, 0, 1, 'There was no plug-in folder for Blender 4.2. 1 installation is no longer managed automatically.'],
  ])('an uninstall that removed the folder %s, %s loaders, %s backups, %s rows says: %s', async (dir, loaders, backups, rows, want) => {
    await open([view('blender', '4.2')]);
    answers.dcc_uninstall_plugin = () => ({
      plugin_dir_removed: dir, pointers_removed: loaders, staged_removed: false, marker_removed: false,
      backups_removed: backups, ledger_rows: 1, unmanaged_rows: rows,
    });
    await click('Uninstall');
    act(() => (document.querySelector('[role="alertdialog"] .btn-primary') as HTMLButtonElement).click());
    await flush();
    expect(toastTexts).toEqual([want]);
  });

  it('cannot uninstall while the app runs', async () => {
    await open([view('blender', '4.2', { dcc_running: true })]);
    expect(button('Uninstall')?.disabled).toBe(true);
    expect(text()).toContain('Close Blender first');
  });

  it('switches management with the install path, and offers a scan for a row that is gone', async () => {
    await open([view('maya', '2024')]);
    answers.dcc_set_managed = () => {
      throw { code: 'dcc.unknown', message: 'no detected maya 2024 at /apps/maya2024 — scan again', params: { detail: 'row-gone' } };
    };
    const sw = container.querySelector('.dcc-managed input') as HTMLInputElement;
    act(() => sw.click());
    await flush();
    expect(calls.find((c) => c.cmd === 'dcc_set_managed')?.args).toEqual({
      dcc: 'maya', version: '2024', installPath: '/apps/maya2024', managed: false,
    });
    expect(toastTexts).toContain('This installation is no longer in the list. Scan again.');
    answers.dcc_detect = () => [];
    const scans = [...document.querySelectorAll('.banner button')] as HTMLButtonElement[];
    act(() => scans[0]!.click());
    await flush();
    expect(cmds()).toContain('dcc_detect');
  });

  it('opens the folder and shows its path, or says to install first', async () => {
    await open([view('maya', '2024')]);
    answers.dcc_open_plugin_folder = () => '/u/maya/modules';
    await click('Open folder');
    expect(toastTexts).toContain('Opened /u/maya/modules');
    answers.dcc_open_plugin_folder = () => {
      throw { code: 'dcc.folder-missing', message: '/u does not exist yet — install the plugin first' };
    };
    await click('Open folder');
    expect(toastTexts).toContain('There is no plug-in folder yet. Install the plug-in first.');
  });
});

describe('errors of the plug-in commands', () => {
  it.each([
    [{ code: 'dcc.unknown', message: "unknown dcc 'Maya'" }, 'This 3D app is not known.'],
    [{ code: 'dcc.target', message: 'no home dir' }, 'The plug-in folders of this installation cannot be worked out.'],
    [{ code: 'dcc.target-unresolved', message: "'x' is not a DCC version" }, 'The plug-in folder of this version cannot be found.'],
    [{ code: 'dcc.not-published', message: 'no plugin…', params: { app: 'Cinema 4D' } }, 'No plug-in for Cinema 4D has been published yet.'],
    [{ code: 'dcc.download-failed', message: 'could not reach…', params: { app: 'Maya', detail: 'registry', stage: 'registry' } }, 'The farm’s list of plug-ins for Maya cannot be reached.'],
    [{ code: 'dcc.download-failed', message: 'GET https://x: …' }, 'The plug-in could not be downloaded.'],
    [{ code: 'dcc.needs-confirm', message: 'version 2021…' }, 'This version is outside the farm’s versions: confirm the install.'],
    [{ code: 'dcc.running', message: 'Maya is running…', params: { app: 'Maya' } }, 'Maya is open: close it, then try again.'],
    [{ code: 'dcc.running-unknown', message: 'cannot tell whether Maya is running…', params: { app: 'Maya' } },
      'Whether Maya is open cannot be told (the list of running programs cannot be read): close it, then try again.'],
    [{ code: 'dcc.bundle-too-large', message: 'the plug-in bundle declares…' },
      'The plug-in bundle would unpack to far more than a plug-in needs, so it was refused; the plug-in in place was kept.'],
    [{ code: 'shell.open-failed', message: 'no file manager' }, 'The item could not be opened.'],
    [{ code: 'internal', message: 'remove pointer /x: busy' }, 'remove pointer /x: busy'],
    [{ code: 'dcc.legacy-not-found', message: 'no legacy…' }, 'The old uninstaller is no longer there.'],
    [{ code: 'dcc.legacy-spawn-failed', message: 'could not launch…' }, 'The old uninstaller could not be started.'],
  ])('%j reads %s', (e, want) => {
    expect(pluginErrorText(e)).toBe(want);
  });
});

describe('automatic management', () => {
  it('words each failure of a report by its code, the raw text only without one', () => {
    expect(failedRows(report({
      failed: [['3ds Max 2025', 'GET https://h/p.zip: Could not resolve host: h'], ['Maya 2024', 'swap a -> b: busy']],
      failed_codes: [{ code: 'dcc.download-failed', params: { app: '3ds Max', detail: 'unreachable' } }],
    }))).toEqual([
      ['3ds Max 2025', 'The plug-in for 3ds Max could not be downloaded: the farm cannot be reached. Check the internet connection; Plover Mantic tries again by itself.'],
      ['Maya 2024', 'swap a -> b: busy'],
    ]);
    expect(reportToast(report({ notes: [{ code: 'plugins.waiting', params: { list: ['Maya 2024', 'Blender 4.2'] } }] })))
      .toBe('The plug-ins for Maya 2024, Blender 4.2 are not installed yet: the farm’s list of plug-ins cannot be reached. They install by themselves once the farm answers.');
    expect(reportToast(report({ notes: [{ code: 'plugins.waitingBusy', params: { list: ['Maya 2024'] } }] })))
      .toBe('The plug-in for Maya 2024 is not installed yet: the farm is busy and did not send its list of plug-ins. Plover Mantic asks again by itself; it installs once the farm answers.');
  });

  it('turns a report’s notes into one toast, with the English text where a key is unknown', () => {
    expect(
      reportToast(report({
        notes: [
          { code: 'plugins.auto_manage_intro', params: {} },
          { code: 'plugins.installed', params: { list: ['Houdini 20.5'] } },
          { code: 'plugins.updated', params: { list: ['Maya 2024', 'Blender 4.2'] } },
          { code: 'plugins.deferred', params: { list: ['Blender 4.2'] } },
          { code: 'plugins.finished', params: { n: 2 } },
          { code: 'plugins.failed', params: { list: ['3ds Max 2025'] } },
        ],
        intro: true,
      })),
    ).toBe(
      'Plug-in installed for Houdini 20.5. Restart it to see the Plover Mantic menu. · ' +
        'Plug-ins updated: Maya 2024, Blender 4.2. Restart them to see the Plover Mantic menu. · ' +
        'Plug-in downloaded for Blender 4.2: close it to finish, or click Finish now on the 3D apps screen. · ' +
        '2 plug-in installs finished · The plug-in for 3ds Max 2025 could not be installed or updated: see the 3D apps screen.',
    );
    expect(reportToast(report({ notes: [{ code: 'plugins.renamed', params: {} }], toast: 'Plugins renamed' }))).toBe('Plugins renamed');
    expect(reportToast(report())).toBeNull();
    expect(reportToast(report({ intro: true, notes: [{ code: 'plugins.auto_manage_intro', params: {} }], toast: 'intro' }))).toBeNull();
  });

  it.each([
    ['plugins.installed', ['Maya 2024'], 'Plug-in installed for Maya 2024. Restart it to see the Plover Mantic menu.'],
    ['plugins.installed', ['Maya 2024', 'Blender 4.2'], 'Plug-ins installed for Maya 2024, Blender 4.2. Restart them to see the Plover Mantic menu.'],
    ['plugins.updated', ['Maya 2024'], 'Plug-in updated: Maya 2024. Restart it to see the Plover Mantic menu.'],
    ['plugins.repaired', ['Maya 2024'], 'Plug-in repaired: Maya 2024'],
    ['plugins.repaired', ['Maya 2024', 'Maya 2025'], 'Plug-ins repaired: Maya 2024, Maya 2025'],
    ['plugins.deferred', ['Maya 2024', 'Maya 2025'], 'Plug-ins downloaded for Maya 2024, Maya 2025: close them to finish, or click Finish now on the 3D apps screen.'],
    ['plugins.failed', ['Maya 2024', 'Maya 2025'], 'The plug-ins for Maya 2024, Maya 2025 could not be installed or updated: see the 3D apps screen.'],
    ['plugins.finished', 1, '1 plug-in install finished'],
  ] as [string, string[] | number, string][])('%s of %j reads %s', (code, what, want) => {
    const params = typeof what === 'number' ? { n: what } : { list: what };
    expect(reportToast(report({ notes: [{ code, params }] }))).toBe(want);
  });

  it('toasts a run once, however often its report comes', async () => {
    await open([view('maya', '2024')]);
    const updated = report({ installed: ['Maya 2024'], notes: [{ code: 'plugins.updated', params: { list: ['Maya 2024'] } }] });
    const shown = 'Plug-in updated: Maya 2024. Restart it to see the Plover Mantic menu.';
    const toastsNow = () => toastTexts.filter((t) => t === shown).length;
    act(() => handlers.get('auto-manage-run-start')!('interval'));
    act(() => handlers.get('auto-manage-run')!(updated));
    await flush();
    expect(toastsNow()).toBe(1);
    for (const id of toastIds) act(() => dismissToast(id));
    await flush();
    // The same run's report again, with no run started: not shown again.
    act(() => handlers.get('auto-manage-run')!(updated));
    act(() => handlers.get('auto-manage-run')!(updated));
    await flush();
    expect(toastsNow()).toBe(0);
    // A new run that updates it again is told.
    act(() => handlers.get('auto-manage-run-start')!('update_all'));
    act(() => handlers.get('auto-manage-run')!(updated));
    await flush();
    expect(toastsNow()).toBe(1);
    // A report whose start the page missed is told, once.
    const other = report({ repaired: ['Maya 2024'], notes: [{ code: 'plugins.repaired', params: { list: ['Maya 2024'] } }] });
    act(() => handlers.get('auto-manage-run')!(other));
    act(() => handlers.get('auto-manage-run')!(other));
    await flush();
    expect(toastTexts.filter((t) => t === 'Plug-in repaired: Maya 2024').length).toBe(1);
  });

  it.each([
    ['update_all', [report({ trigger: 'update_all' })], 'No plug-in had an update to install.'],
    ['full', [report({ trigger: 'toggle_on' })], 'Nothing needed installing, updating or repairing.'],
    ['full', [report({ trigger: 'toggle_on', enabled: false })], 'Automatic management is off in Settings, so nothing was run.'],
  ] as [string, AutoManageReport[], string][])('a %s run that did nothing says so', async (scope, reports, want) => {
    await open([view('maya', '2024')]);
    answers.dcc_auto_manage_run = () => reports;
    await click(scope === 'full' ? 'Run now' : 'Update all');
    expect(toastTexts).toEqual([want]);
  });

  it('a run that did something lets its report speak', async () => {
    await open([view('maya', '2024')]);
    const updated = report({ trigger: 'update_all', installed: ['Maya 2024'], notes: [{ code: 'plugins.updated', params: { list: ['Maya 2024'] } }] });
    answers.dcc_auto_manage_run = () => {
      handlers.get('auto-manage-run-start')!('update_all');
      handlers.get('auto-manage-run')!(updated);
      return [updated];
    };
    await click('Update all');
    expect(toastTexts).toEqual(['Plug-in updated: Maya 2024. Restart it to see the Plover Mantic menu.']);
  });

  it('is busy from the start event to the run event, and shows the failures', async () => {
    await open([view('maya', '2024')]);
    expect(button('Run now')?.disabled).toBe(false);
    act(() => handlers.get('auto-manage-run-start')!('interval'));
    expect(button('Running…')?.disabled).toBe(true);
    expect(button('Update all')?.disabled).toBe(true);
    act(() => handlers.get('auto-manage-run')!(report({ failed: [['Maya 2024', 'GET https://x: refused']], toast: 'Could not update' })));
    await flush();
    expect(button('Run now')?.disabled).toBe(false);
    expect(text()).toContain('Maya 2024: GET https://x: refused');
  });

  it('a run asked for while one goes answers [] and says its results follow', async () => {
    await open([view('maya', '2024')]);
    answers.dcc_auto_manage_run = () => [];
    await click('Update all');
    expect(calls.find((c) => c.cmd === 'dcc_auto_manage_run')?.args).toEqual({ scope: 'update_all' });
    expect(toastTexts).toContain('A run is already going; its results follow.');
    answers.dcc_auto_manage_run = () => [report()];
    await click('Run now');
    expect(calls.filter((c) => c.cmd === 'dcc_auto_manage_run').map((c) => c.args.scope)).toEqual(['update_all', 'full']);
  });

  // The screen's reads and a run's end in the orders a busy machine gives them: a read asked
  // before the run ended answers after it, and the list must not go back to what it said.
  it.each([
    ['the first read answers before the run ends, the farm\'s calls beside it after', 'before'],
    ['the first read answers after the run ends', 'after'],
    ['a scan asked before the run ends answers after it', 'scan'],
  ] as const)('%s: the rows show what the run installed', async (_, order) => {
    const before = [view('3dsmax', '2025'), view('maya', '2024', {}, { state: 'not_installed', installed_version: null })];
    const after = [view('3dsmax', '2025'), view('maya', '2024')];
    const held: (() => void)[] = [];
    const hold = <T,>(v: T) => new Promise<T>((r) => held.push(() => r(v)));
    let installed = false;
    answers.dcc_detect_cached = () => (installed ? after : order === 'after' ? hold(before) : before);
    answers.dcc_farm_support = () => [];
    answers.dcc_farm_versions = () => hold(null);
    answers.dcc_auto_manage_running = () => false;
    answers.dcc_legacy_scan = () => ({ app_uninstaller: null, plugin_markers: [] });
    act(() => root.render(<DccSetupScreen />));
    await flush();
    if (order === 'scan') {
      for (const release of held.splice(0)) release();
      await flush();
      answers.dcc_detect = () => hold(before);
      act(() => button('Scan')!.click());
      await flush();
    }
    installed = true;
    act(() => handlers.get('auto-manage-run')!(report({ installed: ['Maya 2024'] })));
    await flush();
    for (const release of held.splice(0)) release();
    await flush();
    const states = [...container.querySelectorAll('li.dcc-row')].map(
      (r) => `${(r as HTMLElement).dataset.dcc} ${r.querySelector('.kind-badge')?.getAttribute('data-state')}`,
    );
    expect(states).toEqual(['3dsmax up_to_date', 'maya up_to_date']);
  });

  it('shows the introduction once and acknowledges it', async () => {
    await open([]);
    answers.auto_manage_intro_ack = () => null;
    act(() => handlers.get('auto-manage-run')!(report({ intro: true, notes: [{ code: 'plugins.auto_manage_intro', params: {} }] })));
    await flush();
    expect(text()).toContain('Plover Mantic now installs the farm plug-in in your 3D apps');
    await click('OK');
    expect(cmds()).toContain('auto_manage_intro_ack');
    expect(text()).not.toContain('Plover Mantic now installs the farm plug-in');
    act(() => handlers.get('auto-manage-run')!(report()));
    await flush();
    expect(text()).not.toContain('Plover Mantic now installs the farm plug-in');
  });
});

describe('the former application', () => {
  it('shows what is left, starts the old uninstaller and cleans up', async () => {
    answers.dcc_detect_cached = () => [];
    answers.dcc_farm_support = () => [];
    answers.dcc_auto_manage_running = () => false;
    answers.dcc_legacy_scan = () => ({
      app_uninstaller: 'C:\\Users\\u\\AppData\\Local\\Programs\\PloverMantic App\\Uninstall PloverMantic App.exe',
      plugin_markers: [
        { kind: 'max_startup_dir', path: 'C:\\max\\plovermantic' },
        { kind: 'maya_user_setup_block', path: 'C:\\maya\\2024\\scripts\\userSetup.mel' },
      ],
    });
    act(() => root.render(<><DccSetupScreen /><ToastHost /><ToastWatch /></>));
    await flush();
    expect(text()).toContain('Left over from the former PloverMantic App');
    expect(text()).toContain('3ds Max plug-in folders: 1');
    expect(text()).toContain('kept as userSetup.mel.pmf-legacy-bak');
    answers.dcc_legacy_open_uninstaller = () => {
      throw { code: 'dcc.legacy-spawn-failed', message: 'could not launch…' };
    };
    await click('Run the old uninstaller');
    expect(toastTexts).toContain('The old uninstaller could not be started.');
    answers.dcc_legacy_cleanup = () => ({
      results: [
        { marker: { kind: 'maya_user_setup_block', path: 'C:\\maya\\2024\\scripts\\userSetup.mel' }, ok: true, error: '' },
        { marker: { kind: 'max_startup_dir', path: 'C:\\max\\plovermantic' }, ok: false, error: 'remove C:\\max: busy' },
      ],
      report: { app_uninstaller: null, plugin_markers: [{ kind: 'max_startup_dir', path: 'C:\\max\\plovermantic' }] },
    });
    await click('Clean up leftovers');
    expect(text()).toContain('Removed C:\\maya\\2024\\scripts\\userSetup.mel');
    expect(text()).toContain('Not removed C:\\max\\plovermantic: remove C:\\max: busy');
    expect(text()).not.toContain('Run the old uninstaller');
  });

  it('stays hidden when nothing is left', async () => {
    await open([]);
    expect(text()).not.toContain('Left over from the former');
  });
});
