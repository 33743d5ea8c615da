import { useEffect } from 'react';
import { showError } from '../frame/toasts';
import { t, type TextKey } from '../i18n';
import { loadNotifyPrefs, notifyPrefs, setNotifyEnabled, setNotifyKind, type NotifyKind } from '../state/notifyPrefs';
import { useStore } from '../state/store';

const SHOWN_KINDS: readonly [NotifyKind, TextKey][] = [
  ['failed', 'settings.notifyFailed'],
  ['completed', 'settings.notifyCompleted'],
];

/** Desktop notification preferences (the caller shows it only with the version-2 interface). */
export function NotificationsCard() {
  const prefs = useStore(notifyPrefs);
  useEffect(() => {
    // Unreadable preferences (a core without them) leave the card out; the user did nothing that failed.
    loadNotifyPrefs().catch(() => {});
  }, []);
  if (!prefs) return null;
  return (
    <div className="card" data-testid="notifications-card">
      <h2 className="card-title">{t('settings.notifications')}</h2>
      <label className="setting-row" htmlFor="set-notify-enabled">
        <span className="setting-label">{t('settings.notifyEnabled')}</span>
        <input id="set-notify-enabled" type="checkbox" role="switch" className="switch" checked={prefs.enabled}
          onChange={(e) => setNotifyEnabled(e.target.checked).catch(showError)} />
      </label>
      {SHOWN_KINDS.map(([kind, label]) => (
        // The kinds keep their ticks while notifications are off, shown as not in force.
        <label key={kind} className={prefs.enabled ? 'setting-row' : 'setting-row setting-row-off'} htmlFor={`set-notify-${kind}`}>
          <span className="setting-label">{t(label)}</span>
          <input id={`set-notify-${kind}`} type="checkbox" checked={prefs.kinds.includes(kind)} disabled={!prefs.enabled}
            onChange={(e) => setNotifyKind(kind, e.target.checked).catch(showError)} />
        </label>
      ))}
      <p className="setting-note">{t('settings.notifyExpect')}</p>
    </div>
  );
}
