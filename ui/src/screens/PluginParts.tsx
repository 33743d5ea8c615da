import { t, type TextKey } from '../i18n';
import { appName, dccList, type DccInstallationView } from '../state/dcc';
import {
  acknowledgeIntro,
  actionsFor,
  autoManageBusy,
  busyRow,
  cleanLegacy,
  finishNow,
  installPlugin,
  introShown,
  lastFailed,
  legacy,
  legacyFound,
  legacyOutcomes,
  offerScan,
  openPluginFolder,
  question,
  reinstallPlugin,
  repairPlugin,
  rescan,
  rowKey,
  runAutoManage,
  runOldUninstaller,
  setManaged,
  uninstallPlugin,
  uninstallQuestion,
  waitingFor,
  type LegacyKind,
  type PluginAction,
} from '../state/plugins';
import { useStore } from '../state/store';

const ACTION_LABEL: Record<PluginAction, TextKey> = {
  install: 'plugins.install',
  update: 'plugins.update',
  repair: 'plugins.repair',
  reinstall: 'plugins.reinstall',
  uninstall: 'plugins.uninstall',
};

/** The buttons, the managed switch and the folder of one row. */
export function RowActions({ v }: { v: DccInstallationView }) {
  const busy = useStore(busyRow);
  const mine = busy === rowKey(v);
  const any = busy !== null;
  const run = (a: PluginAction) => {
    if (a === 'install' || a === 'update') void installPlugin(v);
    else if (a === 'repair') void repairPlugin(v);
    else if (a === 'reinstall') void reinstallPlugin(v);
    else question.set({ kind: 'uninstall', view: v });
  };
  return (
    <div className="dcc-actions" aria-busy={mine}>
      {actionsFor(v).map((a) => {
        const blocked = a === 'uninstall' && v.dcc_running;
        return (
          <button key={a} type="button" className={a === 'install' || a === 'update' ? 'btn btn-primary' : 'btn'}
            data-action={a} disabled={any || blocked} title={blocked ? t('plugins.closeFirst', { app: appName(v.dcc) }) : undefined}
            onClick={() => run(a)}>
            {t(ACTION_LABEL[a])}
          </button>
        );
      })}
      {actionsFor(v).includes('uninstall') && v.dcc_running && (
        <span className="meta-bad">{t('plugins.closeFirst', { app: appName(v.dcc) })}</span>
      )}
      {v.plugin.installable && (
        <button type="button" className="btn" data-action="open" onClick={() => void openPluginFolder(v)}>
          {t('plugins.openFolder')}
        </button>
      )}
      <label className="setting-row dcc-managed">
        <span className="setting-label">{t('plugins.managedSwitch')}</span>
        <input type="checkbox" role="switch" className="switch" checked={v.plugin.managed} disabled={any}
          onChange={(e) => void setManaged(v, e.target.checked)} />
      </label>
    </div>
  );
}

/** The question of an install outside the window, or of an uninstall. */
export function PluginQuestion() {
  const q = useStore(question);
  if (!q) return null;
  const v = q.view;
  const lines =
    q.kind === 'uninstall'
      ? uninstallQuestion(v)
      : [t('plugins.confirmOutside', { app: `${appName(v.dcc)} ${v.version}` })];
  const yes = () => {
    question.set(null);
    if (q.kind === 'uninstall') void uninstallPlugin(v);
    else void installPlugin(v, true);
  };
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal" role="alertdialog" aria-modal="true" aria-labelledby="plugin-question">
        <h2 id="plugin-question" className="modal-title">
          {t(q.kind === 'uninstall' ? 'plugins.uninstallTitle' : 'plugins.confirmTitle')}
        </h2>
        {lines.map((l) => (
          <p key={l} className="screen-note">{l}</p>
        ))}
        <div className="modal-actions">
          <button type="button" className="btn" onClick={() => question.set(null)}>{t('plugins.cancel')}</button>
          <button type="button" className="btn btn-primary" onClick={yes}>
            {t(q.kind === 'uninstall' ? 'plugins.uninstall' : 'plugins.installAnyway')}
          </button>
        </div>
      </div>
    </div>
  );
}

