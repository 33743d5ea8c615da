import { useEffect, useState } from 'react';
import { invoke } from '../ipc';
import { showError } from '../frame/toasts';
import { hasText, LANGUAGE_NAMES, setLocale, t, UI_LOCALES, useLocale, type UiLocale } from '../i18n';
import { SignOutButton } from '../frame/SignOutButton';
import { displayName, session } from '../state/session';
import { loadSettings, saveSettings, settings, type SettingsPatch } from '../state/settings';
import { setZoom, uiFlag, zoom, ZOOM_LEVELS } from '../state/startup';
import { useStore } from '../state/store';
import { NotificationsCard } from './NotificationsCard';
import { AutoDownloadSettings, LogFolderCard } from './AutoDownloadSettings';

const THEMES = ['dark', 'light', 'system'] as const;

/** The language the native side reports: the machine's, the one chosen (null: the machine's) and the one shown. */
export interface LocaleInfo {
  detected: string | null;
  effective: string;
  chosen: string | null;
}

function readLocaleInfo(v: unknown): LocaleInfo | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.effective !== 'string') return null;
  return {
    detected: typeof r.detected === 'string' ? r.detected : null,
    effective: r.effective,
    chosen: typeof r.chosen === 'string' ? r.chosen : null,
  };
}

/** Which of the page's languages a machine's language tag ("de_DE.UTF-8", "vi", "pt-BR") comes to. */
export function machineLanguage(detected: string | null): UiLocale {
  const tag = (detected ?? '').split('.')[0]!.replace('_', '-').toLowerCase();
  const exact = UI_LOCALES.find((l) => l.toLowerCase() === tag);
  if (exact) return exact;
  const primary = tag.split('-')[0];
  const same = UI_LOCALES.find((l) => l.split('-')[0]!.toLowerCase() === primary);
  return same ?? 'en-US';
}

/** The language choice: the machine's language first, then the ten by their own names. */
function LanguageRow() {
  useLocale();
  const [info, setInfo] = useState<LocaleInfo | null>(null);
  useEffect(() => {
    invoke<unknown>('ui_locale_get').then((v) => setInfo(readLocaleInfo(v)), () => setInfo(null));
  }, []);
  if (!info) return null;
  // While the machine decides, the shown language is the machine's, as the native side resolved it.
  const machine = info.chosen == null && (UI_LOCALES as readonly string[]).includes(info.effective)
    ? (info.effective as UiLocale) : machineLanguage(info.detected);
  const choose = (tag: string | null) =>
    invoke<unknown>('ui_locale_set', { tag }).then((v) => {
      const next = readLocaleInfo(v);
      if (!next) return;
      setInfo(next);
      // The tray and the native texts follow on the native side; the page follows here.
      setLocale(next.effective);
    }, showError);
  return (
    <label className="setting-row" htmlFor="set-language">
      <span className="setting-label">{t('settings.language')}</span>
      <select id="set-language" className="select" value={info.chosen ?? ''}
        onChange={(e) => void choose(e.target.value === '' ? null : e.target.value)}>
        <option value="">{t('settings.language.machine', { name: LANGUAGE_NAMES[machine] })}</option>
        {UI_LOCALES.map((tag) => (
          <option key={tag} value={tag} lang={tag}>{LANGUAGE_NAMES[tag]}</option>
        ))}
      </select>
    </label>
  );
}

/** What happens to a file already in the space; a choice the page has no words for shows as its key. */
function overwriteText(mode: string): string {
  const key = `settings.uploadOverwrite.${mode}`;
  return hasText(key) ? t(key) : key;
}

