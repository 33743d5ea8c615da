import { useCallback, useEffect, useState } from 'react';
import { showError } from '../frame/toasts';
import { formatBytes } from '../format';
import { invoke } from '../ipc';
import { saveSettings, settings } from '../state/settings';
import { viewFor, withView, type SpaceView } from '../state/spacesView';
import { useStore } from '../state/store';

export interface SpaceEntry {
  key: string;
  name: string;
  size: number;
  is_folder: boolean;
  mtime: string | null;
}

interface SpacesListing {
  entries: SpaceEntry[];
  next_cursor: string | null;
}

/** The folders of the path from the space's top, as [name, relative path]. */
export function crumbs(rel: string): [string, string][] {
  const parts = rel.split('/').filter(Boolean);
  return parts.map((p, i) => [p, parts.slice(0, i + 1).join('/')]);
}

function ConfirmDelete({ entry, onCancel, onDone }: { entry: SpaceEntry; onCancel: () => void; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const run = () => {
    setBusy(true);
    invoke('spaces_delete', { key: entry.key }).then(onDone, (e) => {
      setBusy(false);
      showError(e);
    });
  };
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal" role="alertdialog" aria-modal="true" aria-labelledby="del-title"
        onKeyDown={(e) => e.key === 'Escape' && onCancel()}>
        <h2 id="del-title" className="modal-title">{entry.is_folder ? 'Delete this folder?' : 'Delete this file?'}</h2>
        <p>
          <strong>{entry.name}</strong>
          {entry.is_folder ? ' and everything in it will be removed from the cloud space.' : ' will be removed from the cloud space.'}
        </p>
        <div className="modal-actions">
          <button type="button" className="btn" onClick={onCancel} autoFocus>Cancel</button>
          <button type="button" className="btn btn-danger" disabled={busy} onClick={run}>Delete</button>
        </div>
      </div>
    </div>
  );
}

export function SpacesScreen() {
  const s = useStore(settings);
  const [rel, setRel] = useState('');
  const [prefix, setPrefix] = useState<string | undefined>(undefined);
  const [entries, setEntries] = useState<SpaceEntry[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [cursor, setCursor] = useState<string | null>(null);
  const [newName, setNewName] = useState<string | null>(null);
  const [toDelete, setToDelete] = useState<SpaceEntry | null>(null);
  const view: SpaceView = viewFor(s?.spacesView ?? '[]', rel);

  const load = useCallback((p: string | undefined, more?: string) => {
    invoke<SpacesListing>('spaces_list', { prefix: p ?? null, cursor: more ?? null }).then(
      (r) => {
        setFailed(false);
        setEntries((old) => (more && old ? [...old, ...r.entries] : r.entries));
        setCursor(r.next_cursor);
      },
      (e) => {
        setFailed(true);
        setEntries((old) => old ?? []);
        showError(e);
      },
    );
  }, []);
  useEffect(() => load(prefix), [load, prefix]);

  const open = (e: SpaceEntry) => {
    if (!e.is_folder) return;
    setRel(rel ? `${rel}/${e.name}` : e.name);
    setEntries(null);
    setPrefix(e.key);
  };
  const goTo = (path: string) => {
    // The top of the space is the native side's own prefix; deeper folders are built from it.
    const base = prefix && rel ? prefix.slice(0, prefix.length - rel.length - 1) : undefined;
    setRel(path);
    setEntries(null);
    setPrefix(path && base ? `${base}${path}/` : undefined);
  };
  const setView = (v: SpaceView) => saveSettings({ spacesView: withView(s?.spacesView ?? '[]', rel, v) }).catch(showError);
  const create = () => {
    const name = (newName ?? '').trim();
    if (!name) return setNewName(null);
    invoke('spaces_create_folder', { relPath: rel ? `${rel}/${name}` : name }).then(() => {
      setNewName(null);
      load(prefix);
    }, showError);
  };

  return (
    <section className="screen">
      <header className="screen-head">
        <h1 className="screen-title">Cloud spaces</h1>
        <div className="head-actions">
          <button type="button" className="btn" onClick={() => setNewName('')}>New folder</button>
          <div className="segmented" role="radiogroup" aria-label="View">
            {(['list', 'grid'] as const).map((v) => (
              <button key={v} type="button" role="radio" aria-checked={view === v}
                className={view === v ? 'segment segment-on' : 'segment'} onClick={() => setView(v)}>
                {v === 'list' ? 'List' : 'Grid'}
              </button>
            ))}
          </div>
        </div>
      </header>
      <nav className="crumbs" aria-label="Folder">
        <button type="button" className="crumb" onClick={() => goTo('')}>My space</button>
        {crumbs(rel).map(([name, path]) => (
          <span key={path}>
            <span className="crumb-sep" aria-hidden="true">/</span>
            <button type="button" className="crumb" onClick={() => goTo(path)}>{name}</button>
          </span>
        ))}
      </nav>
      {newName !== null && (
        <form className="inline-form" onSubmit={(e) => (e.preventDefault(), create())}>
          <input className="inline-input" aria-label="Folder name" placeholder="Folder name" autoFocus value={newName}
            onChange={(e) => setNewName(e.target.value)} />
          <button type="submit" className="btn btn-primary">Create</button>
          <button type="button" className="btn" onClick={() => setNewName(null)}>Cancel</button>
        </form>
      )}
      {failed && (
        <div className="empty empty-failed" role="status">
          <div className="empty-mark" aria-hidden="true" />
          <h2 className="empty-title">This folder could not be read</h2>
          <p className="screen-note">The reason is shown in the message at the bottom.</p>
          <button type="button" className="btn" onClick={() => load(prefix)}>Try again</button>
        </div>
      )}
      {!failed && entries && entries.length === 0 && (
        <div className="empty">
          <div className="empty-mark" aria-hidden="true" />
          <h2 className="empty-title">This folder is empty</h2>
          <p className="screen-note">Files you upload to the farm show here.</p>
        </div>
      )}
      {entries && entries.length > 0 && (
        <ul className={view === 'grid' ? 'entries entries-grid' : 'entries'}>
          {entries.map((e) => (
            <li key={e.key} className="entry">
              <button type="button" className="entry-open" onDoubleClick={() => open(e)}
                onKeyDown={(k) => k.key === 'Enter' && open(e)} onClick={() => e.is_folder && view === 'list' && open(e)}>
                <span className={e.is_folder ? 'entry-icon icon-folder' : 'entry-icon icon-file'} aria-hidden="true" />
                <span className="entry-name">{e.name}</span>
                <span className="entry-size">{e.is_folder ? 'Folder' : formatBytes(e.size)}</span>
              </button>
              <button type="button" className="entry-delete" aria-label={`Delete ${e.name}`} onClick={() => setToDelete(e)}>
                Delete
              </button>
            </li>
          ))}
        </ul>
      )}
      {cursor && (
        <button type="button" className="btn load-more" onClick={() => load(prefix, cursor)}>Show more</button>
      )}
      {toDelete && (
        <ConfirmDelete entry={toDelete} onCancel={() => setToDelete(null)}
          onDone={() => {
            setToDelete(null);
            load(prefix);
          }} />
      )}
    </section>
  );
}
