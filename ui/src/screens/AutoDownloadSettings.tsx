import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../frame/errorText';
import { Link } from '../frame/Nav';
import { PathText } from '../frame/PathText';
import { t } from '../i18n';
import { formatBytes } from '../format';
import {
  getConfig,
  logDir,
  openLogDir,
  reveal,
  scanOutputDirs,
  setConfig,
  setMode,
  type AutoDownloadConfig,
  type AutoDownloadMode,
  type OutputDirsScan,
} from '../state/autoDownload';
import { chooseLocal } from '../state/pick';
import { useJobView } from '../state/renderJobs';

const MODES: AutoDownloadMode[] = ['ticked', 'all_from_this_machine'];

/** Settings, section "Automatic downloads"; the mode only with the new interface on. */
export function AutoDownloadSettings({ uiV2 }: { uiV2: boolean }) {
  const [cfg, setCfg] = useState<AutoDownloadConfig | null>(null);
  const [scan, setScan] = useState<OutputDirsScan | null>(null);
  const [error, setError] = useState<unknown>(null);
  const jobView = useJobView();
  const reload = useCallback(() => {
    getConfig().then(setCfg, setError);
    scanOutputDirs().then(setScan, setError);
  }, []);
  useEffect(() => {
    reload();
  }, [reload]);
  const act = (p: Promise<unknown>) => {
    setError(null);
    p.then(reload, setError);
  };
  const choose = async () => {
    const got = await chooseLocal({ directory: true, multiple: false, title: t('autodl.folder') });
    if ('paths' in got && got.paths[0] && cfg) act(setConfig(cfg.enabled, got.paths[0]));
  };
  return (
    <div className="card" data-testid="autodl-settings">
      <h2 className="card-title">{t('autodl.title')}</h2>
      {cfg && (
        <>
          <label className="setting-row" htmlFor="autodl-enabled">
            <span className="setting-label">{t('autodl.enabled')}</span>
            <input id="autodl-enabled" type="checkbox" role="switch" className="switch" checked={cfg.enabled}
              onChange={(e) => act(setConfig(e.target.checked, cfg.destFolder))} />
          </label>
          <div className="setting-row">
            <span className="setting-label">{t('autodl.folder')}</span>
            <code className="output-dir">{cfg.destFolder != null ? <PathText path={cfg.destFolder} /> : '—'}</code>
            <button type="button" className="btn" onClick={() => void choose()}>{t('autodl.choose')}</button>
            <button type="button" className="btn" onClick={() => act(setConfig(cfg.enabled, null))}>
              {t('autodl.useDefault')}
            </button>
          </div>
          {uiV2 && (
            <div className="setting-row" role="radiogroup" aria-label={t('autodl.mode')}>
              <span className="setting-label">{t('autodl.mode')}</span>
              <div className="segmented">
                {MODES.map((m) => {
                  // The mode in force, chosen or not: the default applies until the user picks one.
                  const on = cfg.mode === m;
                  return (
                  <button key={m} type="button" role="radio" aria-checked={on}
                    className={on ? 'segment segment-on' : 'segment'} onClick={() => act(setMode(m))}>
                    {t(`autodl.mode.${m}`)}
                  </button>
                  );
                })}
              </div>
              {!cfg.modeChosen && <span className="screen-note" data-testid="autodl-mode-default">{t('autodl.modeDefault')}</span>}
            </div>
          )}
        </>
      )}
      {scan && (
        <div className="autodl-downloaded">
          <h3 className="card-subtitle">{t('autodl.downloaded')}</h3>
          {scan.entries.length === 0 ? (
            <p className="screen-note">{t('autodl.downloadedNone')}</p>
          ) : (
            <table className="job-table">
              <tbody>
                {scan.entries.map((e) => (
                  <tr key={e.dir}>
                    <td><Link to={`/jobs/${e.jobId}`}>{jobView(e.jobId).name}</Link></td>
                    <td>{e.folder}</td>
                    <td>{t('output.counts', { files: e.files, bytes: formatBytes(e.bytes) })}</td>
                    <td>{e.partial ? t('autodl.partial') : ''}</td>
                    <td>
                      <button type="button" className="btn" onClick={() => act(reveal(e.dir))}>{t('output.reveal')}</button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {scan.truncated && <p className="screen-note">{t('autodl.truncated')}</p>}
        </div>
      )}
      {error != null && <p className="meta-bad" role="alert">{errorText(error)}</p>}
    </div>
  );
}

/** Settings, the folder of the application's logs (every log, not only the downloads'). */
export function LogFolderCard() {
  const [log, setLog] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    logDir().then(setLog, setError);
  }, []);
  return (
    <div className="card" data-testid="log-folder">
      <h2 className="card-title">{t('settings.logs')}</h2>
      <div className="setting-row">
        <span className="setting-label">{t('autodl.logFolder')}</span>
        <code className="output-dir">{log != null ? <PathText path={log} /> : '—'}</code>
        <button type="button" className="btn" disabled={log == null}
          onClick={() => openLogDir().then(() => setError(null), setError)}>
          {t('autodl.openLogFolder')}
        </button>
      </div>
      {error != null && <p className="meta-bad" role="alert">{errorText(error)}</p>}
    </div>
  );
}
