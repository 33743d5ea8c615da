import { useEffect, useState } from 'react';
import { errorText } from '../frame/errorText';
import { formatDateText } from '../format';
import { hasText, t } from '../i18n';
import { loadDialogues, type DialoguePage } from '../state/renderJobs';
import { KeyValue } from './jobs/JobDetail';

const FILTERS = [null, 'open', 'closed'] as const;

/** A dialogue's state in words; one the page does not know shows as the farm wrote it. */
export function stateWord(state: string): string {
  const key = `assistant.filter.${state}`;
  return hasText(key) ? t(key) : state;
}

/** The farm assistant's chat dialogues, by state, page by page. */
export function AssistantScreen() {
  const [state, setState] = useState<string | null>(null);
  const [page, setPage] = useState(1);
  const [shown, setShown] = useState<{ page: DialoguePage } | { error: unknown } | null>(null);
  useEffect(() => {
    let live = true;
    setShown(null);
    loadDialogues(state, page).then(
      (p) => live && setShown({ page: p }),
      (error) => live && setShown({ error }),
    );
    return () => {
      live = false;
    };
  }, [state, page]);
  const choose = (s: string | null) => {
    setState(s);
    setPage(1);
  };
  return (
    <section className="screen screen-narrow">
      <div className="screen-head">
        <h1 className="screen-title">{t('assistant.title')}</h1>
        <div className="segmented" role="group" aria-label={t('assistant.filter')}>
          {FILTERS.map((f) => (
            <button key={f ?? 'all'} type="button" className={state === f ? 'segment segment-on' : 'segment'}
              aria-pressed={state === f} onClick={() => choose(f)}>
              {t(`assistant.filter.${f ?? 'all'}`)}
            </button>
          ))}
        </div>
      </div>
      {shown === null && <p className="screen-note">{t('job.loading')}</p>}
      {shown && 'error' in shown && <p className="meta-bad" role="alert">{errorText(shown.error)}</p>}
      {shown && 'page' in shown && (
        <>
          {shown.page.rows.length === 0 && <p className="screen-note">{t('assistant.empty')}</p>}
          <ul className="job-list">
            {shown.page.rows.map((d, i) => {
              const title = typeof d.title === 'string' ? d.title : null;
              return (
                <li key={typeof d.id === 'string' || typeof d.id === 'number' ? String(d.id) : i} className="job-row dialogue">
                  {title === null ? (
                    <KeyValue value={d} />
                  ) : (
                    <>
                      <div className="transfer-head">
                        <span className="transfer-label">{title}</span>
                        {typeof d.state === 'string' && <span className="kind-badge">{stateWord(d.state)}</span>}
                        {typeof d.updated_at === 'string' && <span className="meta-time screen-note">{formatDateText(d.updated_at)}</span>}
                      </div>
                      {typeof d.last_message === 'string' && <p className="screen-note dialogue-last">{d.last_message}</p>}
                    </>
                  )}
                </li>
              );
            })}
          </ul>
          <div className="pager">
            <button type="button" className="btn" disabled={shown.page.page <= 1} onClick={() => setPage(shown.page.page - 1)}>
              {t('assistant.prev')}
            </button>
            <span className="screen-note">{t('assistant.page', { page: shown.page.page, last: shown.page.lastPage })}</span>
            <button type="button" className="btn" disabled={shown.page.page >= shown.page.lastPage}
              onClick={() => setPage(shown.page.page + 1)}>
              {t('assistant.next')}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
