import { useEffect, useState, type ReactNode } from 'react';
import { formatBytes, formatSpeed, formatTime } from '../../format';
import { errorText } from '../../frame/errorText';
import { Link } from '../../frame/Nav';
import type { Code } from '../../generated/catalogue';
import { formatNumber, hasText, t } from '../../i18n';
import { invoke } from '../../ipc';
import { isRecord, objectMembers } from '../../json';
import { jobPath } from '../../router';
import {
  answerSubmission,
  judgeWaiting,
  closePanel,
  openPanel,
  panelAnswers,
  panelOpenings,
  panelQueue,
  programLabel,
  readResult,
  submissions,
  waitingSubmissions,
  type PanelAnswer,
  type PanelData,
  type ResultOutcome,
  type Submission,
} from '../../state/pluginSubmissions';
import { useJobView } from '../../state/renderJobs';
import { useStore } from '../../state/store';

/** The members of a scene description a user checks before sending, as text; absent ones left out. */
export function sceneInfoLines(info: unknown): [string, string][] {
  if (!isRecord(info)) return [];
  const text = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : null);
  const out: [string, string][] = [];
  const software = text(info['software']);
  if (software) out.push([t('plugin.sceneSoftware'), software]);
  const renderer = text(info['renderer']);
  if (renderer) out.push([t('plugin.sceneRenderer'), renderer]);
  const start = text(info['startFrame']);
  const end = text(info['endFrame']);
  if (start !== null && end !== null) {
    const step = text(info['incrementStep']);
    out.push([t('plugin.sceneFrames'), step && step !== '1' ? `${start}–${end} / ${step}` : `${start}–${end}`]);
  }
  const cameras = (Array.isArray(info['render_cameras']) ? (info['render_cameras'] as unknown[]) : [])
    .map((c) => (typeof c === 'string' ? c : isRecord(c) ? text(c['name']) ?? text(c['camera']) : null))
    .filter((c): c is string => !!c);
  if (cameras.length) out.push([t('plugin.sceneCameras'), cameras.join(', ')]);
  return out;
}

