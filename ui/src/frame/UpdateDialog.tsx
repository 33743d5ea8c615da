import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n';
import { invoke, listen } from '../ipc';
import { isCmdError } from '../ipc/protocol';
import type { Code } from '../generated/catalogue';
import { errorText } from './errorText';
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

/** The package's signature did not verify: fetching the same file again cannot help. */
const SIGNATURE_REFUSED: Code = 'updates.signature-refused';

type Phase =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'offered'; offer: UpdateOffer; failed: 'fetch' | 'install' | null }
  // The package is fetched and its signature checked before anything is installed.
  | { kind: 'verifying'; offer: UpdateOffer }
  | { kind: 'refused'; offer: UpdateOffer; why: string }
  | { kind: 'installing'; offer: UpdateOffer };

/**
 * The tray's "Check for updates": the page asks the updater and shows what is offered (or that
 * the application is current). Only on the user's word is the package fetched, and only once
 * its signature is checked is it installed; a package whose signature is refused is told as
 * such, with nothing to try again. Installing ends the process, which the updater starts again
 * on the new version.
 */
export function UpdateDialog() {
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const busy = useRef(false);
  const actionRef = useRef<HTMLButtonElement>(null);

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
              setPhase({ kind: 'offered', offer: answer, failed: null });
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
    if (phase.kind === 'offered' || phase.kind === 'refused') actionRef.current?.focus();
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
  const working = phase.kind === 'verifying' || phase.kind === 'installing';
  const install = async () => {
    setPhase({ kind: 'verifying', offer });
    try {
      await invoke('plugin:updater|download');
    } catch (e) {
      if (isCmdError(e) && e.code === SIGNATURE_REFUSED) setPhase({ kind: 'refused', offer, why: errorText(e) });
      else setPhase({ kind: 'offered', offer, failed: 'fetch' });
      return;
    }
    setPhase({ kind: 'installing', offer });
    // On success the process ends and comes back on the new version.
    invoke('plugin:updater|install').catch(() => setPhase({ kind: 'offered', offer, failed: 'install' }));
  };
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="update-title" data-testid="update-dialog"
        onKeyDown={(e) => e.key === 'Escape' && !working && close()}>
        <h2 id="update-title" className="modal-title">{t('update.title')}</h2>
        <p>{t('update.available', { version: offer.version, current: offer.currentVersion })}</p>
        {offer.body && (
          <>
            <h3>{t('update.notes')}</h3>
            <p className="update-notes">{offer.body}</p>
          </>
        )}
        {phase.kind === 'verifying' && <p role="status">{t('update.verifying')}</p>}
        {phase.kind === 'installing' && <p role="status">{t('update.installing')}</p>}
        {phase.kind === 'offered' && phase.failed && (
          <p className="meta-bad" role="alert">{t(phase.failed === 'fetch' ? 'update.fetchFailed' : 'update.installFailed')}</p>
        )}
        {phase.kind === 'refused' && <p className="meta-bad" role="alert">{phase.why}</p>}
        <div className="modal-actions">
          {phase.kind === 'refused' ? (
            <button type="button" className="btn" ref={actionRef} onClick={close}>{t('update.close')}</button>
          ) : (
            <>
              <button type="button" className="btn" onClick={close} disabled={working}>{t('update.later')}</button>
              <button type="button" className="btn btn-primary" ref={actionRef} onClick={() => void install()} disabled={working}>
                {t('update.install')}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
