import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { formatDateText } from '../../format';
import { errorText } from '../../frame/errorText';
import { Link } from '../../frame/Nav';
import { showError } from '../../frame/toasts';
import { formatNumber, t } from '../../i18n';
import { invoke } from '../../ipc';
import { analysisLabel, failureReasonText, isTerminal, jobStatusText, qcCheckLabel, qcResultText, type JobState } from '../../state/jobWords';
import { liveJobs, type LiveJob } from '../../state/liveJobs';
import { softwareText } from '../../state/pluginSubmissions';
import {
  DETAIL_TABS,
  jobName,
  newestStatus,
  postToBoard,
  readBoard,
  readTab,
  type DetailTab,
  type Loaded,
  type TabOutcome,
  useJobView,
} from '../../state/renderJobs';
import { session } from '../../state/session';
import { useFarmReturn } from '../../state/farmReach';
import { useStore } from '../../state/store';
import { OutputTab } from './OutputTab';

const rec = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const str = (v: unknown): string | null => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : null);
// A figure the farm sent, as the page's language writes numbers; a text stays as it is.
const figure = (v: unknown): string | number | null => (typeof v === 'number' && Number.isFinite(v) ? v : str(v));
const figureText = (v: unknown): string | null => {
  const f = figure(v);
  return typeof f === 'number' ? formatNumber(f) : f;
};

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

/** Empty: nothing the farm sent says anything (null, an empty list or object). */
function isEmptyValue(value: unknown): boolean {
  if (value === null || value === undefined || value === '') return true;
  if (Array.isArray(value)) return value.length === 0;
  const obj = rec(value);
  return obj !== null && Object.keys(obj).length === 0;
}

