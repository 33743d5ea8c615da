import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../frame/errorText';
import { ProgressBar } from '../frame/ProgressBar';
import { showError } from '../frame/toasts';
import { formatBytes, formatSpeed, formatTime, fraction } from '../format';
import { hasText, t } from '../i18n';
import { invoke, listen } from '../ipc';
import { baseName } from '../transfer/paths';
import { omittedReasonText } from '../transfer/progress';

export interface TransferView {
  id: number;
  kind: string;
  engineId: string | null;
  backendJobId: number | null;
  label: string | null;
  prefix: string | null;
  dest: string | null;
  bytesTotal: number;
  bytesDone: number;
  filesTotal: number;
  filesDone: number;
  filesFailed: number;
  state: string;
  paused: boolean;
  reasonCode: string | null;
  startedAt: number;
  updatedAt: number | null;
  finishedAt: number | null;
  live: { bytesPerSec: number | null; currentFile: string; lastProgressAt: number } | null;
  target: string | null;
  guideSeen: boolean;
}

const KIND_TEXT: Record<string, string> = {
  upload: 'Upload',
  plugin: 'From a 3D app',
  output: 'Job output',
  folder: 'Folder download',
  autodl: 'Automatic download',
  keys: 'Chosen files',
};

const isUpload = (k: string) => k === 'upload' || k === 'plugin';

function stateText(v: TransferView): string {
  if (v.finishedAt == null) return v.paused ? t('upload.paused') : t('transfers.running');
  if (v.state === 'complete' || v.state === 'completed' || v.state === 'done') return t('outcome.complete');
  if (v.state === 'failed') return v.reasonCode ? `${t('outcome.failed')} (${v.reasonCode})` : t('outcome.failed');
  if (hasText(`outcome.${v.state}`)) return t(`outcome.${v.state}`);
  return v.state.charAt(0).toUpperCase() + v.state.slice(1);
}

/** The files an upload left out, read when the user asks for them. */
function LeftOut({ id }: { id: number }) {
  const [keys, setKeys] = useState<{ key: string; reason: string | null }[] | null>(null);
  const read = () =>
    invoke<{ key: string; reason: string | null }[]>('transfer_omitted', { id }).then(
      (r) => setKeys(Array.isArray(r) ? r : []),
      showError,
    );
  if (keys === null) {
    return <button type="button" className="btn-link" onClick={() => void read()}>{t('transfers.leftOut')}</button>;
  }
  if (keys.length === 0) return <span className="screen-note">{t('transfers.noneLeftOut')}</span>;
  return (
    <ul className="run-keys">
      {keys.map((k) => <li key={k.key}>{`${baseName(k.key)} — ${omittedReasonText(k.reason)}`}</li>)}
    </ul>
  );
}

function Row({ v, onChanged }: { v: TransferView; onChanged: () => void }) {
  const active = v.finishedAt == null;
  const family = isUpload(v.kind) ? 'upload' : 'download';
  const act = (cmd: string, args: Record<string, unknown>) => invoke(cmd, args).then(onChanged, showError);
  return (
    <li className="transfer">
      <div className="transfer-main">
        <div className="transfer-head">
          <span className={`kind-badge kind-${isUpload(v.kind) ? 'up' : 'down'}`}>{KIND_TEXT[v.kind] ?? v.kind}</span>
          <span className="transfer-label">{v.label ?? v.prefix ?? v.dest ?? `#${v.id}`}</span>
          <span className={`state state-${active ? (v.paused ? 'paused' : 'running') : v.state}`}>{stateText(v)}</span>
        </div>
        <ProgressBar value={fraction(v.bytesDone, v.bytesTotal)} />
        <div className="transfer-meta">
          <span>{t('upload.bytes', { done: formatBytes(v.bytesDone), total: formatBytes(v.bytesTotal) })}</span>
          <span>{t('upload.files', { done: v.filesDone, total: v.filesTotal })}</span>
          {v.filesFailed > 0 && <span className="meta-bad">{`${v.filesFailed} failed`}</span>}
          {!active && v.reasonCode && <span className="meta-bad">{errorText({ code: v.reasonCode, message: v.reasonCode })}</span>}
          {active && v.live && <span>{formatSpeed(v.live.bytesPerSec)}</span>}
          {active && v.live?.currentFile && <span className="meta-file">{v.live.currentFile}</span>}
          <span className="meta-time">{formatTime(v.finishedAt ?? v.updatedAt ?? v.startedAt)}</span>
        </div>
        {!active && v.kind === 'upload' && (v.filesFailed > 0 || v.state === 'partial') && <LeftOut id={v.id} />}
      </div>
      {active && v.engineId && (
        <div className="transfer-actions">
          <button type="button" className="btn" onClick={() => act(`${family}_${v.paused ? 'resume' : 'pause'}`, { id: v.engineId })}>
            {v.paused ? t('upload.resume') : t('upload.pause')}
          </button>
          <button type="button" className="btn" onClick={() => act(`${family}_cancel`, { jobId: v.engineId })}>
            {t('upload.cancel')}
          </button>
        </div>
      )}
    </li>
  );
}

