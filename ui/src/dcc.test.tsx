import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () =>
  import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => ({ code: 'internal', message: `${cmd} is not available yet` }))),
);

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { ToastHost } from './frame/ErrorToast';
import { dismissToast, useToasts } from './frame/toasts';
import { errorText } from './frame/errorText';
import { DccSetupScreen } from './screens/DccSetup';
import {
  dccList,
  farmSupport,
  farmVersionLines,
  farmVersions,
  farmWindowLines,
  lastErrorText,
  latestText,
  managedText,
  PLUGIN_STATES,
  scanning,
  stateText,
  type DccInstallationView,
  type PluginStatus,
} from './state/dcc';
import { answers, calls, resetNative } from './testing/fakeNative';

let container: HTMLElement;
let root: Root;
let toastIds: number[] = [];
function ToastWatch() {
  toastIds = useToasts().map((t) => t.id);
  return null;
}
beforeEach(() => {
  resetNative();
  dccList.set(null);
  farmSupport.set([]);
  farmVersions.set(null);
  scanning.set(false);
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  for (const id of toastIds) dismissToast(id);
  container.remove();
});
const flush = () => act(async () => {});
const text = () => container.textContent ?? '';
const button = (label: string) =>
  [...container.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;

const SUPPORT = [
  { dcc: '3dsmax', accepts: '2023 – 2027', floor: '2023', ceiling: '2027', floor_owner: 'plugin' },
  { dcc: 'maya', accepts: '2022 – 2027', floor: '2022', ceiling: '2027', floor_owner: 'plugin' },
  { dcc: 'blender', accepts: '4.2 – 5.2', floor: '4.2', ceiling: '5.2', floor_owner: 'plugin' },
  { dcc: 'cinema4d', accepts: '2023 – 2027', floor: '2023', ceiling: '2027', floor_owner: 'farm' },
  { dcc: 'houdini', accepts: '19.5 – 21.9', floor: '19.5', ceiling: '21.9', floor_owner: 'plugin' },
];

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

async function open(list: DccInstallationView[]) {
  answers.dcc_detect_cached = () => list;
  answers.dcc_farm_support = () => SUPPORT;
  act(() => root.render(<><DccSetupScreen /><ToastHost /><ToastWatch /></>));
  await flush();
}

describe('plug-in states', () => {
  it.each([
    ['up_to_date', 'Up to date'],
    ['update_available', 'Update available'],
    ['not_installed', 'Not installed'],
    ['waiting_restart', 'Waiting for a restart'],
    ['needs_repair', 'Needs repair'],
    ['unsupported', 'Unsupported'],
    ['unmanaged', 'Not managed'],
  ] as const)('%s reads %s and shows as its badge', async (state, label) => {
    expect(stateText(state)).toBe(label);
    await open([view('maya', '2024', {}, { state })]);
    const badge = container.querySelector('[data-state]');
    expect(badge?.getAttribute('data-state')).toBe(state);
    expect(badge?.textContent).toBe(label);
  });

  it('has a text for each of the seven states', () => {
    expect(new Set(PLUGIN_STATES.map(stateText)).size).toBe(7);
  });
});

describe('a row', () => {
  it('translates a message key with its parameters, else shows the native text', () => {
    const gui = plugin({
      last_error: 'Cinema 4D 2024 GUI prefs dir not found — …',
      last_error_code: { code: 'dcc.gui_prefs_missing', params: { seen: ['Maxon Cinema 4D 2024_x', 'Maxon Cinema 4D 2024_y'], year: '2024' } },
    });
    expect(lastErrorText(gui)).toBe(
      'Cinema 4D 2024 has no preferences folder of its window yet (only Maxon Cinema 4D 2024_x, Maxon Cinema 4D 2024_y). ' +
        'Open Cinema 4D 2024 with its window once, then scan again.',
    );
    const none = plugin({ last_error: 'Cinema 4D 2026 prefs not found — launch C4D once first', last_error_code: { code: 'dcc.prefs_missing', params: { year: '2026' } } });
    expect(lastErrorText(none)).toBe('Start Cinema 4D 2026 once so that it makes its preferences folder, then scan again.');
    expect(lastErrorText(plugin({ last_error: 'swap a -> b: busy — click Install or Repair' }))).toBe('swap a -> b: busy — click Install or Repair');
    expect(lastErrorText(plugin())).toBeNull();
  });

  it('says when updates could not be checked, and nothing when none is offered', () => {
    expect(latestText(plugin({ latest_version: null, registry_unreachable: true }))).toBe('could not check for updates');
    expect(latestText(plugin({ latest_version: null, registry_unreachable: false }))).toBeNull();
    expect(latestText(plugin({ latest_version: '1.4.0' }))).toBe('Newest 1.4.0');
    // Nothing installed yet because the list could not be asked: why, and that it comes by itself.
    expect(latestText(plugin({ state: 'not_installed', installed_version: null, latest_version: null, registry_unreachable: true })))
      .toBe('Not installed yet: the farm’s list of plug-ins cannot be reached. It installs by itself once the farm answers.');
    // A farm that answered it is busy is not "cannot be reached": it is asked again.
    expect(latestText(plugin({ latest_version: null, registry_unreachable: true, registry_busy: true })))
      .toBe('could not check for updates: the farm is busy. Plover Mantic asks again by itself.');
    expect(latestText(plugin({ state: 'not_installed', installed_version: null, latest_version: null, registry_unreachable: true, registry_busy: true })))
      .toBe('Not installed yet: the farm is busy and did not send its list of plug-ins. Plover Mantic asks again by itself; the plug-in installs once the farm answers.');
  });

  it('says a program with no published plug-in is not managed automatically', () => {
    const none = plugin({ state: 'not_installed', installed_version: null, latest_version: null });
    expect(managedText(none, true, 'Houdini')).toBe('No plug-in for Houdini has been published yet.');
    expect(managedText(plugin(), true, 'Maya')).toBe('Plug-in managed automatically');
    expect(managedText({ ...none, registry_unreachable: true }, true, 'Houdini')).toBe('Plug-in managed automatically');
  });

  it('shows what the view carries', async () => {
    await open([
      view('cinema4d', '2024', {
        raw_version: '2024.2.1', pinned: true, source_tier: 'filesystem', dcc_running: true, is_supported: true,
        detail: { raw_version: '2024.2.1', source_tier: 'filesystem', install_path: '/c', renderers: [{ name: 'standard', version: null }, { name: 'corona', version: '11.0' }] },
      }, { state: 'update_available', installed_version: '1.2', latest_version: '1.3.0', shared_install: false }),
      view('maya', '2021', { is_supported: false }, { state: 'unsupported', latest_version: null, registry_unreachable: true, shared_install: true, managed: false }),
    ]);
    const all = text();
    for (const want of [
      'Cinema 4D 2024', '(2024.2.1)', 'added by hand', 'found in the programs folder', 'Cinema 4D is open',
      'Renderers: Standard, Corona 11.0', 'Supported by the farm (2023 – 2027)', 'The farm sets the lowest version it accepts.',
      'Installed 1.2', 'Newest 1.3.0', 'Not supported by the farm (2022 – 2027)', 'could not check for updates',
      'One plug-in folder serves every version of Maya.', 'Plug-in not managed',
    ]) expect(all).toContain(want);
    expect(all.match(/The farm sets the lowest version/g)?.length).toBe(1);  // the Cinema 4D row only
  });

  it('keeps the answer’s order', async () => {
    await open([view('maya', '2025'), view('3dsmax', '2024'), view('maya', '2024')]);
    const order = [...container.querySelectorAll('.dcc-row')].map((r) => `${r.getAttribute('data-dcc')} ${r.getAttribute('data-version')}`);
    expect(order).toEqual(['maya 2025', '3dsmax 2024', 'maya 2024']);
  });
});

describe('the screen', () => {
  it('opens from the cache and the support table, and scans on demand', async () => {
    await open([]);
    expect(calls.map((c) => c.cmd)).toEqual([
      'dcc_detect_cached', 'dcc_farm_support', 'dcc_farm_versions', 'dcc_auto_manage_running', 'dcc_legacy_scan',
    ]);
    expect(text()).toContain('No 3D app found yet');
    let finish: (v: unknown) => void = () => {};
    answers.dcc_detect = () => new Promise((r) => (finish = r));
    act(() => button('Scan')!.click());
    await flush();
    expect(button('Scanning…')?.disabled).toBe(true);
    await act(async () => finish([view('houdini', '20.5')]));
    expect(button('Scan')?.disabled).toBe(false);
    expect(text()).toContain('Houdini 20.5');
  });

  it('shows a failed scan as an error toast', async () => {
    await open([view('maya', '2024')]);
    answers.dcc_detect = () => {
      throw { code: 'dcc.scan-join', message: 'the task ended by a fault: boom' };
    };
    act(() => button('Scan')!.click());
    await flush();
    expect(document.body.textContent).toContain('The search for 3D apps stopped unexpectedly.');
    expect(text()).toContain('Maya 2024');  // the list stays
  });

  it('adds a typed folder when the shell has no chooser, and the answer joins the list', async () => {
    await open([view('maya', '2024')]);
    answers['plugin:dialog|open'] = () => {
      throw { code: 'internal', message: 'no dialogs' };
    };
    act(() => button('Choose the folder…')!.click());
    await flush();
    const input = container.querySelector('.dcc-add input') as HTMLInputElement;
    const select = container.querySelector('.dcc-add select') as HTMLSelectElement;
    act(() => {
      select.value = 'houdini';
      select.dispatchEvent(new Event('change', { bubbles: true }));
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, '/opt/Houdini 20.5.278');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    answers.dcc_browse_for_dcc = (a) => view('houdini', '20.5', { install_path: a.path as string, pinned: true });
    act(() => button('Add')!.click());
    await flush();
    expect(calls.find((c) => c.cmd === 'dcc_browse_for_dcc')?.args).toEqual({ dcc: 'houdini', path: '/opt/Houdini 20.5.278', mustExist: true });
    expect(dccList.get()?.map((v) => `${v.dcc} ${v.version}`)).toEqual(['maya 2024', 'houdini 20.5']);
  });
});

describe('browse errors', () => {
  it.each([
    [{ code: 'dcc.unknown', message: "unknown dcc 'Maya'" }, 'This 3D app is not known.'],
    [{ code: 'dcc.folder-missing', message: "there is no folder '/x'", params: { path: '/x' } }, 'There is no folder /x.'],
    [{ code: 'dcc.not-a-folder', message: "'/x' is a file, not the app's folder", params: { path: '/x' } }, '/x is a file, not the folder of the app.'],
    [{ code: 'dcc.version-unparsed', message: "can't parse a version from 'Blender'" }, 'The version cannot be read from the folder name.'],
    [{ code: 'dcc.browse-lost', message: 'browsed row not listed after upsert' }, 'The folder was added but cannot be shown. Scan again.'],
  ])('%j reads %s', (error, want) => {
    expect(errorText(error)).toBe(want);
  });
});

// What `dcc_farm_versions` answers: programs, then years, then renderers by key.
const FARM_VERSIONS = {
  '3dsmax': {
    '2024': { vray: { addon_name: 'V-Ray', status: 'active', version: '6.1' } },
    '2025': { corona: { addon_name: 'Corona', status: 'active', version: '12' }, vray: { addon_name: 'V-Ray', status: 'active', version: '6.2' } },
  },
  maya: { '2025': { arnold: { addon_name: 'Arnold', status: 'active', version: null } } },
};

describe('the farm\'s versions note', () => {
  it.each([
    ['null', null, []],
    ['an empty object', {}, []],
    ['a list instead of an object', [FARM_VERSIONS], []],
    ['the farm\'s list, 3ds Max first', { maya: FARM_VERSIONS.maya, '3dsmax': FARM_VERSIONS['3dsmax'] }, [
      '3ds Max 2024: V-Ray 6.1', '3ds Max 2025: Corona 12, V-Ray 6.2', 'Maya 2025: Arnold',
    ]],
    ['a year without renderers and a program the note does not know', { maya: { '2026': {} }, blender: { '4.2': { cycles: {} } } }, []],
    ['a renderer without a usable name', { maya: { '2025': { redshift: { addon_name: '', version: '3.5' }, odd: 'x' } } }, [
      'Maya 2025: redshift 3.5, odd',
    ]],
  ] as [string, unknown, string[]][])('%s', (_, doc, lines) => {
    expect(farmVersionLines(doc)).toEqual(lines);
  });

  it('shows the farm\'s list when it answers, and the page\'s own note on null', async () => {
    answers.dcc_farm_versions = () => FARM_VERSIONS;
    await open([]);
    expect(text()).toContain('3ds Max 2025: Corona 12, V-Ray 6.2');
    expect(text()).not.toContain('The farm renders recent versions');

    act(() => root.unmount());
    root = createRoot(container);
    answers.dcc_farm_versions = () => null;
    await open([]);
    expect(text()).toContain('The farm renders recent versions of 3ds Max and Maya with their common renderers.');
    expect(text()).not.toContain('3ds Max 2025');
  });

  it('names the other programs by the windows their rows show, Blender among them', async () => {
    expect(farmWindowLines(SUPPORT)).toEqual([
      'Blender: versions 4.2 – 5.2', 'Cinema 4D: versions 2023 – 2027', 'Houdini: versions 19.5 – 21.9',
    ]);
    for (const doc of [FARM_VERSIONS, null]) {
      act(() => root.unmount());
      root = createRoot(container);
      answers.dcc_farm_versions = () => doc;
      await open([]);
      const note = container.querySelector('.dcc-farm-versions')!.textContent ?? '';
      expect(note).toContain('Blender: versions 4.2 – 5.2');
      expect(note.includes('3ds Max 2025: Corona 12')).toBe(doc !== null);
    }
  });

  it('keeps the page\'s own note when the command fails', async () => {
    await open([]);  // no answer: the call is refused
    expect(calls.some((c) => c.cmd === 'dcc_farm_versions')).toBe(true);
    expect(text()).toContain('The farm renders recent versions');
  });
});
