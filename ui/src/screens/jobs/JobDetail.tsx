import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { errorText } from '../../frame/errorText';
import { Link } from '../../frame/Nav';
import { showError } from '../../frame/toasts';
import { t } from '../../i18n';
import { invoke } from '../../ipc';
import {
  DETAIL_TABS,
  postToBoard,
  readBoard,
  readTab,
  type DetailTab,
  type Loaded,
  type TabOutcome,
} from '../../state/renderJobs';
import { OutputTab } from './OutputTab';

const rec = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const str = (v: unknown): string | null => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : null);

/** Any farm value as plain text in nested lists: the fallback for shapes this page does not know. */
export function KeyValue({ value }: { value: unknown }): ReactNode {
  if (value === null || value === undefined) return <span className="kv-null">—</span>;
  if (Array.isArray(value)) {
    if (value.length === 0) return <span className="kv-null">—</span>;
    return (
      <ol className="kv-list">
        {value.map((v, i) => <li key={i}><KeyValue value={v} /></li>)}
      </ol>
    );
  }
  const obj = rec(value);
  if (obj) {
    const keys = Object.keys(obj);
    if (keys.length === 0) return <span className="kv-null">—</span>;
    return (
      <dl className="kv">
        {keys.map((k) => (
          <div key={k} className="kv-row">
            <dt>{k}</dt>
            <dd><KeyValue value={obj[k]} /></dd>
          </div>
        ))}
      </dl>
    );
  }
  return <span>{String(value)}</span>;
}

function Summary({ job }: { job: unknown }) {
  const j = rec(job) ?? {};
  const facts: [string, string | null][] = [
    [t('job.field.status'), str(j.job_status)],
    [t('job.field.progress'), str(j.render_progress) != null ? t('jobs.progress', { percent: str(j.render_progress) }) : null],
    [t('job.field.tasks'), str(j.tasks_total) != null
      ? t('jobs.tasks', { done: str(j.tasks_done) ?? 0, failed: str(j.tasks_failed) ?? 0, total: str(j.tasks_total) })
      : null],
    [t('job.field.frames'), str(j.FrameRangeStart) != null ? `${str(j.FrameRangeStart)}–${str(j.FrameRangeEnd) ?? '?'}` : null],
    [t('job.field.software'), [str(j.render_software_display), str(j.engine_version_display)].filter(Boolean).join(' · ') || null],
    [t('job.field.credits'), str(j.credits_used) ?? str(j.actual_render_credits)],
    [t('job.field.created'), str(j.created_at)],
  ];
  return (
    <dl className="kv job-summary">
      {facts.filter(([, v]) => v != null).map(([k, v]) => (
        <div key={k} className="kv-row"><dt>{k}</dt><dd>{v}</dd></div>
      ))}
    </dl>
  );
}

function LogView({ value }: { value: unknown }) {
  const log = str(rec(value)?.log);
  if (log === null) return <KeyValue value={value} />;
  if (log === '') return <p className="screen-note">{t('job.logEmpty')}</p>;
  return <pre className="job-log">{log}</pre>;
}

function FailureView({ value }: { value: unknown }) {
  const v = rec(value);
  if (!v || !('reason' in v)) return <KeyValue value={value} />;
  if (v.reason === null) return <p className="screen-note">{t('job.noFailure')}</p>;
  const { reason, ...rest } = v;
  return (
    <>
      <p className="job-failure">{str(reason) ?? ''}</p>
      {Object.keys(rest).length > 0 && <KeyValue value={rest} />}
    </>
  );
}

