import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./ipc', () => import('./testing/fakeNative').then((m) => m.fakeIpc((cmd) => `unknown command ${cmd}`)));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

import { errorText } from './frame/errorText';
import { TitleBar } from './frame/TitleBar';
import { currentLocale, EN_US, LANGUAGE_NAMES, setLocale, t, UI_LOCALES, useLocale, type TextKey } from './i18n';
import NOTIFY from '../../src/i18n/notify.json';
import TRAY from '../../src/i18n/tray.json';
import { catalogueColumn } from './i18n/localeTags';
import { OTHER_LOCALES } from './i18n/locales';
import { machineLanguage, SettingsScreen } from './screens/Settings';
import { settings } from './state/settings';
import { answers, calls, resetNative } from './testing/fakeNative';

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  resetNative();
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

const SETTINGS = {
  closeHides: true, firstCloseToastShown: true, autostartSeeded: true, autoManagePlugins: true, autoManageIntroShown: true,
  sharePluginStatus: false, uiLocale: '', uiTheme: 'dark', lastScreen: '/settings', notifyEnabled: false, notifyAsked: false,
  notifyKinds: 'failed,completed', uploadOverwrite: 'overwrite', uploadKeepLocalPath: true, spacesTipFolded: null, spacesView: '[]',
};

/** The page's root as App keeps it: it follows the language shown. */
function Page() {
  useLocale();
  return <SettingsScreen />;
}

describe('the language choice in Settings', () => {
  const answerLocale = (chosen: string | null) => {
    let stored = chosen;
    answers.app_settings_get = () => SETTINGS;
    answers.ui_locale_get = () => ({ detected: 'ja_JP.UTF-8', effective: stored ?? 'ja', chosen: stored });
    answers.ui_locale_set = (a) => {
      stored = (a.tag as string | null) ?? null;
      return { detected: 'ja_JP.UTF-8', effective: stored ?? 'ja', chosen: stored };
    };
  };
  const select = () => container.querySelector<HTMLSelectElement>('#set-language')!;
  const choose = async (value: string) => {
    await act(async () => {
      select().value = value;
      select().dispatchEvent(new Event('change', { bubbles: true }));
    });
    await flush();
  };

  it('offers the machine’s language first, then the ten languages by their own names', async () => {
    answerLocale(null);
    settings.set(null);
    await act(async () => root.render(<Page />));
    await flush();
    const options = [...select().options].map((o) => [o.value, o.textContent]);
    expect(options[0]).toEqual(['', t('settings.language.machine', { name: '日本語' })]);
    expect(options.slice(1)).toEqual(UI_LOCALES.map((tag) => [tag, LANGUAGE_NAMES[tag]]));
    expect(new Set(Object.values(LANGUAGE_NAMES)).size).toBe(10);
    expect(select().value).toBe('');
  });

  it('stores a choice and shows the page in it at once; the machine’s language is chosen with no tag', async () => {
    answerLocale(null);
    await act(async () => root.render(<Page />));
    await flush();
    expect(container.querySelector('.screen-title')?.textContent).toBe('Settings');

    await choose('de-DE');
    expect(calls.filter((c) => c.cmd === 'ui_locale_set').map((c) => c.args)).toEqual([{ tag: 'de-DE' }]);
    expect(container.querySelector('.screen-title')?.textContent).toBe('Einstellungen');
    expect(document.documentElement.lang).toBe('de-DE');
    expect(select().value).toBe('de-DE');

    // Vietnamese is stored and told to the document and to Intl by its language code.
    await choose('vi');
    expect(calls.filter((c) => c.cmd === 'ui_locale_set').at(-1)?.args).toEqual({ tag: 'vi' });
    expect(select().value).toBe('vi');
    expect(document.documentElement.lang).toBe('vi');
    expect(currentLocale()).toBe('vi');

    await choose('');
    expect(calls.filter((c) => c.cmd === 'ui_locale_set').at(-1)?.args).toEqual({ tag: null });
    // Back to the machine's language, which the native side resolved to Japanese.
    expect(container.querySelector('.screen-title')?.textContent).toBe('設定');
  });

  it.each<[string | null, string]>([
    ['de_DE.UTF-8', 'de-DE'],
    ['vi-VN', 'vi'],
    ['pt-BR', 'pt-PT'],
    ['ko', 'ko'],
    ['pl-PL', 'en-US'],
    [null, 'en-US'],
  ])('the machine’s %s reads as %s', (detected, tag) => {
    expect(machineLanguage(detected)).toBe(tag);
  });
});

