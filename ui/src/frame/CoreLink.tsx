import { useEffect, useState } from 'react';
import { t } from '../i18n';
import { onLink } from '../ipc';

/**
 * When the core no longer answers, the page says so over the screen it froze on; when the
 * core answers again the words go, and a core that was started anew is read from scratch
 * (a reload: everything the page held came from the process that ended).
 */
export function CoreLink({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const [gone, setGone] = useState(false);
  useEffect(
    () =>
      onLink((state) => {
        if (state === 'restarted') reload();
        else setGone(state === 'down');
      }),
    [reload],
  );
  if (!gone) return null;
  return (
    <div className="modal-backdrop core-gone" role="presentation">
      <div className="modal" role="alertdialog" aria-modal="true" aria-labelledby="core-gone-title" data-testid="core-gone">
        <h2 id="core-gone-title" className="modal-title">{t('frame.coreGone.title')}</h2>
        <p>{t('frame.coreGone.body')}</p>
      </div>
    </div>
  );
}
