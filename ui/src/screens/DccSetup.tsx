import { useEffect, useState } from 'react';
import { hasText, t } from '../i18n';
import { chooseLocal } from '../state/pick';
import {
  addDccFolder,
  appName,
  DCC_NAMES,
  DCC_TOKENS,
  dccList,
  type DccInstallationView,
  type DccToken,
  farmSetsFloor,
  farmSupport,
  farmVersionLines,
  farmVersions,
  lastErrorText,
  farmWindowLines,
  latestText,
  managedText,
  openDccScreen,
  renderersText,
  scanDccs,
  scanning,
  stateText,
  supportText,
} from '../state/dcc';
import { refreshBusy, scanLegacy } from '../state/plugins';
import { settings } from '../state/settings';
import { useStore } from '../state/store';
import { AutoManagePanel, LegacySection, PluginBanners, PluginQuestion, RowActions } from './PluginParts';

/** How the program was found; a way the page has no words for shows as its key. */
function foundByText(tier: string): string {
  const key = `dcc.tier.${tier}`;
  return hasText(key) ? t(key) : key;
}

function Row({ v }: { v: DccInstallationView }) {
  const support = useStore(farmSupport);
  const autoManageOn = useStore(settings)?.autoManagePlugins;
  const p = v.plugin;
  const error = lastErrorText(p);
  const latest = latestText(p);
  return (
    <li className="transfer dcc-row" data-dcc={v.dcc} data-version={v.version}>
      <div className="transfer-main">
        <div className="transfer-head">
          <span className="transfer-label">
            {`${appName(v.dcc)} ${v.version}`}
            {v.raw_version !== v.version && <span className="meta-file">{` (${v.raw_version})`}</span>}
          </span>
          <span className={`kind-badge plugin-${p.state}`} data-state={p.state}>{stateText(p.state)}</span>
        </div>
        <div className="transfer-meta">
          <span className="meta-file">{v.install_path}</span>
          <span>{foundByText(v.source_tier)}</span>
          {v.pinned && <span>{t('dcc.pinned')}</span>}
          {v.dcc_running && <span className="meta-bad">{t('dcc.running', { app: appName(v.dcc) })}</span>}
        </div>
        <div className="transfer-meta">
          <span>{renderersText(v)}</span>
          <span>{supportText(v, support)}</span>
          {farmSetsFloor(v, support) && <span>{t('dcc.farmFloor')}</span>}
        </div>
        <div className="transfer-meta">
          {p.installed_version !== null && <span>{t('dcc.installed', { version: p.installed_version })}</span>}
          {latest && <span className={p.latest_version === null ? 'meta-bad' : undefined}>{latest}</span>}
          <span className="dcc-managed-text">{managedText(p, autoManageOn, appName(v.dcc))}</span>
          {p.shared_install && <span>{t('dcc.shared', { app: appName(v.dcc) })}</span>}
        </div>
        {error && <p className="screen-note meta-bad dcc-error">{error}</p>}
        <RowActions v={v} />
      </div>
    </li>
  );
}

function AddFolder() {
  const [dcc, setDcc] = useState<DccToken>('maya');
  const [typed, setTyped] = useState<string | null>(null);
  const choose = async () => {
    const got = await chooseLocal({ directory: true, multiple: false, title: t('dcc.choose') });
    if ('unsupported' in got) setTyped('');
    else if (got.paths[0]) await addDccFolder(dcc, got.paths[0]);
  };
  const addTyped = async () => {
    if (typed && (await addDccFolder(dcc, typed.trim()))) setTyped('');
  };
  return (
    <div className="dcc-add">
      <label className="field">
        <span className="field-label">{t('dcc.addApp')}</span>
        <select value={dcc} onChange={(e) => setDcc(e.target.value as DccToken)}>
          {DCC_TOKENS.map((k) => (
            <option key={k} value={k}>{DCC_NAMES[k]}</option>
          ))}
        </select>
      </label>
      {typed === null ? (
        <button type="button" className="btn" onClick={() => void choose()}>{t('dcc.choose')}</button>
      ) : (
        <>
          <label className="field">
            <span className="field-label">{t('dcc.typedPath')}</span>
            <input value={typed} onChange={(e) => setTyped(e.target.value)} />
          </label>
          <button type="button" className="btn" disabled={!typed.trim()} onClick={() => void addTyped()}>
            {t('dcc.addTyped')}
          </button>
        </>
      )}
    </div>
  );
}

/** Which versions the farm renders: its own list when it gave one, the page's note otherwise. */
function FarmVersionsNote() {
  const lines = farmVersionLines(useStore(farmVersions));
  // The farm's list names 3ds Max and Maya; the other programs by their windows.
  const windows = farmWindowLines(useStore(farmSupport));
  const shown = [...lines, ...windows];
  return (
    <section className="dcc-farm-versions">
      <h2 className="field-label">{t('dcc.farmVersionsTitle')}</h2>
      {lines.length === 0 && <p className="screen-note">{t('dcc.farmVersionsNote')}</p>}
      {shown.length > 0 && (
        <ul className="screen-note">
          {shown.map((l) => (
            <li key={l}>{l}</li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function DccSetupScreen() {
  const list = useStore(dccList);
  const busy = useStore(scanning);
  useEffect(() => {
    void openDccScreen();
    void refreshBusy();
    void scanLegacy();
  }, []);
  return (
    <section className="screen">
      <header className="screen-head">
        <h1 className="screen-title">{t('dcc.title')}</h1>
        <div className="head-actions">
          <button type="button" className="btn btn-primary" disabled={busy} aria-busy={busy} onClick={() => void scanDccs()}>
            {busy ? t('dcc.scanning') : t('dcc.scan')}
          </button>
        </div>
      </header>
      <PluginBanners />
      <AutoManagePanel />
      <h2 className="field-label">{t('dcc.add')}</h2>
      <AddFolder />
      {list && list.length === 0 && (
        <div className="empty">
          <div className="empty-mark" aria-hidden="true" />
          <h2 className="empty-title">{t('dcc.empty')}</h2>
          <p className="screen-note">{t('dcc.emptyNote')}</p>
        </div>
      )}
      {list && list.length > 0 && (
        <ul className="transfer-list dcc-list">
          {list.map((v) => (
            <Row key={`${v.dcc}\u0000${v.version}\u0000${v.install_path}`} v={v} />
          ))}
        </ul>
      )}
      <FarmVersionsNote />
      <LegacySection />
      <PluginQuestion />
    </section>
  );
}