describe('texts the core sends by code', () => {
  const missing = (count: number) => ({
    code: 'render.not-packaged',
    message: `${count} missing asset(s): a.png`,
    params: { detail: 'missing-files', count, files: 'a.png, b.png' },
  });

  it.each<[string, number, string]>([
    ['en-US', 1, 'A file of the scene is missing on this computer: a.png, b.png'],
    ['en-US', 2, '2 files of the scene are missing on this computer: a.png, b.png'],
    ['de-DE', 1, 'Eine Datei der Szene fehlt auf diesem Computer: a.png, b.png'],
    ['de-DE', 2, '2 Dateien der Szene fehlen auf diesem Computer: a.png, b.png'],
    ['ja', 3, 'シーンのファイル 3 個がこのコンピューターにありません: a.png, b.png'],
  ])('%s words a code’s detail in the count’s form (%d)', (tag, count, text) => {
    setLocale(tag);
    expect(errorText(missing(count))).toBe(text);
  });

  it('words the reasons a download records by their codes, and shows only an unknown code’s own text', () => {
    setLocale('de-DE');
    const reason = (r: string) => errorText({ code: r, message: '', params: { folder: '/home/u/Out' } });
    expect(reason('downloads.disk-full')).toBe('Der Datenträger des Download-Ordners /home/u/Out ist voll.');
    // A local cause is this computer's, by the folder's name; never the farm's.
    expect(reason('downloads.dest-not-folder')).toBe('Der Download-Ordner /home/u/Out oder ein Ordner darin wurde durch eine Datei ersetzt.');
    expect(reason('transfers.refused')).toBe('Der Cloud-Bereich hat eine Datei abgelehnt.');
    expect(reason('transfers.data-disk-full')).toBe('Die Festplatte mit den Daten der Anwendung ist voll.');
    // The core's phrase is no code: it is not read back into one.
    expect(errorText({ code: 'no space left on disk', message: '' })).toBe(t('err.fallback'));
    // A code with a text but an unknown detail has the code's text.
    expect(errorText({ code: 'render.not-packaged', message: 'x', params: { detail: 'brand-new' } })).toBe(t('err.render.not-packaged'));
    expect(errorText({ code: 'render.brand-new', message: 'the core’s words' })).toBe('the core’s words');
  });

  it('names each item of a list param by its own text', () => {
    setLocale('en-US');
    const damaged = { code: 'shell.database-damaged', message: '', params: { copy: '/d/resume.sqlite3.damaged-2026-01-02', lost: ['history', 'uploads'] } };
    expect(errorText(damaged)).toBe('The application’s data was damaged, so it started with fresh data; the damaged file was kept as '
      + '/d/resume.sqlite3.damaged-2026-01-02. Lost: the history of transfers, the uploads that could go on.');
    // Items without a text of their own (file names) show as they are.
    expect(errorText(missing(2))).toContain('a.png, b.png');
  });
});

describe('numbers as the language writes them', () => {
  it.each<[string, TextKey, Record<string, unknown>, string]>([
    ['de-DE', 'account.credits', { credits: 12.5 }, '12,5 Credits'],
    ['de-DE', 'jobs.credits', { credits: 1234.5 }, 'Credits: 1.234,5'],
    ['fr-FR', 'jobs.cost', { cost: 3.1 }, '3,1 crédits'],
    ['ja', 'account.credits', { credits: 12.5 }, '12.5 クレジット'],
    ['de-DE', 'jobs.percent', { percent: 12.5 }, '12,5\u00a0%'],
    ['de-DE', 'upload.files', { count: 1234, done: 1000, total: 1234 }, '1.000 von 1.234 Dateien'],
    // A job, a frame or a year is named by its number: never grouped.
    ['de-DE', 'jobs.name', { id: 910002 }, 'Job 910002'],
    ['de-DE', 'jobs.frameRange', { start: 1001, end: 1200 }, 'Bilder 1001–1200'],
    ['de-DE', 'app_v2.shell.bell.job_failed', { job: 900001 }, '900001 fehlgeschlagen'],
  ])('%s: %s', (tag, key, params, text) => {
    setLocale(tag);
    expect(t(key, params)).toBe(text);
  });
});