/** Holds every upload and download at once, as the tray's pause does. */
function PauseAll() {
  const [paused, setPaused] = useState<boolean | null>(null);
  useEffect(() => {
    invoke<unknown>('upload_paused').then((v) => setPaused(v === true), () => setPaused(null));
  }, []);
  useEffect(() => listen<unknown>('lifecycle-paused', (p) => setPaused(p === true)), []);
  if (paused === null) return null;
  const toggle = () => invoke(paused ? 'upload_resume_paused' : 'upload_pause_all').then(() => setPaused(!paused), showError);
  return (
    <button type="button" className="btn" aria-pressed={paused} onClick={() => void toggle()}>
      {paused ? t('transfers.resumeAll') : t('transfers.pauseAll')}
    </button>
  );
}

export function TransfersScreen() {
  const [rows, setRows] = useState<TransferView[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [filter, setFilter] = useState<'all' | 'active' | 'done'>('all');

  const load = useCallback(() => {
    const f = filter === 'all' ? {} : { active: filter === 'active' };
    invoke<TransferView[]>('transfers_list', { filter: f }).then(
      (r) => {
        setFailed(false);
        setRows(Array.isArray(r) ? r : []);
      },
      (e) => {
        setFailed(true);
        setRows([]);
        showError(e);
      },
    );
  }, [filter]);

  useEffect(() => load(), [load]);
  // The recorder tells which rows changed; one fresh read covers them all.
  useEffect(() => listen('transfers-changed', () => load()), [load]);

  return (
    <section className="screen">
      <header className="screen-head">
        <h1 className="screen-title">{t('transfers.title')}</h1>
        <div className="head-actions">
        <PauseAll />
        <div className="segmented" role="radiogroup" aria-label={t('transfers.show')}>
          {(['all', 'active', 'done'] as const).map((f) => (
            <button key={f} type="button" role="radio" aria-checked={filter === f}
              className={filter === f ? 'segment segment-on' : 'segment'} onClick={() => setFilter(f)}>
              {t(`transfers.${f}`)}
            </button>
          ))}
        </div>
        </div>
      </header>
      {failed && (
        <div className="empty empty-failed" role="status">
          <div className="empty-mark" aria-hidden="true" />
          <h2 className="empty-title">{t('transfers.failed')}</h2>
          <p className="screen-note">{t('spaces.failedNote')}</p>
          <button type="button" className="btn" onClick={() => load()}>{t('spaces.retry')}</button>
        </div>
      )}
      {!failed && rows && rows.length === 0 && (
        <div className="empty">
          <div className="empty-mark" aria-hidden="true" />
          <h2 className="empty-title">{t('transfers.empty')}</h2>
          <p className="screen-note">{t('transfers.emptyNote')}</p>
        </div>
      )}
      {rows && rows.length > 0 && (
        <ul className="transfer-list">
          {rows.map((v) => (
            <Row key={v.id} v={v} onChanged={load} />
          ))}
        </ul>
      )}
    </section>
  );
}
