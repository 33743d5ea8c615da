import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n';
import { invoke, listen } from '../ipc';
import { showError } from './toasts';

export interface QuitCensus {
  plugin: string[];
  /** Scenes kept to go on by themselves, not running now (a sign-out holds them for the next sign-in). */
  kept?: string[];
  ups: number;
  downs: number;
  autos: number;
}

interface QuitAsk {
  seq: number;
  census: QuitCensus;
}

function isAsk(v: unknown): v is QuitAsk {
  return typeof v === 'object' && v !== null && typeof (v as QuitAsk).seq === 'number';
}

/** The page's side of the quit question: acknowledge at once, show the census, confirm. */
export function QuitDialog() {
  const [ask, setAsk] = useState<QuitAsk | null>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);

  useEffect(
    () =>
      listen<unknown>('lifecycle-quit-ask', (payload) => {
        if (!isAsk(payload)) return;
        // The native dialog takes over when no acknowledgement comes within 1.5 s.
        invoke('lifecycle_quit_ack', { seq: payload.seq }).catch(() => {});
        setAsk(payload);
        // A fresh count, since the ask's own may already be old.
        invoke<QuitCensus>('transfers_census').then(
          (census) => census && setAsk((a) => (a && a.seq === payload.seq ? { ...a, census } : a)),
          () => {},
        );
      }),
    [],
  );
  useEffect(() => {
    if (ask) confirmRef.current?.focus();
  }, [ask]);
  if (!ask) return null;

  const c = ask.census ?? { plugin: [], ups: 0, downs: 0, autos: 0 };
  const confirm = () => {
    invoke('lifecycle_quit_confirm', { seq: ask.seq }).catch(showError);
    setAsk(null);
  };
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal" role="alertdialog" aria-modal="true" aria-labelledby="quit-title"
        onKeyDown={(e) => e.key === 'Escape' && setAsk(null)}>
        <h2 id="quit-title" className="modal-title">{t('quit.title')}</h2>
        <p>{t('quit.body')}</p>
        <ul className="modal-list">
          {c.ups > 0 && <li>{t('quit.ups', { n: c.ups })}</li>}
          {c.downs > 0 && (
            <li>
              {t('quit.downs', { n: c.downs })}
              {c.autos > 0 && ` (${t('quit.autos', { n: c.autos })})`}
            </li>
          )}
          {c.plugin.length > 0 && <li>{t('quit.plugin', { names: c.plugin.join(', ') })}</li>}
        </ul>
        <div className="modal-actions">
          <button type="button" className="btn" onClick={() => setAsk(null)}>{t('quit.cancel')}</button>
          <button type="button" className="btn btn-danger" ref={confirmRef} onClick={confirm}>{t('quit.confirm')}</button>
        </div>
      </div>
    </div>
  );
}
