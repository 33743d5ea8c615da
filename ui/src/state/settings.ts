import { invoke } from '../ipc';
import { createStore } from './store';

export type UiTheme = 'dark' | 'light' | 'system';

export interface AppSettings {
  closeHides: boolean;
  firstCloseToastShown: boolean;
  autostartSeeded: boolean;
  autoManagePlugins: boolean;
  autoManageIntroShown: boolean;
  sharePluginStatus: boolean;
  uiLocale: string;
  uiTheme: string;
  lastScreen: string;
  notifyEnabled: boolean;
  notifyAsked: boolean;
  notifyKinds: string;
  uploadOverwrite: string;
  uploadKeepLocalPath: boolean;
  spacesTipFolded: boolean | null;
  spacesView: string;
}

/** The preferences the page may write. */
export type SettingsPatch = Partial<
  Pick<
    AppSettings,
    'closeHides' | 'autoManagePlugins' | 'sharePluginStatus' | 'uiTheme' | 'spacesTipFolded' | 'spacesView' | 'uploadKeepLocalPath'
  >
>;

export const settings = createStore<AppSettings | null>(null);

function isSettings(v: unknown): v is AppSettings {
  return typeof v === 'object' && v !== null && typeof (v as AppSettings).uiTheme === 'string';
}

export async function loadSettings(): Promise<void> {
  const s = await invoke<unknown>('app_settings_get');
  if (isSettings(s)) {
    settings.set(s);
    applyTheme(s.uiTheme);
  }
}

export async function saveSettings(patch: SettingsPatch): Promise<AppSettings | null> {
  const s = await invoke<unknown>('app_settings_set', patch as Record<string, unknown>);
  if (!isSettings(s)) return null;
  settings.set(s);
  applyTheme(s.uiTheme);
  return s;
}

let systemQuery: MediaQueryList | null = null;
let followSystem = false;

function systemDark(): boolean {
  return systemQuery?.matches ?? true;
}

/** The root class that the colours follow; "system" tracks the machine's choice live. */
export function resolveTheme(theme: string, machineDark: boolean): 'dark' | 'light' {
  if (theme === 'light') return 'light';
  if (theme === 'system') return machineDark ? 'dark' : 'light';
  return 'dark';
}

export function applyTheme(theme: string): void {
  if (!systemQuery && typeof window.matchMedia === 'function') {
    systemQuery = window.matchMedia('(prefers-color-scheme: dark)');
    systemQuery.addEventListener?.('change', () => {
      if (followSystem) setRootTheme(resolveTheme('system', systemDark()));
    });
  }
  followSystem = theme === 'system';
  setRootTheme(resolveTheme(theme, systemDark()));
}

function setRootTheme(which: 'dark' | 'light'): void {
  const root = document.documentElement;
  root.classList.toggle('dark', which === 'dark');
  root.classList.toggle('light', which === 'light');
}
