import { useEffect, useMemo, useState } from 'react';
import { errorText } from '../../frame/errorText';
import { PathText } from '../../frame/PathText';
import { t } from '../../i18n';
import { invoke, listen } from '../../ipc';
import {
  countsText,
  getJobState,
  jobOutputDir,
  jobOutputPrefix,
  localCounts,
  reveal,
  setJobOptOut,
  setJobTicked,
  summaryLines,
  type AutoDownloadJobState,
  type LocalCounts,
} from '../../state/autoDownload';
import { isTerminal } from '../../state/jobWords';
import { liveJobs, onJobOutputSync } from '../../state/liveJobs';
import { jobName } from '../../state/renderJobs';
import { downloadJobOutput } from '../../state/runs';
import { useStore } from '../../state/store';
import { listingOf, type SpaceEntry, type SpacesListing } from '../../transfer/cloud';

type Loaded<T> = { state: 'loading' } | { state: 'ready'; value: T } | { state: 'failed'; error: unknown };

// A reload asked for while one is in flight runs once more after it, so a
// burst of triggers costs two reads at most and answers never land out of order.
function useLoad<T>(load: () => Promise<T>, deps: unknown[]): [Loaded<T>, () => void] {
  const [v, setV] = useState<Loaded<T>>({ state: 'loading' });
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const run = useMemo(() => {
    let busy = false;
    let again = false;
    const go = () => {
      if (busy) {
        again = true;
        return;
      }
      busy = true;
      load()
        .then((value) => setV({ state: 'ready', value }), (error) => setV({ state: 'failed', error }))
        .finally(() => {
          busy = false;
          if (again) {
            again = false;
            go();
          }
        });
    };
    return go;
  }, deps);
  useEffect(run, [run]);
  return [v, run];
}

function Failed({ error }: { error: unknown }) {
  return <p className="meta-bad" role="alert">{errorText(error)}</p>;
}

function AutoDownloadRow({ jobId }: { jobId: number }) {
  const [state, reload] = useLoad<AutoDownloadJobState>(() => getJobState(jobId), [jobId]);
  const [error, setError] = useState<unknown>(null);
  if (state.state === 'loading') return null;
  if (state.state === 'failed') return <Failed error={state.error} />;
  const s = state.value;
  const allMode = s.mode === 'all_from_this_machine';
  const change = (on: boolean) => {
    setError(null);
    // Every job sent from here downloads by default, so its switch opts out; any other job is ticked in.
    const p = allMode && s.fromThisMachine && !s.optedIn ? setJobOptOut(jobId, !on) : setJobTicked(jobId, on);
    p.then(reload, setError);
  };
  return (
    <div className="setting-row">
      <label className="setting-label" htmlFor={`autodl-${jobId}`}>{t('output.auto')}</label>
      <input id={`autodl-${jobId}`} type="checkbox" role="switch" className="switch" checked={s.willDownload}
        onChange={(e) => change(e.target.checked)} />
      {allMode && s.fromThisMachine && <span className="screen-note">{t('output.fromThisMachine')}</span>}
      {error != null && <Failed error={error} />}
    </div>
  );
}

function ChooseFiles({ jobId, sceneName, onDone }: { jobId: number; sceneName: string | null; onDone: () => void }) {
  const [entries, setEntries] = useState<SpaceEntry[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [error, setError] = useState<unknown>(null);
  const [lines, setLines] = useState<string[] | null>(null);
  const [paths, setPaths] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const open = async () => {
    setError(null);
    try {
      const prefix = await jobOutputPrefix(jobId);
      setEntries(listingOf(await invoke<SpacesListing>('spaces_list', { prefix, cursor: null })).entries);
    } catch (e) {
      setError(e);
    }
  };
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      const s = await downloadJobOutput(jobId, sceneName, [...chosen], sceneName ?? jobName(jobId));
      setLines(summaryLines(s));
      setPaths(s.paths);
      onDone();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const toggle = (key: string) =>
    setChosen((old) => {
      const next = new Set(old);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  return (
    <div className="output-choose">
      {entries === null ? (
        <button type="button" className="btn" onClick={() => void open()}>{t('output.choose')}</button>
      ) : entries.length === 0 ? (
        <p className="screen-note">{t('output.noneListed')}</p>
      ) : (
        <>
          <ul className="output-list">
            {entries.map((e) => (
              <li key={e.key}>
                <label>
                  <input type="checkbox" checked={chosen.has(e.key)} onChange={() => toggle(e.key)} />
                  {e.is_folder ? `${e.name}/` : e.name}
                </label>
              </li>
            ))}
          </ul>
          <button type="button" className="btn btn-primary" disabled={busy || chosen.size === 0}
            onClick={() => void send()}>{t('output.download', { n: chosen.size })}</button>
        </>
      )}
      {lines && (
        <ul className="output-summary" data-testid="output-summary">
          {lines.map((l) => <li key={l}>{l}</li>)}
        </ul>
      )}
      {paths.length > 0 && (
        <ul className="output-paths">
          {paths.map((p) => (
            <li key={p}>
              <code>{p}</code>
              <button type="button" className="btn" onClick={() => reveal(p).catch(setError)}>{t('output.reveal')}</button>
            </li>
          ))}
        </ul>
      )}
      {error != null && <Failed error={error} />}
    </div>
  );
}

/** A job's tab "Output": its local folder, what is there, and its downloads. */
export function OutputTab({ jobId, sceneName }: { jobId: number; sceneName: string | null }) {
  const [dir] = useLoad(() => jobOutputDir(jobId, sceneName), [jobId, sceneName]);
  const [counts, reloadCounts] = useLoad<LocalCounts>(() => localCounts(jobId, sceneName), [jobId, sceneName]);
  const [revealError, setRevealError] = useState<unknown>(null);
  const live = useStore(liveJobs).get(jobId);
  const ended = live ? isTerminal(live.state) : false;
  useEffect(() => onJobOutputSync((id) => id === jobId && reloadCounts()), [jobId, reloadCounts]);
  // Automatic downloads land after the terminal event; their history rows say when.
  useEffect(() => listen('transfers-changed', () => reloadCounts()), [reloadCounts]);
  useEffect(() => {
    if (ended) reloadCounts();
  }, [ended, live?.seq, reloadCounts]);
  const shown = dir.state === 'ready' ? dir.value.dir : null;
  return (
    <div className="output-tab">
      <div className="setting-row">
        <span className="setting-label">{t('output.folder')}</span>
        {dir.state === 'failed' ? <Failed error={dir.error} /> : <code className="output-dir">{shown != null ? <PathText path={shown} /> : '…'}</code>}
      </div>
      <div className="setting-row">
        <span className="setting-label">{t('output.here')}</span>
        {counts.state === 'failed' ? (
          <Failed error={counts.error} />
        ) : (
          <span data-testid="output-counts">{counts.state === 'ready' ? countsText(counts.value) : '…'}</span>
        )}
        {counts.state === 'ready' && counts.value.dir && (
          <button type="button" className="btn" onClick={() => {
            setRevealError(null);
            reveal(counts.value.dir as string).catch(setRevealError);
          }}>{t('output.reveal')}</button>
        )}
      </div>
      {revealError != null && <Failed error={revealError} />}
      <AutoDownloadRow jobId={jobId} />
      <ChooseFiles jobId={jobId} sceneName={sceneName} onDone={reloadCounts} />
    </div>
  );
}