/** An install waiting for its app to close, and a row that a scan would bring back. */
export function PluginBanners() {
  const asked = useStore(waitingFor);
  const list = useStore(dccList);
  const scan = useStore(offerScan);
  // An install waits for its app: one asked for here, or one an automatic run left waiting.
  const waiting = list?.find((v) => v.plugin.state === 'waiting_restart');
  const app = asked ?? (waiting ? appName(waiting.dcc) : null);
  return (
    <>
      {app && (
        <div className="banner dcc-waiting" role="status">
          <span>{t('plugins.closeToFinish', { app })}</span>
          <button type="button" className="btn" onClick={() => void finishNow()}>{t('plugins.finishNow')}</button>
        </div>
      )}
      {scan && (
        <div className="banner" role="status">
          <span>{t('plugins.rowGone')}</span>
          <button type="button" className="btn" onClick={() => void rescan()}>{t('dcc.scan')}</button>
        </div>
      )}
    </>
  );
}

/** Automatic management: run now, update all, and what the last run could not do. */
export function AutoManagePanel() {
  const busy = useStore(autoManageBusy);
  const failed = useStore(lastFailed);
  return (
    <section className="dcc-auto" aria-busy={busy}>
      <h2 className="field-label">{t('plugins.autoTitle')}</h2>
      <div className="head-actions">
        <button type="button" className="btn" disabled={busy} onClick={() => void runAutoManage('full')}>
          {busy ? t('plugins.running') : t('plugins.runNow')}
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => void runAutoManage('update_all')}>
          {t('plugins.updateAll')}
        </button>
      </div>
      {failed.length > 0 && (
        <ul className="dcc-failed">
          {failed.map(([label, reason]) => (
            <li key={label} className="meta-bad">{t('plugins.failedRow', { label, reason })}</li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** The one-time introduction of automatic management. */
export function AutoManageIntro() {
  const shown = useStore(introShown);
  if (!shown) return null;
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="auto-intro">
        <h2 id="auto-intro" className="modal-title">{t('plugins.introTitle')}</h2>
        <p className="screen-note">{t('plugins.introBody')}</p>
        <p className="screen-note">{t('plugins.introOff')}</p>
        <div className="modal-actions">
          <button type="button" className="btn btn-primary" onClick={() => void acknowledgeIntro()}>{t('plugins.ok')}</button>
        </div>
      </div>
    </div>
  );
}

const KINDS: LegacyKind[] = ['max_startup_dir', 'max_startup_file', 'maya_scripts_dir', 'maya_user_setup_block'];

/** What the former desktop application left behind, and its clean-up. */
export function LegacySection() {
  const scan = useStore(legacy);
  const outcomes = useStore(legacyOutcomes);
  if (!legacyFound(scan) && !outcomes) return null;
  return (
    <section className="dcc-legacy">
      <h2 className="field-label">{t('legacy.title')}</h2>
      {scan?.app_uninstaller && (
        <div className="transfer-meta">
          <span className="meta-file">{scan.app_uninstaller}</span>
          <button type="button" className="btn" onClick={() => void runOldUninstaller()}>{t('legacy.runUninstaller')}</button>
        </div>
      )}
      {KINDS.map((kind) => {
        const items = (scan?.plugin_markers ?? []).filter((m) => m.kind === kind);
        if (items.length === 0) return null;
        return (
          <div key={kind} className="legacy-kind" data-kind={kind}>
            <span className="setting-label">{t(`legacy.kind.${kind}`, { n: items.length })}</span>
            <ul>
              {items.map((m) => (
                <li key={m.path} className="meta-file">{m.path}</li>
              ))}
            </ul>
          </div>
        );
      })}
      {(scan?.plugin_markers.length ?? 0) > 0 && (
        <>
          <p className="screen-note">{t('legacy.backupNote', { file: 'userSetup.mel.pmf-legacy-bak' })}</p>
          <button type="button" className="btn btn-primary" onClick={() => void cleanLegacy()}>{t('legacy.clean')}</button>
        </>
      )}
      {outcomes && (
        <ul className="legacy-outcomes">
          {outcomes.map((o) => (
            <li key={o.marker.path} className={o.ok ? undefined : 'meta-bad'} data-ok={o.ok}>
              {o.ok ? t('legacy.removed', { path: o.marker.path }) : t('legacy.notRemoved', { path: o.marker.path, error: o.error })}
            </li>
          ))}
          {outcomes.length === 0 && <li>{t('legacy.nothingLeft')}</li>}
        </ul>
      )}
    </section>
  );
}