function QcView({ value }: { value: unknown }) {
  const v = rec(value);
  const checks = Array.isArray(v?.checks) ? v.checks.map(rec).filter((c): c is Record<string, unknown> => c !== null) : null;
  if (!v || typeof v.status !== 'string' || !checks) return <KeyValue value={value} />;
  return (
    <>
      <p className="job-qc-status">
        {t('jobs.qc.other', { status: v.status })}
        {str(v.score) != null && <span className="screen-note">{` · ${t('job.qc.score', { score: str(v.score) })}`}</span>}
      </p>
      <table className="job-table">
        <tbody>
          {checks.map((c, i) => (
            <tr key={i} className={`qc-check qc-${str(c.result) ?? 'unknown'}`}>
              <td>{str(c.name) ?? ''}</td>
              <td>{str(c.result) ?? ''}</td>
              <td>{str(c.detail) ?? ''}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

/** The job's board: messages, questions with their answers, say, answer and flag. */
export function BoardView({ jobId, value, onPosted }: { jobId: number; value: unknown; onPosted: () => void }) {
  const board = readBoard(value);
  const [draft, setDraft] = useState('');
  // Posts are never sent twice: every control waits while one is on its way.
  const [busy, setBusy] = useState(false);
  const kinds = board.flagKinds.length > 0 ? board.flagKinds : [{ value: 'inappropriate', label: t('job.board.flag') }];
  const [kind, setKind] = useState(kinds[0]!.value);
  const post = (p: Parameters<typeof postToBoard>[1], after?: () => void) => {
    setBusy(true);
    postToBoard(jobId, p)
      .then(() => {
        after?.();
        onPosted();
      }, showError)
      .finally(() => setBusy(false));
  };
  return (
    <div className="board">
      {board.threads.map((th, i) => (
        <div key={th.id ?? i} className="board-thread">
          <p className="board-question">{th.question}</p>
          {th.answered != null ? (
            <p className="screen-note">{t('job.board.answered', { answer: th.answers.find((a) => a.key === th.answered)?.label ?? th.answered })}</p>
          ) : (
            <div className="board-answers">
              {th.answers.map((a) => (
                <button key={a.key} type="button" className="btn" disabled={busy || th.id === null}
                  onClick={() => post({ answer: { thread_id: th.id!, answer_key: a.key } })}>{a.label}</button>
              ))}
            </div>
          )}
        </div>
      ))}
      {board.items.length === 0 && board.threads.length === 0 && <p className="screen-note">{t('job.board.empty')}</p>}
      <ul className="board-items">
        {board.items.map((it, i) => (
          <li key={it.id ?? i} className="board-item">
            <div className="transfer-head">
              <span className="board-author">{it.author ?? ''}</span>
              <span className="transfer-label">{it.text}</span>
              {it.flagged != null ? (
                <span className="state state-failed">{t('job.board.flagged')}</span>
              ) : (
                it.id !== null && (
                  <button type="button" className="btn-link" disabled={busy}
                    onClick={() => post({ flag: { ref: it.id!, kind } })}>{t('job.board.flag')}</button>
                )
              )}
            </div>
            {it.at && <div className="transfer-meta">{it.at}</div>}
          </li>
        ))}
      </ul>
      {kinds.length > 1 && (
        <label className="board-flag-kind">
          {t('job.board.flagKind')}
          <select value={kind} onChange={(e) => setKind(e.target.value)}>
            {kinds.map((k) => <option key={k.value} value={k.value}>{k.label}</option>)}
          </select>
        </label>
      )}
      <form className="board-say" onSubmit={(e) => {
        e.preventDefault();
        if (draft.trim() !== '') post({ say: { text: draft } }, () => setDraft(''));
      }}>
        <input type="text" className="inline-input" aria-label={t('job.board.say')} placeholder={t('job.board.say')} value={draft}
          onChange={(e) => setDraft(e.target.value)} />
        <button type="submit" className="btn btn-primary" disabled={busy || draft.trim() === ''}>
          {busy ? t('job.board.sending') : t('job.board.send')}
        </button>
      </form>
      {board.chips.length > 0 && (
        <div className="board-chips">
          {board.chips.map((c) => (
            <button key={c.value} type="button" className="btn chip" disabled={busy}
              onClick={() => post({ say: { chip_value: c.value } })}>{c.label}</button>
          ))}
        </div>
      )}
    </div>
  );
}

function TabPanel({ jobId, tab }: { jobId: number; tab: DetailTab }) {
  const [outcome, setOutcome] = useState<TabOutcome | null>(null);
  const load = useCallback(() => {
    void readTab(tab, jobId).then(setOutcome);
  }, [jobId, tab]);
  useEffect(() => {
    setOutcome(null);
    load();
  }, [load]);
  if (outcome === null) return <p className="screen-note">{t('job.loading')}</p>;
  if (outcome.kind === 'none') return <p className="screen-note" data-testid="no-analysis">{t('job.noAnalysis')}</p>;
  if (outcome.kind === 'error') return <p className="meta-bad" role="alert">{errorText(outcome.error)}</p>;
  switch (tab) {
    case 'log':
      return <LogView value={outcome.value} />;
    case 'failure':
      return <FailureView value={outcome.value} />;
    case 'qc':
      return <QcView value={outcome.value} />;
    case 'board':
      return <BoardView jobId={jobId} value={outcome.value} onPosted={load} />;
    default:
      return <KeyValue value={outcome.value} />;
  }
}

/** One farm job: its summary and the tabs of what the farm knows about it. */
export function JobDetail({ jobId }: { jobId: number }) {
  const [job, setJob] = useState<Loaded<unknown>>({ state: 'loading' });
  const [tab, setTab] = useState<DetailTab | 'output'>('log');
  useEffect(() => {
    setJob({ state: 'loading' });
    invoke<unknown>('render_job_one', { id: jobId }).then(
      (value) => setJob({ state: 'ready', value }),
      (error) => setJob({ state: 'failed', error }),
    );
  }, [jobId]);
  const name = job.state === 'ready' ? str(rec(job.value)?.scene_name) : null;
  return (
    <section className="screen screen-job">
      <Link to="/jobs" className="btn-link">{`← ${t('job.back')}`}</Link>
      <div className="screen-head">
        <h1 className="screen-title">{name || t('jobs.farmJob', { id: jobId })}</h1>
      </div>
      {job.state === 'failed' && <p className="meta-bad" role="alert">{errorText(job.error)}</p>}
      {job.state === 'ready' && <Summary job={job.value} />}
      <div className="segmented job-tabs" role="tablist">
        {[...DETAIL_TABS, 'output' as const].map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k}
            className={tab === k ? 'segment segment-on' : 'segment'} onClick={() => setTab(k)}>
            {t(`job.tab.${k}`)}
          </button>
        ))}
      </div>
      <div className="card job-panel" role="tabpanel">
        {tab === 'output' ? (
          <OutputTab key={`${jobId}-output`} jobId={jobId} sceneName={name} />
        ) : (
          <TabPanel key={`${jobId}-${tab}`} jobId={jobId} tab={tab} />
        )}
      </div>
    </section>
  );
}