function Summary({ job, live }: { job: unknown; live: LiveJob | undefined }) {
  const j = rec(job) ?? {};
  const now = newestStatus(j, live);
  // A moment carries the class of the page's written moments.
  const facts: [string, string | null, string?][] = [
    [t('job.field.status'), jobStatusText(now.state)],
    [t('job.field.progress'), now.percent != null ? t('jobs.progress', { percent: Math.round(now.percent) }) : null],
    [t('job.field.tasks'), str(j.tasks_total) != null
      ? t('job.taskCounts', { done: figure(j.tasks_done) ?? 0, failed: figure(j.tasks_failed) ?? 0, total: figure(j.tasks_total) })
      : null],
    [t('job.field.frames'), str(j.FrameRangeStart) != null ? `${str(j.FrameRangeStart)}–${str(j.FrameRangeEnd) ?? '?'}` : null],
    [t('job.field.software'), softwareText(str(j.render_software_display), str(j.engine_version_display))],
    [t('job.field.credits'), figureText(j.credits_used) ?? figureText(j.actual_render_credits)],
    [t('job.field.created'), str(j.created_at) != null ? formatDateText(str(j.created_at)) : null, 'job-time'],
  ];
  return (
    <dl className="kv job-summary" data-status={now.state ?? 'unknown'}>
      {facts.filter(([, v]) => v != null).map(([k, v, cls]) => (
        <div key={k} className="kv-row"><dt>{k}</dt><dd className={cls}>{v}</dd></div>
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

/** What the page knows of a job besides the tab's answer: its newest status and the farm's live message. */
interface JobNow {
  state: JobState | null;
  message: string | null;
}

/** No reason from the farm: a job known not to have failed says so; otherwise the farm gave none, and its live message shows. */
function NoReason({ v, now }: { v: Record<string, unknown>; now: JobNow }) {
  const state = now.state;
  const notFailed = v.is_failed === false || (v.is_failed !== true && state !== null && state !== 'failed');
  if (notFailed) return <p className="screen-note">{t('job.noFailure')}</p>;
  return (
    <>
      <p className="screen-note" data-testid="no-reason">{t('job.noReason')}</p>
      {now.message && (
        <dl className="kv">
          <div className="kv-row">
            <dt>{t('job.failure.liveMessage')}</dt>
            <dd className="job-failure-detail">{now.message}</dd>
          </div>
        </dl>
      )}
    </>
  );
}

function FailureView({ value, now }: { value: unknown; now: JobNow }) {
  const v = rec(value);
  if (!v || !('reason' in v)) return <KeyValue value={value} />;
  if (v.reason === null) return <NoReason v={v} now={now} />;
  const { reason, detail, ...rest } = v;
  const code = str(reason);
  return (
    <>
      <p className="job-failure">{code !== null ? failureReasonText(code) : ''}</p>
      {str(detail) != null && (
        <dl className="kv">
          <div className="kv-row">
            <dt>{t('job.failure.detail')}</dt>
            <dd className="job-failure-detail">{str(detail)}</dd>
          </div>
        </dl>
      )}
      <OtherData value={rest} />
    </>
  );
}

/** Members the page has no label for: shown as the farm's data, never under a heading of their key. */
function OtherData({ value }: { value: Record<string, unknown> }) {
  if (Object.keys(value).length === 0) return null;
  return (
    <details className="job-other-data">
      <summary>{t('job.otherData')}</summary>
      <pre>{JSON.stringify(value, null, 2)}</pre>
    </details>
  );
}

/** One analysis value as words: a list joined, none said as none. */
function analysisValue(key: string, value: unknown): ReactNode {
  if (Array.isArray(value)) {
    if (value.length === 0) return <span className="screen-note">{t('job.analysis.noneListed')}</span>;
    return (
      <ul className="kv-list">
        {value.map((v, i) => <li key={i}>{str(v) ?? JSON.stringify(v)}</li>)}
      </ul>
    );
  }
  if (key === 'estimated_credits' && str(value) != null) return t('jobs.cost', { cost: figure(value) });
  return str(value) ?? (value === null ? '—' : JSON.stringify(value));
}

export function AnalysisView({ value }: { value: unknown }) {
  if (isEmptyValue(value)) return <p className="screen-note" data-testid="no-analysis">{t('job.noAnalysis')}</p>;
  const v = rec(value);
  if (!v) return <KeyValue value={value} />;
  const known = Object.entries(v).filter(([k]) => analysisLabel(k) !== null);
  const other = Object.fromEntries(Object.entries(v).filter(([k]) => analysisLabel(k) === null));
  return (
    <>
      {known.length > 0 && (
        <dl className="kv job-analysis">
          {known.map(([k, val]) => (
            <div key={k} className="kv-row" data-key={k}>
              <dt>{analysisLabel(k)}</dt>
              <dd>{analysisValue(k, val)}</dd>
            </div>
          ))}
        </dl>
      )}
      <OtherData value={other} />
    </>
  );
}

export function QcView({ value }: { value: unknown }) {
  if (isEmptyValue(value)) return <p className="screen-note" data-testid="no-qc">{t('job.noQc')}</p>;
  const v = rec(value);
  const checks = Array.isArray(v?.checks) ? v.checks.map(rec).filter((c): c is Record<string, unknown> => c !== null) : null;
  if (!v || typeof v.status !== 'string' || !checks) return <KeyValue value={value} />;
  const status = v.status === 'passed' ? t('jobs.qc.passed') : v.status === 'failed' ? t('jobs.qc.failed') : t('jobs.qc.other', { status: qcResultText(v.status) });
  return (
    <>
      <p className="job-qc-status">
        {status}
        {str(v.score) != null && <span className="screen-note">{` · ${t('job.qc.score', { score: str(v.score) })}`}</span>}
      </p>
      <table className="job-table">
        <tbody>
          {checks.map((c, i) => (
            <tr key={i} className={`qc-check qc-${str(c.result) ?? 'unknown'}`}>
              <td>{qcCheckLabel(str(c.name) ?? '') ?? <code className="farm-data">{str(c.name) ?? ''}</code>}</td>
              <td>{str(c.result) != null ? qcResultText(str(c.result)!) : ''}</td>
              <td>{str(c.detail) ?? ''}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

// The ids of the posts this page sent: the user's own messages.
const ownPosts = new Set<string>();

/** The item is the signed-in user's own message: posted from here, or by their name. */
export function isOwnItem(item: { id: string | null; author: string | null }, username: string | null): boolean {
  if (item.id !== null && ownPosts.has(item.id)) return true;
  const author = item.author?.trim().toLowerCase() ?? '';
  return author !== '' && (author === 'you' || (username !== null && author === username.toLowerCase()));
}

/** The job's board: messages, questions with their answers, say, answer and flag. */
export function BoardView({ jobId, value, onPosted }: { jobId: number; value: unknown; onPosted: () => void }) {
  const board = readBoard(value);
  const username = useStore(session).user?.user.username ?? null;
  const [draft, setDraft] = useState('');
  // Posts are never sent twice: every control waits while one is on its way.
  const [busy, setBusy] = useState(false);
  const kinds = board.flagKinds.length > 0 ? board.flagKinds : [{ value: 'inappropriate', label: t('job.board.flag') }];
  const [kind, setKind] = useState(kinds[0]!.value);
  // The message being flagged: the kind is chosen only then.
  const [flagging, setFlagging] = useState<string | null>(null);
  const post = (p: Parameters<typeof postToBoard>[1], after?: () => void) => {
    setBusy(true);
    postToBoard(jobId, p)
      .then((answer) => {
        const id = rec(rec(answer)?.item)?.id;
        if ('say' in p && typeof id === 'string') ownPosts.add(id);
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
                it.id !== null && !isOwnItem(it, username) && flagging !== it.id && (
                  <button type="button" className="btn-link board-flag" disabled={busy}
                    onClick={() => (kinds.length > 1 ? setFlagging(it.id) : post({ flag: { ref: it.id!, kind } }))}>
                    {t('job.board.flag')}
                  </button>
                )
              )}
            </div>
            {it.at && <div className="transfer-meta job-time">{formatDateText(it.at)}</div>}
            {flagging !== null && flagging === it.id && it.flagged == null && (
              <div className="board-flag-kind">
                <label>
                  {t('job.board.flagKind')}
                  <select value={kind} onChange={(e) => setKind(e.target.value)}>
                    {kinds.map((k) => <option key={k.value} value={k.value}>{k.label}</option>)}
                  </select>
                </label>
                <button type="button" className="btn btn-small" disabled={busy}
                  onClick={() => post({ flag: { ref: it.id!, kind } }, () => setFlagging(null))}>
                  {t('job.board.flagSend')}
                </button>
                <button type="button" className="btn btn-small" disabled={busy} onClick={() => setFlagging(null)}>
                  {t('job.board.flagCancel')}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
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

function TabPanel({ jobId, tab, now }: { jobId: number; tab: DetailTab; now: JobNow }) {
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
      return <FailureView value={outcome.value} now={now} />;
    case 'qc':
      return <QcView value={outcome.value} />;
    case 'analysis':
      return <AnalysisView value={outcome.value} />;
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
  const live = useStore(liveJobs).get(jobId);
  // The live seq the last read was asked at: a terminal event after it reads again.
  const readAt = useRef<number | null>(null);
  const read = useCallback(
    (fresh: boolean) => {
      if (fresh) setJob({ state: 'loading' });
      invoke<unknown>('render_job_one', { id: jobId }).then(
        (value) => setJob({ state: 'ready', value }),
        (error) => {
          // A re-read that fails keeps what was read before.
          if (fresh) setJob({ state: 'failed', error });
        },
      );
    },
    [jobId],
  );
  useEffect(() => {
    readAt.current = liveJobs.get().get(jobId)?.seq ?? null;
    read(true);
  }, [jobId, read]);
  useFarmReturn(() => {
    if (job.state === 'failed') read(true);
  });
  useEffect(() => {
    if (!live || !isTerminal(live.state) || (readAt.current !== null && live.seq <= readAt.current)) return;
    readAt.current = live.seq;
    read(false);
  }, [live, read]);
  const name = job.state === 'ready' ? str(rec(job.value)?.scene_name) : null;
  const listed = useJobView()(jobId);
  const now: JobNow = {
    state: job.state === 'ready' ? newestStatus(rec(job.value) ?? {}, live).state : live?.state ?? null,
    message: live?.message ?? null,
  };
  return (
    <section className="screen screen-job">
      <Link to="/jobs" className="btn-link">{`← ${t('job.back')}`}</Link>
      <div className="screen-head">
        <h1 className="screen-title">{name ? jobName(jobId, name) : listed.name}</h1>
      </div>
      {job.state === 'failed' && <p className="meta-bad" role="alert">{errorText(job.error)}</p>}
      {job.state === 'ready' && <Summary job={job.value} live={live} />}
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
          <TabPanel key={`${jobId}-${tab}`} jobId={jobId} tab={tab} now={now} />
        )}
      </div>
    </section>
  );
}