function SceneInfoView({ info }: { info: unknown }) {
  const lines = sceneInfoLines(info);
  return (
    <div className="plugin-scene-info">
      {lines.length > 0 && (
        <dl>
          {lines.map(([label, value]) => (
            <div key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
      {info != null && (
        <details>
          <summary>{t('plugin.sceneInfo')}</summary>
          <pre>{JSON.stringify(info, null, 2)}</pre>
        </details>
      )}
    </div>
  );
}

export function stateLabel(state: string): string {
  const key = `plugin.state.${state}`;
  return hasText(key) ? t(key) : state;
}

/** The last part of a path, as a user names the file. */
function fileName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

/** The missing files a failure names: their count and the paths it lists. */
export function missingFiles(s: Pick<Submission, 'errorCode' | 'errorParams'>): { count: number; files: string[] } | null {
  if (s.errorCode !== 'render.not-packaged' || !isRecord(s.errorParams)) return null;
  const files = Array.isArray(s.errorParams['files']) ? (s.errorParams['files'] as unknown[]).filter((f): f is string => typeof f === 'string') : [];
  const count = typeof s.errorParams['count'] === 'number' ? (s.errorParams['count'] as number) : files.length;
  return files.length > 0 ? { count: Math.max(count, files.length), files } : null;
}

/**
 * A failure's text: missing files by their names, a message key translated,
 * the English message otherwise. `full` names the files by their paths.
 */
export function failureText(s: Pick<Submission, 'errorCode' | 'errorParams' | 'error'>, full = false): string {
  const missing = missingFiles(s);
  if (missing) {
    const names = missing.files.map(full ? (f: string) => f : fileName).join(', ');
    const more = missing.count - missing.files.length;
    return t(more > 0 ? 'plugin.missingFilesMore' : 'plugin.missingFiles', { count: missing.count, files: names, more });
  }
  if (s.errorCode) return errorText({ code: s.errorCode, message: s.error ?? '', params: s.errorParams });
  return s.error ?? '';
}

/**
 * Why a "retrying" submission waits, by what it was kept for: the farm (no connection, busy, slow to
 * answer), another computer's upload that holds the space (till when its lease lapses at the latest),
 * a sign-in of its account, or the farm's confirmation of a kept job.
 */
export function retryingText(s: Pick<Submission, 'errorCode' | 'errorParams'>): string {
  switch (s.errorCode) {
    case 'net.unreachable':
      return t('plugin.waitingFarm');
    case 'api.busy':
      return t('plugin.waitingBusy');
    case 'net.slow':
      return t('plugin.waitingSlow');
    case 'render.upload-locked': {
      const at = isRecord(s.errorParams) ? s.errorParams['lapsesAt'] : undefined;
      return typeof at === 'number' && Number.isFinite(at)
        ? t('plugin.waitingLease', { time: formatTime(at) })
        : t('plugin.waitingLeaseSoon');
    }
    case 'transfers.signed-out':
      return t('plugin.waitingSignIn');
    default:
      return t('plugin.retryingNote');
  }
}

/** A package-only scene: what was checked, and why nothing went to the farm. */
export function packagedText(s: Pick<Submission, 'dcc' | 'sceneName' | 'totalFiles' | 'totalBytes'>): string {
  const ext = s.sceneName.includes('.') ? s.sceneName.slice(s.sceneName.lastIndexOf('.') + 1) : '';
  const program = programLabel(programLabel(s.dcc) !== s.dcc ? s.dcc : ext);
  return t('plugin.packagedNote', { count: s.totalFiles, size: formatBytes(s.totalBytes), program });
}

/** The code a submission that the user cancelled before it became a job ends with. */
export const SUBMISSION_CANCELLED: Code = 'render.cancelled';

/** Cancelled by the user; a core of an earlier build told it as failed with the cancel's code. */
export function cancelledSubmission(s: Pick<Submission, 'state' | 'errorCode'>): boolean {
  return s.state === 'cancelled' || (s.state === 'failed' && s.errorCode === SUBMISSION_CANCELLED);
}

/** Its upload runs, or its job is being asked for: a cancel can still stop it, or says it is too late. */
export function cancellable(s: Pick<Submission, 'state'>): boolean {
  return s.state === 'received' || s.state === 'uploading' || s.state === 'creating';
}

/** What a row says: its state's word and the line under it, the user's answer and the plug-in's result first. */
export function rowWords(
  s: Submission,
  answer: PanelAnswer | undefined,
  waits: boolean,
): { label: string; outcome: ResultOutcome | null } {
  if (answer) {
    if (answer.result === undefined)
      return { label: t(answer.action === 'confirm' ? 'plugin.outcome.waitingPlugin' : 'plugin.outcome.cancelled'), outcome: null };
    const outcome = readResult(answer.result);
    switch (outcome.kind) {
      case 'submitted':
        return { label: t('plugin.outcome.submitted', { id: outcome.jobId }), outcome };
      case 'cancelled':
        return { label: t('plugin.outcome.cancelled'), outcome };
      case 'failed':
        return { label: t('plugin.outcome.failed'), outcome };
      default:
        return { label: t('plugin.outcome.answered'), outcome };
    }
  }
  if (waits) return { label: t('plugin.state.waiting'), outcome: null };
  if (cancelledSubmission(s)) return { label: t('plugin.outcome.cancelled'), outcome: null };
  return { label: stateLabel(s.state), outcome: null };
}

function Row({ s }: { s: Submission }) {
  const jobView = useJobView();
  const width = Math.max(0, Math.min(100, s.percent));
  const answer = useStore(panelAnswers).get(s.submissionId);
  const waits = useStore(waitingSubmissions).has(s.submissionId);
  const { label, outcome } = rowWords(s, answer, waits);
  const resultJob = outcome?.kind === 'submitted' ? outcome.jobId : null;
  return (
    <li className="plugin-submission" data-submission={s.submissionId} data-state={s.state}
      data-answer={answer ? (answer.result === undefined ? answer.action : outcome?.kind) : undefined}>
      <span className="plugin-scene">{s.sceneName}</span>
      <span className="plugin-program">{programLabel(s.dcc)}</span>
      <span className="plugin-state" title={s.history.map(stateLabel).join(' → ')}>
        {label}
      </span>
      {s.resumed && <span className="badge plugin-resumed">{t('plugin.resumed')}</span>}
      {s.state === 'uploading' && (
        <span className="plugin-progress">
          <span className="live-job-bar" aria-hidden="true">
            <span className="live-job-fill" style={{ width: `${width}%` }} />
          </span>
          {t('plugin.files', { done: s.filesCompleted, total: s.totalFiles })} · {formatBytes(s.bytesCompleted)} /{' '}
          {formatBytes(s.totalBytes)} · {formatSpeed(s.bytesPerSec)}
        </span>
      )}
      {s.state === 'submitted' && s.jobId !== null && (
        <Link to={jobPath(s.jobId)} className="plugin-job">{jobView(s.jobId).name}</Link>
      )}
      {resultJob !== null && s.jobId !== resultJob && (
        <Link to={jobPath(resultJob)} className="plugin-job">{jobView(resultJob).name}</Link>
      )}
      {outcome?.kind === 'failed' && outcome.message && <span className="plugin-error">{outcome.message}</span>}
      {(s.state === 'failed' || s.state === 'cancelled') && !answer && <span className="plugin-error">{failureText(s)}</span>}
      {s.state === 'packaged' && !answer && !waits && <span className="plugin-note">{packagedText(s)}</span>}
      {s.state === 'retrying' && <span className="plugin-note">{retryingText(s)}</span>}
      <button type="button" className="btn btn-small" onClick={() => openPanel(s.submissionId)}>
        {waits ? t('plugin.answer') : t('plugin.review')}
      </button>
    </li>
  );
}

/** The priority tiers in the order of their numbers, low to high. */
export function priorityChoices(caps: Record<string, unknown> | null | undefined): [string, number][] {
  return objectMembers(caps?.['render_priority_enum'])
    .filter((c): c is [string, number] => typeof c[1] === 'number' && Number.isFinite(c[1]))
    .sort((a, b) => a[1] - b[1]);
}

// The plug-in's price texts and the tier they stand for.
const PRICE_TEXTS: Record<string, number> = {
  '$0.008/GHz-hrs - 80 nodes': 20,
  '$0.008/GHz-hrs - 100 nodes': 20,
  '$0.012/GHz-hrs - 180 nodes': 30,
  '$0.012/GHz-hrs - 200 nodes': 30,
};

/** The tier chosen at first: the plug-in's own choice in its scene information, else normal, else the first. */
export function defaultPriority(sceneInfo: unknown, choices: [string, number][]): number | null {
  const values = choices.map(([, v]) => v);
  const own = isRecord(sceneInfo) ? sceneInfo['render_priority'] : undefined;
  const wanted = typeof own === 'number' ? own : typeof own === 'string' ? PRICE_TEXTS[own] : undefined;
  if (wanted !== undefined && values.includes(wanted)) return wanted;
  const normal = choices.find(([name]) => name === 'normal');
  return normal ? normal[1] : (values[0] ?? null);
}

/**
 * A priority choice as the capabilities describe its tier: a text as it is;
 * else the tier's name, its nodes and its rate, each said for what it is.
 */
export function tierText(name: string, tier: unknown): string {
  const key = `plugin.tier.${name}`;
  const label = hasText(key) ? t(key) : name;
  if (typeof tier === 'string') return tier;
  if (typeof tier !== 'object' || tier === null) return label;
  const { nodes, nodes_label: nodesLabel, rate } = tier as Record<string, unknown>;
  const parts = [label];
  if (typeof nodesLabel === 'string' || typeof nodes === 'number')
    parts.push(t('plugin.tierNodes', { nodes: typeof nodesLabel === 'string' ? nodesLabel : formatNumber(nodes as number) }));
  if (typeof rate === 'number') parts.push(t('plugin.tierRate', { rate: formatNumber(rate, { maximumFractionDigits: 4 }) }));
  return parts.join(' · ');
}

/**
 * The GPU facts of the capabilities: the billing note, the model for every
 * program, then each program's own model. Empty texts and absent members
 * say nothing.
 */
export function gpuFacts(caps: Record<string, unknown> | null | undefined): { note: string | null; models: string[] } {
  const note = caps?.['gpu_billing_note'];
  const models: string[] = [];
  const any = caps?.['gpu_model'];
  if (typeof any === 'string' && any !== '') models.push(t('plugin.gpuModel', { model: any }));
  for (const [dcc, model] of objectMembers(caps?.['gpu_model_by_dcc']))
    if (typeof model === 'string' && model !== '') models.push(t('plugin.gpuModelFor', { program: programLabel(dcc), model }));
  return { note: typeof note === 'string' && note !== '' ? note : null, models };
}

function GpuFacts({ caps }: { caps: Record<string, unknown> | null | undefined }) {
  const { note, models } = gpuFacts(caps);
  if (note === null && models.length === 0) return null;
  return (
    <div className="plugin-gpu">
      {note !== null && <p className="screen-note plugin-gpu-note">{note}</p>}
      {models.length > 0 && (
        <ul className="plugin-gpu-models">
          {models.map((m) => (
            <li key={m}>{m}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The findings a plug-in left, each with its severity. */
function Findings({ data }: { data: PanelData }) {
  const findings = (Array.isArray(data.findings) ? (data.findings as unknown[]) : []).filter(isRecord);
  return (
    <ul className="plugin-findings">
      {findings.map((f, i) => (
        <li key={i} data-severity={String(f['severity'] ?? '')}>
          {String(f['severity'] ?? '')}: {String(f['detail'] ?? '')}
          {(f['override'] as { overridden?: boolean } | undefined)?.overridden === true && (
            <span className="badge">{t('plugin.overridden')}</span>
          )}
        </li>
      ))}
    </ul>
  );
}

/** The confirmation prompt for a submission that waits: what the plug-in found, then the answer. */
export function SubmitPanel({ submissionId, data, onClose }: { submissionId: string; data: PanelData; onClose: () => void }) {
  const [failure, setFailure] = useState<unknown>(null);
  const choices = priorityChoices(data.capabilities);
  const [priority, setPriority] = useState<number | null>(() => defaultPriority(data.scene_info, choices));
  const [busy, setBusy] = useState(false);
  const display = Object.fromEntries(objectMembers(data.capabilities?.['render_priority_display']));
  const send = (action: 'confirm' | 'cancel') => {
    // A required argument: the command refuses null, so a cancel carries an empty object.
    const payload = action === 'confirm' ? { render_priority: priority } : {};
    setBusy(true);
    answerSubmission(submissionId, action, payload).then(
      () => setBusy(false),
      (e: unknown) => {
        setBusy(false);
        setFailure(e);
      },
    );
  };
  return (
    // A prompt above the screen, not a modal: the page stays usable while it waits.
    <div className="plugin-panel" role="dialog" aria-modal="false" aria-label={t('plugin.panelTitle')} data-panel-for={submissionId}
      data-panel-mode="confirm">
      <h2>{t('plugin.panelTitle')}</h2>
      {failure !== null && <p className="screen-note" role="alert">{errorText(failure)}</p>}
      <SceneInfoView info={data.scene_info} />
      <Findings data={data} />
      <label>
        {t('plugin.priority')}
        <select value={priority ?? ''} onChange={(e) => setPriority(Number(e.target.value))}>
          {choices.map(([name, value]) => (
            <option key={name} value={value}>
              {tierText(name, display[name])}
            </option>
          ))}
        </select>
      </label>
      <GpuFacts caps={data.capabilities} />
      <div className="plugin-panel-actions">
        <button type="button" className="btn" disabled={busy} onClick={() => send('confirm')}>
          {t('plugin.confirm')}
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => send('cancel')}>
          {t('plugin.cancel')}
        </button>
      </div>
      <button type="button" className="btn btn-small" onClick={onClose}>
        {t('plugin.close')}
      </button>
    </div>
  );
}

/** What is known of a submission that does not wait: its files, its job, its reason, its steps. */
export function SubmissionDetails({ s, data, onClose }: { s: Submission | undefined; data: PanelData | null; onClose: () => void }) {
  const answer = useStore(panelAnswers).get(s?.submissionId ?? '');
  const [failure, setFailure] = useState<unknown>(null);
  // Stopped as its Transfers row stops it: the same command, the same rules.
  const cancel = (id: string) => {
    setFailure(null);
    invoke('upload_cancel', { jobId: id }).catch((e: unknown) => setFailure(e));
  };
  const jobView = useJobView();
  const facts: [string, ReactNode][] = [];
  if (s) {
    facts.push([t('plugin.detail.scene'), s.sceneName]);
    facts.push([t('plugin.detail.program'), programLabel(s.dcc)]);
    facts.push([t('plugin.detail.state'), rowWords(s, answer, false).label]);
    if (s.totalFiles > 0 || s.totalBytes > 0)
      facts.push([t('plugin.detail.files'), `${t('plugin.files', { done: s.filesCompleted, total: s.totalFiles })} · ${formatBytes(s.totalBytes)}`]);
    if (s.jobId !== null) facts.push([t('plugin.detail.job'), <Link to={jobPath(s.jobId)} className="plugin-job">{jobView(s.jobId).name}</Link>]);
    if (s.state === 'failed' || s.state === 'cancelled') {
      const missing = missingFiles(s);
      facts.push([
        t('plugin.detail.reason'),
        missing ? (
          <>
            {t('plugin.missingHead', { count: missing.count })}
            <ul className="plugin-missing">
              {missing.files.map((f) => <li key={f}>{f}</li>)}
            </ul>
          </>
        ) : (
          failureText(s, true)
        ),
      ]);
    }
    if (s.state === 'packaged') facts.push([t('plugin.detail.note'), packagedText(s)]);
    if (s.state === 'retrying') facts.push([t('plugin.detail.note'), retryingText(s)]);
    if (s.history.length > 0) facts.push([t('plugin.detail.steps'), s.history.map(stateLabel).join(' → ')]);
  }
  return (
    <div className="plugin-panel" role="dialog" aria-modal="false" aria-label={t('plugin.detailsTitle')}
      data-panel-for={s?.submissionId ?? ''} data-panel-mode="details">
      <h2>{t('plugin.detailsTitle')}</h2>
      {failure !== null && <p className="screen-note" role="alert">{errorText(failure)}</p>}
      <dl className="kv plugin-details">
        {facts.map(([k, v]) => (
          <div key={k} className="kv-row">
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {answer?.result !== undefined && (
        <details className="plugin-result">
          <summary>{t('plugin.resultData')}</summary>
          <pre>{JSON.stringify(answer.result, null, 2)}</pre>
        </details>
      )}
      {data && (data.scene_info != null || data.findings != null) && (
        <>
          <SceneInfoView info={data.scene_info} />
          <Findings data={data} />
        </>
      )}
      {s && cancellable(s) && (
        <button type="button" className="btn" data-testid="submission-cancel" onClick={() => cancel(s.submissionId)}>
          {t('upload.cancel')}
        </button>
      )}
      <button type="button" className="btn btn-small" onClick={onClose}>
        {t('plugin.close')}
      </button>
    </div>
  );
}

/** The panel of one submission: the confirmation when it waits, its details otherwise. */
function PanelFor({ submissionId, onClose }: { submissionId: string; onClose: () => void }) {
  const list = useStore(submissions);
  const s = list.find((x) => x.submissionId === submissionId);
  const [loaded, setLoaded] = useState<{ data: PanelData | null; waits: boolean } | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  useEffect(() => {
    let live = true;
    judgeWaiting(submissionId).then(
      ({ data, waits }) => live && setLoaded({ data, waits }),
      (e: unknown) => {
        if (!live) return;
        setFailure(e);
        setLoaded({ data: null, waits: false });
      },
    );
    return () => {
      live = false;
    };
  }, [submissionId]);
  if (loaded === null) return null;
  if (loaded.waits && loaded.data) return <SubmitPanel submissionId={submissionId} data={loaded.data} onClose={onClose} />;
  return (
    <>
      {failure !== null && <p className="screen-note">{errorText(failure)}</p>}
      <SubmissionDetails s={s} data={loaded.data} onClose={onClose} />
    </>
  );
}

/** The panel of the first queued submission, above whatever screen is shown. */
export function SubmitPanelHost() {
  const shown = useStore(panelQueue)[0];
  const openings = useStore(panelOpenings);
  if (shown === undefined) return null;
  return (
    <div className="plugin-prompt">
      <PanelFor key={`${openings}:${shown}`} submissionId={shown} onClose={() => closePanel(shown)} />
    </div>
  );
}

/** Shown at the top of the Jobs screen once there is a submission. */
export function PluginSubmissionsSection() {
  const list = useStore(submissions);
  if (list.length === 0) return null;
  return (
    <section className="plugin-submissions">
      <h2 className="section-title">{t('plugin.title')}</h2>
      <ul>
        {list.map((s) => (
          <Row key={s.submissionId} s={s} />
        ))}
      </ul>
    </section>
  );
}
