import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n';
import { invoke, listen } from '../ipc';
import { showErrorText, showNotice } from './toasts';

/** What the updater's check answers for a newer version (null when the application is current). */
export interface UpdateOffer {
  currentVersion: string;
  version: string;
  body?: string;
}

function isOffer(v: unknown): v is UpdateOffer {
  const o = v as UpdateOffer | null;
  return typeof o === 'object' && o !== null && typeof o.version === 'string' && typeof o.currentVersion === 'string';
}

type Phase =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'offered'; offer: UpdateOffer; failed: boolean }
  | { kind: 'installing'; offer: UpdateOffer };

/**
 * The tray's "Check for updates": the page asks the updater, shows what is offered (or that the
 * application is current) and installs only when the user says so. Installing ends the process,
 * which the updater starts again on the new version.
 */
export function UpdateDialog() {
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const busy = useRef(false);
  const installRef = useRef<HTMLButtonElement>(null);

  useEffect(
    () =>
      listen<unknown>('lifecycle-check-updates', () => {
        // A second pick while a check or an install runs changes nothing.
        if (busy.current) return;
        busy.current = true;
        setPhase({ kind: 'checking' });
        invoke<unknown>('plugin:updater|check').then(
          (answer) => {
            if (isOffer(answer)) {
              setPhase({ kind: 'offered', offer: answer, failed: false });
            } else {
              busy.current = false;
              setPhase({ kind: 'idle' });
              showNotice(t('update.current'));
            }
          },
          () => {
            busy.current = false;
            setPhase({ kind: 'idle' });
            showErrorText(t('update.checkFailed'));
          },
        );
      }),
    [],
  );
  useEffect(() => {
    if (phase.kind === 'offered') installRef.current?.focus();
  }, [phase.kind]);
  if (phase.kind === 'idle') return null;

  const close = () => {
    busy.current = false;
    setPhase({ kind: 'idle' });
  };
  if (phase.kind === 'checking') {
    return (
      <div className="modal-backdrop" role="presentation">
        <div className="modal" role="status" aria-live="polite" data-testid="update-dialog">
          <p>{t('update.checking')}</p>
        </div>
      </div>
    );
  }
  const { offer } = phase;
  const installing = phase.kind === 'installing';
  const install = () => {
    setPhase({ kind: 'installing', offer });
    // On success the process ends and comes back on the new version.
    invoke('plugin:updater|download_and_install').catch(() => setPhase({ kind: 'offered', offer, failed: true }));
  };
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="update-title" data-testid="update-dialog"
        onKeyDown={(e) => e.key === 'Escape' && !installing && close()}>
        <h2 id="update-title" className="modal-title">{t('update.title')}</h2>
        <p>{t('update.body', { version: offer.version, current: offer.currentVersion })}</p>
        {offer.body && (
          <>
            <h3>{t('update.notes')}</h3>
            <p className="update-notes">{offer.body}</p>
          </>
        )}
        {installing && <p role="status">{t('update.installing')}</p>}
        {phase.kind === 'offered' && phase.failed && <p className="meta-bad" role="alert">{t('update.installFailed')}</p>}
        <div className="modal-actions">
          <button type="button" className="btn" onClick={close} disabled={installing}>{t('update.later')}</button>
          <button type="button" className="btn btn-primary" ref={installRef} onClick={install} disabled={installing}>
            {t('update.install')}
          </button>
        </div>
      </div>
    </div>
  );
}