describe('the window frame', () => {
  it('names its buttons in the page’s language', async () => {
    setLocale('ja');
    await act(async () => root.render(<TitleBar />));
    const labels = [...container.querySelectorAll('.titlebar-controls button')].map((b) => b.getAttribute('aria-label'));
    expect(labels).toEqual(['最小化', '最大化', '閉じる']);
  });
});

// One name per concept in each locale. Each row: the concept, the words that name it
// in another way than the locale's one name.
const OTHER_NAMES: Record<string, [string, RegExp][]> = {
  'en-US': [['3D apps', /\b3D (programs?|applications?)\b/i], ['plug-in', /\bplugins?\b/i], ['Settings', /\bPreferences\b/]],
  'de-DE': [['3D-Programme', /3D-Apps?\b|3D-Anwendung/], ['Plug-in', /Plugins?\b|PLUGINS/], ['Einstellungen', /Voreinstellung/],
    ['Job', /auftr[aä]g/i], ['Render-Jobs', /Dashboard/], ['Aufgaben', /\bTasks?\b/], ['Bilder', /\bFrames?\b/]],
  'es-ES': [['apps 3D', /\b(programas?|aplicaci[oó]n(es)?) 3D/i], ['plug-in', /\bplugins?\b/i], ['Ajustes', /Preferencias/],
    ['trabajo', /\bjobs?\b/i], ['Trabajos de render', /Panel de Renderizado/]],
  'fr-FR': [['applications 3D', /\b(apps?|programmes?|logiciels?) 3D/i], ['plug-in', /\bplugins?\b/i], ['Paramètres', /Préférences/],
    ['job', /\btravail\b|\btravaux\b/i], ['Jobs de rendu', /Tableau de Bord/]],
  'pt-PT': [['apps 3D', /\b(programas?|aplicaç(ão|ões)) 3D/i], ['plug-in', /\bplugins?\b/i], ['Definições', /Preferências/],
    ['trabalho', /\bjobs?\b/i], ['Trabalhos de render', /\bPainel\b/]],
  'it-IT': [['app 3D', /\b(programm[ai]|applicazion[ei]) 3D/i], ['plug-in', /\bplugin\b/i], ['Impostazioni', /Preferenze/],
    ['job', /\blavor[oi]\b/i], ['Job di rendering', /\bPannello\b/]],
  vi: [['ứng dụng 3D', /(phần mềm|chương trình) 3D/i], ['plug-in', /\bplugin\b/i], ['Cài đặt', /Tùy chọn/],
    ['công việc', /\bjobs?\b|tác vụ render/i], ['farm', /trang trại/i], ['Công việc render', /Quản Lý Render/]],
  ja: [['3D アプリ', /3D ?(ソフト|プログラム|アプリケーション)/], ['プラグイン', /アドイン/], ['設定', /環境設定/],
    ['ジョブ', /\bjobs?\b|ダッシュボード/i]],
  ko: [['3D 앱', /3D ?(프로그램|소프트웨어|애플리케이션)/], ['플러그인', /애드온/], ['설정', /환경설정/],
    ['작업', /\bjobs?\b|대시보드/i], ['어시스턴트', /도우미/]],
  // "Tercihler klasörü" is Cinema 4D's own folder, not a screen.
  'tr-TR': [['3D uygulamalar', /3D program/i], ['eklenti', /\bplug-?in/i], ['Ayarlar', /Tercihler[’']/],
    ['iş', /\bjobs?\b|Gösterge Paneli/i], ['çiftlik', /\bfarm/i]],
};

// One concept per word in each locale, the other side of OTHER_NAMES. Each row: the concept,
// the locale's word for it, and the English words for it: a text that uses the word must say
// the concept in English too, or the word stands for two things (Korean 작업 for jobs, tasks
// and plain work made "quitting stops the jobs" of a quit question about transfers).
const JOB = /\bjobs?\b/i;
const TASK = /\btasks?\b/i;
const FRAME = /\bframes?\b/i;
const ONE_CONCEPT: Record<string, [string, RegExp, RegExp][]> = {
  'en-US': [],
  vi: [['job', /công việc/i, JOB], ['task', /tác vụ/i, TASK]],
  ja: [['job', /ジョブ/, JOB], ['task', /タスク/, TASK]],
  'de-DE': [['job', /Jobs?\b/, JOB], ['task', /Aufgabe/, TASK], ['frame', /\bBild(er)?\b/, FRAME]],
  'es-ES': [['job', /\btrabajos?\b/i, JOB], ['task', /\btareas?\b/i, TASK]],
  'fr-FR': [['job', /\bjobs?\b/i, JOB], ['task', /\btâches?\b/iu, TASK]],
  'pt-PT': [['job', /\btrabalhos?\b/i, JOB], ['task', /\btarefas?\b/i, TASK]],
  'it-IT': [['job', /\bjob\b/i, JOB], ['task', /\btask\b/i, TASK]],
  ko: [['job', /작업/, JOB], ['task', /태스크/, TASK]],
  // "iş" with the endings of a noun; "işlem" (an operation) is another word.
  'tr-TR': [['job', /(?<!\p{L})[iİ]ş(ler)?(i|in|e|te|ten|le|ine|ini)?(?!\p{L})/u, JOB], ['task', /görev/i, TASK]],
};

// The screens as the navigation names them: each title holds that name.
const NAMED: [nav: TextKey, title: TextKey][] = [
  ['nav.jobs', 'jobs.title'],
  ['nav.assistant', 'assistant.title'],
  ['nav.spaces', 'spaces.title'],
  ['nav.transfers', 'transfers.title'],
  ['nav.dcc', 'dcc.title'],
  ['nav.settings', 'settings.title'],
];

describe('one name per concept', () => {
  const lower = (tag: string, s: string) => s.toLocaleLowerCase(tag);
  // What a user reads in a language: the page's texts, the tray's and the notifications'.
  // Product names and {placeholders} are no words of the language.
  const everyText = (tag: string): [string, string][] =>
    [
      ...Object.entries(tag === 'en-US' ? EN_US : OTHER_LOCALES[tag]!),
      ...([['tray', TRAY], ['notify', NOTIFY]] as const).flatMap(([where, table]) =>
        Object.entries(table as Record<string, Record<string, string>>).map(([key, texts]): [string, string] => [`${where} ${key}`, texts[catalogueColumn(tag)] ?? ''])),
    ].map(([key, text]): [string, string] => [key, text.replace(/Plover ?Mantic( Farm| App)?/g, '').replace(/\{\w+\}/g, '')]);
  const trayText = (key: keyof typeof TRAY, tag: string) => (TRAY[key] as Record<string, string>)[catalogueColumn(tag)] ?? '';

  it.each(UI_LOCALES)('%s names each concept one way', (tag) => {
    const faults = everyText(tag).flatMap(([key, text]) =>
      (OTHER_NAMES[tag] ?? []).filter(([, other]) => other.test(text)).map(([name]) => `${key} (not "${name}"): ${text}`));
    expect(faults).toEqual([]);
  });

  it.each(UI_LOCALES)('%s gives each word one concept', (tag) => {
    const english = new Map(everyText('en-US'));
    const faults = everyText(tag).flatMap(([key, text]) =>
      (ONE_CONCEPT[tag] ?? [])
        .filter(([, word, concept]) => word.test(text) && !concept.test(english.get(key) ?? ''))
        .map(([name]) => `${key} (the word for "${name}"): ${text} / ${english.get(key)}`));
    expect(faults).toEqual([]);
  });

  it.each(UI_LOCALES)('%s titles each screen by its name in the navigation, and so does the tray', (tag) => {
    setLocale(tag);
    const apart = NAMED.filter(([nav, title]) => !lower(tag, t(title)).includes(lower(tag, t(nav)))).map(([nav, title]) => `${t(nav)} / ${t(title)}`);
    for (const key of ['jobs', 'jobs_rendering'] as const)
      if (!lower(tag, trayText(key, tag)).includes(lower(tag, t('nav.jobs')))) apart.push(`${t('nav.jobs')} / tray: ${trayText(key, tag)}`);
    expect(apart).toEqual([]);
  });

  it.each(UI_LOCALES)('%s sends the user to the Settings screen by its name', (tag) => {
    setLocale(tag);
    expect(t('plugins.introOff')).toContain(t('settings.title'));
    expect(t('nav.settings')).toBe(t('settings.title'));
  });

  it.each(UI_LOCALES)('%s says what this platform calls starting with the session', (tag) => {
    setLocale(tag);
    expect(t('settings.autostart')).not.toMatch(/log on|ログオン|로그온/i);
  });
});
