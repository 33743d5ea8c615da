import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { formatTime } from '../format';
import { errorText } from './errorText';
import { hasText, t } from '../i18n';
import { isRecord } from '../json';
import { isShown, jobPath, navigate, usePath } from '../router';
import { bellActive, bellItems, markAllBellRead, markBellRead, reasonCode, unreadCount, type BellItem } from '../state/bell';
import { failureReasonText } from '../state/jobWords';
import { jobName } from '../state/renderJobs';
import { loadNotifyPrefs, notifyPrefs } from '../state/notifyPrefs';
import { session } from '../state/session';
import { uiFlag } from '../state/startup';
import { useStore } from '../state/store';
import { showError } from './toasts';

function params(item: BellItem): Record<string, unknown> {
  const p = item.params;
  return p && typeof p === 'object' && !Array.isArray(p) ? (p as Record<string, unknown>) : {};
}

/** Why a submission from a 3D app could not be sent: its failure's code, worded as its row words it. */
function submissionReason(item: BellItem): string | null {
  const p = params(item);
  if (item.kind !== 'plugin' || typeof p.code !== 'string') return null;
  return errorText({ code: p.code, message: '', params: isRecord(p.params) ? p.params : undefined });
}

function BellRow({ item, onOpen }: { item: BellItem; onOpen: (item: BellItem) => void }) {
  const reason = reasonCode(item);
  const why = submissionReason(item);
  // A job goes by the one name every list gives it: its scene and number.
  const values = item.jobId !== null ? { ...params(item), job: jobName(item.jobId, item.scene) } : params(item);
  return (
    <li className={item.read ? 'bell-item' : 'bell-item bell-item-unread'} data-testid="bell-item">
      <button type="button" className="bell-item-button" onClick={() => onOpen(item)}>
        <span className="bell-item-text">{hasText(item.textKey) ? t(item.textKey, values) : item.textKey}</span>
        {item.scene !== null && item.jobId === null && <span className="bell-item-scene">{item.scene}</span>}
        {reason !== null && <span className="bell-item-reason">{failureReasonText(reason)}</span>}
        {why !== null && <span className="bell-item-reason">{why}</span>}
        <time className="bell-item-at" dateTime={new Date(item.at * 1000).toISOString()}>
          {formatTime(item.at)}
        </time>
        {!item.read && <span className="bell-item-mark" aria-label={t('bell.unread')} />}
      </button>
    </li>
  );
}

/** The bell in the title bar: a badge of unread items and the panel that lists them. */
export function Bell() {
  useStore(session);
  useStore(uiFlag);
  const items = useStore(bellItems);
  const prefs = useStore(notifyPrefs);
  const [open, setOpen] = useState(false);
  const active = bellActive();
  const path = usePath();
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!active) setOpen(false);
  }, [active]);
  // Another screen closes the panel.
  useEffect(() => setOpen(false), [path]);
  // Whether desktop notifications are on, read as the panel opens; unreadable
  // preferences say nothing.
  useEffect(() => {
    if (open) loadNotifyPrefs().catch(() => {});
  }, [open]);
  // Escape closes it, and so does a press anywhere else: that press still
  // reaches what it was meant for, the panel never stands in its way.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    const onPress = (e: PointerEvent) => {
      if (root.current && e.target instanceof Node && !root.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPress, true);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPress, true);
    };
  }, [open]);
  if (!active) return null;

  const unread = unreadCount(items);
  const openItem = (item: BellItem) => {
    if (!item.read) markBellRead(item.id).catch(showError);
    if (item.jobId !== null && isShown({ name: 'job', jobId: item.jobId })) {
      setOpen(false);
      navigate(jobPath(item.jobId));
    }
  };
  // The title bar drags the window; presses inside the panel do not.
  const keep = (e: MouseEvent) => e.stopPropagation();
  return (
    <div className="bell" ref={root}>
      <button type="button" className="titlebar-button bell-button" aria-label={t('bell.title')}
        aria-expanded={open} data-testid="bell-button" onClick={() => setOpen(!open)}>
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <path fill="currentColor" d="M8 1.5a4 4 0 0 0-4 4v2.7L2.6 11h10.8L12 8.2V5.5a4 4 0 0 0-4-4zM6.3 12.5a1.8 1.8 0 0 0 3.4 0z" />
        </svg>
        {unread > 0 && <span className="bell-badge" data-testid="bell-badge">{unread}</span>}
      </button>
      {open && (
        <div className="bell-panel" role="dialog" aria-label={t('bell.title')} onMouseDown={keep}>
          <div className="bell-panel-head">
            <h2 className="bell-panel-title">{t('bell.title')}</h2>
            <button type="button" className="btn btn-small" disabled={unread === 0}
              onClick={() => markAllBellRead().catch(showError)}>
              {t('bell.markAllRead')}
            </button>
          </div>
          {prefs && !prefs.enabled && (
            <p className="bell-note" data-testid="bell-notify-off">
              {t('bell.notifyOff')}{' '}
              <button type="button" className="btn btn-small" onClick={() => navigate('/settings')}>
                {t('nav.settings')}
              </button>
            </p>
          )}
          {items.length === 0 ? (
            <p className="bell-empty">{t('bell.empty')}</p>
          ) : (
            <ul className="bell-list">
              {items.map((item) => (
                <BellRow key={item.id} item={item} onOpen={openItem} />
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