function Toggle({ id, label, checked, onChange }: { id: string; label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="setting-row" htmlFor={id}>
      <span className="setting-label">{label}</span>
      <input id={id} type="checkbox" role="switch" className="switch" checked={checked}
        onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

export function SettingsScreen() {
  const s = useStore(settings);
  const who = useStore(session);
  const flag = useStore(uiFlag);
  const z = useStore(zoom);
  const [saved, setSaved] = useState(0);
  // Start at log-on lives with the desktop, not in the settings table; null while unknown.
  const [autostart, setAutostart] = useState<boolean | null>(null);
  useEffect(() => {
    invoke<unknown>('autostart_get').then((v) => setAutostart(v === true), () => setAutostart(null));
  }, []);
  const switchAutostart = (enabled: boolean) =>
    invoke<unknown>('autostart_set', { enabled }).then((v) => {
      setAutostart(typeof v === 'boolean' ? v : enabled);
      setSaved(Date.now());
    }, showError);

  useEffect(() => {
    loadSettings().catch(showError);
  }, []);
  useEffect(() => {
    if (!saved) return;
    const timer = window.setTimeout(() => setSaved(0), 1600);
    return () => window.clearTimeout(timer);
  }, [saved]);

  const save = (patch: SettingsPatch) =>
    saveSettings(patch).then(() => setSaved(Date.now()), showError);

  return (
    <section className="screen screen-narrow">
      <header className="screen-head">
        <h1 className="screen-title">{t('settings.title')}</h1>
        <span className={saved ? 'saved-badge saved-badge-on' : 'saved-badge'} aria-live="polite">
          {saved ? t('settings.saved') : ''}
        </span>
      </header>
      {s && (
        <>
          <div className="card">
            <h2 className="card-title">{t('settings.appearance')}</h2>
            <LanguageRow />
            <div className="setting-row" role="radiogroup" aria-label={t('settings.theme')}>
              <span className="setting-label">{t('settings.theme')}</span>
              <div className="segmented">
                {THEMES.map((th) => (
                  <button key={th} type="button" role="radio" aria-checked={s.uiTheme === th}
                    className={s.uiTheme === th ? 'segment segment-on' : 'segment'}
                    data-theme-choice={th} onClick={() => save({ uiTheme: th })}>
                    {t(`settings.theme.${th}`)}
                  </button>
                ))}
              </div>
            </div>
            {flag.ui_v2 && (
              <div className="setting-row" role="radiogroup" aria-label={t('settings.zoom')}>
                <span className="setting-label">{t('settings.zoom')}</span>
                <div className="segmented">
                  {ZOOM_LEVELS.map((lv) => (
                    <button key={lv} type="button" role="radio" aria-checked={z === lv}
                      className={z === lv ? 'segment segment-on' : 'segment'}
                      onClick={() => setZoom(lv).catch(showError)}>
                      {`${lv * 100} %`}
                    </button>
                  ))}
                </div>
              </div>
            )}
          </div>
          <div className="card">
            <h2 className="card-title">{t('settings.window')}</h2>
            <Toggle id="set-close-hides" label={t('settings.closeHides')} checked={s.closeHides}
              onChange={(v) => save({ closeHides: v })} />
            {autostart !== null && (
              <Toggle id="set-autostart" label={t('settings.autostart')} checked={autostart} onChange={switchAutostart} />
            )}
          </div>
          <div className="card">
            <h2 className="card-title">{t('settings.plugins')}</h2>
            <Toggle id="set-auto-manage" label={t('settings.autoManagePlugins')} checked={s.autoManagePlugins}
              onChange={(v) => save({ autoManagePlugins: v })} />
            <Toggle id="set-share" label={t('settings.sharePluginStatus')} checked={s.sharePluginStatus}
              onChange={(v) => save({ sharePluginStatus: v })} />
          </div>
          {flag.ui_v2 && <NotificationsCard />}
          <div className="card">
            <h2 className="card-title">{t('settings.uploads')}</h2>
            <Toggle id="set-keep-path" label={t('settings.uploadKeepLocalPath')} checked={s.uploadKeepLocalPath}
              onChange={(v) => save({ uploadKeepLocalPath: v })} />
            {/* Information, not a control: no command writes this preference. */}
            <p className="setting-info" data-testid="upload-overwrite">
              <span>{t('settings.uploadOverwrite')}</span>
              <span className="setting-info-value">{overwriteText(s.uploadOverwrite)}</span>
            </p>
          </div>
          <AutoDownloadSettings uiV2={flag.ui_v2} />
          <LogFolderCard />
        </>
      )}
      {who.state !== 'checking' && who.state !== 'signed_out' && (
        <div className="card">
          <h2 className="card-title">{t('settings.account')}</h2>
          <div className="setting-row">
            <span className="setting-label">{t('settings.signedInAs', { name: displayName(who.user?.user) || '—' })}</span>
            <SignOutButton />
          </div>
        </div>
      )}
    </section>
  );
}
