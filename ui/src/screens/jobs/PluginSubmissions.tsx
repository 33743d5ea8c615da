import { useEffect, useRef, useState } from 'react';
import { formatBytes, formatSpeed } from '../../format';
import { errorText } from '../../frame/errorText';
import { Link } from '../../frame/Nav';
import { hasText, t } from '../../i18n';
import { isRecord, objectMembers } from '../../json';
import { jobPath } from '../../router';
import {
  answerPanel,
  closePanel,
  loadPanel,
  openPanel,
  panelOpenings,
  panelQueue,
  programLabel,
  submissions,
  waitPanelResult,
  type PanelData,
  type Submission,
} from '../../state/pluginSubmissions';
import { useStore } from '../../state/store';

/** The state's label; an unknown state is shown as sent. */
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

/** A failure's text: its message key translated, the English message otherwise. */
export function failureText(s: Submission): string {
  if (s.errorCode) return errorText({ code: s.errorCode, message: s.error ?? '', params: s.errorParams });
  return s.error ?? '';
}

function Row({ s }: { s: Submission }) {
  const width = Math.max(0, Math.min(100, s.percent));
  return (
    <li className="plugin-submission" data-submission={s.submissionId} data-state={s.state}>
      <span className="plugin-scene">{s.sceneName}</span>
      <span className="plugin-program">{programLabel(s.dcc)}</span>
      <span className="plugin-state" title={s.history.map(stateLabel).join(' → ')}>
        {stateLabel(s.state)}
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
        <Link to={jobPath(s.jobId)} className="plugin-job">{t('plugin.job', { id: s.jobId })}</Link>
      )}
      {s.state === 'failed' && <span className="plugin-error">{failureText(s)}</span>}
      {s.state === 'packaged' && <span className="plugin-note">{t('plugin.packagedNote')}</span>}
      {s.state === 'retrying' && <span className="plugin-note">{t('plugin.retryingNote')}</span>}
      <button type="button" className="btn btn-small" onClick={() => openPanel(s.submissionId)}>
        {t('plugin.review')}
      </button>
    </li>
  );
}

/**
 * A priority choice as the capabilities describe its tier: a text as it is, or
 * the tier's nodes (or their label) and rate; the tier's name otherwise.
 */
export function tierText(name: string, tier: unknown): string {
  if (typeof tier === 'string') return tier;
  if (typeof tier !== 'object' || tier === null) return name;
  const { nodes, nodes_label: label, rate } = tier as Record<string, unknown>;
  const parts = [name];
  if (typeof label === 'string' || typeof nodes === 'number') parts.push(String(typeof label === 'string' ? label : nodes));
  if (typeof rate === 'number') parts.push(String(rate));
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

/** The confirmation prompt for one submission: what the plug-in found, then the answer. */
export function SubmitPanel({ submissionId, onClose }: { submissionId: string; onClose: () => void }) {
  const [data, setData] = useState<PanelData | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [priority, setPriority] = useState<number | null>(null);
  const [result, setResult] = useState<unknown>(undefined);
  const closed = useRef<AbortController | null>(null);
  useEffect(() => {
    const ctrl = new AbortController();
    closed.current = ctrl;
    loadPanel(submissionId).then(setData, setFailure);
    return () => ctrl.abort();
  }, [submissionId]);
  const choices = objectMembers(data?.capabilities?.['render_priority_enum']).filter(
    (c): c is [string, number] => typeof c[1] === 'number',
  );
  const display = Object.fromEntries(objectMembers(data?.capabilities?.['render_priority_display']));
  const findings = (Array.isArray(data?.findings) ? (data!.findings as unknown[]) : []).filter(isRecord);
  const send = (action: 'confirm' | 'cancel') => {
    const payload = action === 'confirm' ? { render_priority: priority ?? choices[0]?.[1] ?? null } : null;
    answerPanel(submissionId, action, payload)
      .then(() => waitPanelResult(submissionId, undefined, undefined, closed.current?.signal))
      .then((got) => got !== undefined && setResult(got), setFailure);
  };
  return (
    // A prompt above the screen, not a modal: the page stays usable while it waits.
    <div className="plugin-panel" role="dialog" aria-modal="false" aria-label={t('plugin.panelTitle')} data-panel-for={submissionId}>
      <h2>{t('plugin.panelTitle')}</h2>
      {failure !== null && <p className="screen-note">{errorText(failure)}</p>}
      {data && (
        <>
          <SceneInfoView info={data.scene_info} />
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
        </>
      )}
      {result === undefined ? (
        <div className="plugin-panel-actions">
          <button type="button" className="btn" onClick={() => send('confirm')}>
            {t('plugin.confirm')}
          </button>
          <button type="button" className="btn" onClick={() => send('cancel')}>
            {t('plugin.cancel')}
          </button>
        </div>
      ) : (
        <p className="plugin-result">{t('plugin.result', { result: JSON.stringify(result) })}</p>
      )}
      <button type="button" className="btn btn-small" onClick={onClose}>
        {t('plugin.close')}
      </button>
    </div>
  );
}

/** The panel of the first queued submission, above whatever screen is shown. */
export function SubmitPanelHost() {
  const shown = useStore(panelQueue)[0];
  const openings = useStore(panelOpenings);
  if (shown === undefined) return null;
  return (
    <div className="plugin-prompt">
      <SubmitPanel key={`${openings}:${shown}`} submissionId={shown} onClose={() => closePanel(shown)} />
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
