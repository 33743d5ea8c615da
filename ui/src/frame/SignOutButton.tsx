import { useState } from 'react';
import { t } from '../i18n';
import { invoke } from '../ipc';
import { signOut } from '../state/session';
import type { QuitCensus } from './QuitDialog';
import { showError } from './toasts';

/**
 * Signs out, asking first while transfers run, as quitting does: the sign-out stops them
 * (the core cancels the uploads and gives back what they hold at the farm; a scene from a
 * 3D app stops too and is kept for the next sign-in).
 */
/** Every scene from a 3D app a sign-out stops or holds: running, then kept. */
const scenes = (c: QuitCensus) => [...c.plugin, ...(c.kept ?? [])];

export function SignOutButton() {
  const [census, setCensus] = useState<QuitCensus | null>(null);
  const go = () => signOut().catch(showError);
  const ask = async () => {
    const c = await invoke<QuitCensus>('transfers_census').catch(() => null);
    if (c && (c.ups > 0 || c.downs > 0 || c.plugin.length > 0 || (c.kept ?? []).length > 0)) setCensus(c);
    else await go();
  };
  return (
    <>
      <button type="button" className="btn" onClick={() => void ask()}>
        {t('account.signOut')}
      </button>
      {census && (
        <div className="modal-backdrop" role="presentation">
          <div className="modal" role="alertdialog" aria-modal="true" aria-labelledby="signout-title"
            onKeyDown={(e) => e.key === 'Escape' && setCensus(null)}>
            <h2 id="signout-title" className="modal-title">{t('account.signOut.title')}</h2>
            <p>{t('account.signOut.body')}</p>
            <ul className="modal-list">
              {census.ups > 0 && <li>{t('quit.ups', { n: census.ups })}</li>}
              {census.downs > 0 && <li>{t('quit.downs', { n: census.downs })}</li>}
              {scenes(census).length > 0 && <li>{t('account.signOut.plugin', { names: scenes(census).join(', ') })}</li>}
            </ul>
            <div className="modal-actions">
              <button type="button" className="btn" onClick={() => setCensus(null)}>{t('account.signOut.cancel')}</button>
              <button type="button" className="btn btn-danger" onClick={() => {
                setCensus(null);
                void go();
              }}>
                {t('account.signOut.confirm')}
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
