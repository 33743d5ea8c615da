import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { showError, showNotice } from '../frame/toasts';
import { VirtualList } from '../frame/VirtualList';
import { errorText, isUnreachable } from '../frame/errorText';
import { formatBytes, formatTime } from '../format';
import { formatNumber, t } from '../i18n';
import { invoke } from '../ipc';
import { chooseLocal, lastDownloadFolder, rememberDownloadFolder } from '../state/pick';
import { downloadFolder, downloadKeys, existingCheckFor, pendingDrop, runs, startUpload } from '../state/runs';
import { spaceSyncRequests } from '../state/liveJobs';
import { useFarmReturn } from '../state/farmReach';
import { session } from '../state/session';
import { saveSettings, settings } from '../state/settings';
import { isSceneFolder, SCENES_KEY, withSceneFolder } from '../state/sceneFolders';
import { viewFor, withView, type SpaceView } from '../state/spacesView';
import { useStore } from '../state/store';
import { listingOf, parentKey, type SpaceEntry, type SpacesListing } from '../transfer/cloud';
import { fileUrisToPaths } from '../transfer/paths';
import { RunsPanel } from './Runs';

/** The folders of the path from the space's top, as [name, relative path]. */
export function crumbs(rel: string): [string, string][] {
  const parts = rel.split('/').filter(Boolean);
  return parts.map((p, i) => [p, parts.slice(0, i + 1).join('/')]);
}

/** A new folder's name: one folder, so no path separators. Answers the refusal, or null. */
export function folderNameProblem(name: string): string | null {
  return /[\\/]/.test(name) ? t('spaces.badName') : null;
}

/** The count of a folder read so far; more pages to come show as "1,000+". */
export function countText(n: number, more: boolean): string {
  return t(more ? 'spaces.countMore' : 'spaces.count', { n: formatNumber(n) });
}

/** Folders the application keeps at the top of the space for itself (the plug-in's sidecar files). */
const APP_FOLDERS: ReadonlySet<string> = new Set(['_plugin_sidecars']);

/** The entries of a listing a user is shown: at the top of the space the application's own folders are left out. */
export function shownEntries(entries: readonly SpaceEntry[], atTop: boolean): SpaceEntry[] {
  return atTop ? entries.filter((e) => !(e.is_folder && APP_FOLDERS.has(e.name))) : [...entries];
}

/** Folders first, then names as people read them: case and accents aside, numbers by value. */
export function byName(a: SpaceEntry, b: SpaceEntry): number {
  if (a.is_folder !== b.is_folder) return a.is_folder ? -1 : 1;
  return NAME_ORDER.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
}
const NAME_ORDER = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

// The storage's last-modified text is ISO 8601; anything else shows as it came.
function modifiedText(mtime: string | null): string {
  if (!mtime) return '';
  const ms = Date.parse(mtime);
  return Number.isFinite(ms) ? formatTime(ms / 1000) : mtime;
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
        <h2 id="del-title" className="modal-title">{entry.is_folder ? t('spaces.deleteFolder.title') : t('spaces.deleteFile.title')}</h2>
        <p>{t(entry.is_folder ? 'spaces.deleteFolder.body' : 'spaces.deleteFile.body', { name: entry.name })}</p>
        <div className="modal-actions">
          <button type="button" className="btn" onClick={onCancel} autoFocus>{t('spaces.cancel')}</button>
          <button type="button" className="btn btn-danger" disabled={busy} onClick={run}>{t('spaces.delete')}</button>
        </div>
      </div>
    </div>
  );
}

type Ask = { kind: 'upload' } | { kind: 'download'; what: string; start: (dest: string) => void };

/** Asks for a local path: the shell's chooser when it has one, else a typed path. */
function PathPrompt({ ask, onClose, onUpload }: { ask: Ask; onClose: () => void; onUpload: (paths: string[]) => void }) {
  const [text, setText] = useState(ask.kind === 'download' ? lastDownloadFolder() : '');
  const [noDialog, setNoDialog] = useState(false);
  const upload = ask.kind === 'upload';
  const submit = (paths: string[]) => {
    const clean = paths.map((p) => p.trim()).filter((p) => p !== '');
    if (clean.length === 0) return;
    onClose();
    if (ask.kind === 'upload') onUpload(clean);
    else {
      rememberDownloadFolder(clean[0]!);
      ask.start(clean[0]!);
    }
  };
  const choose = async (directory: boolean) => {
    const got = await chooseLocal({ directory, multiple: upload, title: t('pick.title') });
    if ('unsupported' in got) setNoDialog(true);
    else if (got.paths.length > 0) submit(got.paths);
  };
  return (
    <div className="modal-backdrop" role="presentation">
      <form className="modal path-prompt" role="dialog" aria-modal="true" aria-labelledby="pick-title"
        onKeyDown={(e) => e.key === 'Escape' && onClose()}
        onSubmit={(e) => {
          e.preventDefault();
          submit(upload ? text.split('\n') : [text]);
        }}>
        <h2 id="pick-title" className="modal-title">{upload ? t('spaces.upload') : t('download.title', { name: ask.what })}</h2>
        <div className="pick-choose">
          {upload ? (
            <>
              <button type="button" className="btn" onClick={() => void choose(false)}>{t('spaces.uploadFiles')}</button>
              <button type="button" className="btn" onClick={() => void choose(true)}>{t('spaces.uploadFolder')}</button>
            </>
          ) : (
            <button type="button" className="btn" onClick={() => void choose(true)}>{t('pick.title')}</button>
          )}
        </div>
        {noDialog && <p className="screen-note">{t('pick.noDialog')}</p>}
        <label className="field">
          <span className="field-label">{upload ? t('pick.uploadHint') : t('pick.destHint')}</span>
          <input name="local-path" autoFocus value={text} spellCheck={false} placeholder={t('pick.path')}
            onChange={(e) => setText(e.target.value)} />
        </label>
        <div className="modal-actions">
          <button type="button" className="btn" onClick={onClose}>{t('pick.cancel')}</button>
          <button type="submit" className="btn btn-primary" disabled={text.trim() === ''}>
            {upload ? t('pick.add') : t('pick.go')}
          </button>
        </div>
      </form>
    </div>
  );
}

// An empty folder under a running upload is read again at most this often.
const STORED_READ_EVERY_MS = 2000;
const LIST_ROW = 44;
const GRID_ROW = 164;
const GRID_CELL = 150;

export function SpacesScreen() {
  const s = useStore(settings);
  const who = useStore(session);
  const dropped = useStore(pendingDrop);
  const [rel, setRel] = useState('');
  const [prefix, setPrefix] = useState<string | undefined>(undefined);
  const [entries, setEntries] = useState<SpaceEntry[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [nameProblem, setNameProblem] = useState<string | null>(null);
  const [cursor, setCursor] = useState<string | null>(null);
  const [newName, setNewName] = useState<string | null>(null);
  const [toDelete, setToDelete] = useState<SpaceEntry | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [ask, setAsk] = useState<Ask | null>(null);
  const [dragging, setDragging] = useState(false);
  const [columns, setColumns] = useState(6);
  const [scenesOpen, setScenesOpen] = useState(false);
  const loading = useRef(false);
  const bodyRef = useRef<HTMLDivElement>(null);
  const view: SpaceView = viewFor(s?.spacesView ?? '[]', rel);

  // A page read for a folder the user has already left must not land in the new one.
  const generation = useRef(0);
  const load = useCallback((p: string | undefined, more?: string) => {
    if (more && loading.current) return;
    if (!more) {
      generation.current++;
      // A fresh read shows its own progress, not the last read's fault.
      setFailed(false);
    }
    const gen = generation.current;
    loading.current = true;
    invoke<SpacesListing>('spaces_list', { prefix: p ?? null, cursor: more ?? null }).then(
      (r) => {
        if (gen !== generation.current) return;
        loading.current = false;
        setFailed(false);
        const page = listingOf(r);
        const got = shownEntries(page.entries, p == null);
        setEntries((old) => (more && old ? [...old, ...got] : got).sort(byName));
        setCursor(page.next_cursor);
      },
      (e) => {
        if (gen !== generation.current) return;
        loading.current = false;
        setFailed(true);
        setFailure(e);
        setEntries((old) => old ?? []);
      },
    );
  }, []);
  useEffect(() => {
    setSelected(new Set());
    load(prefix);
  }, [load, prefix]);
  useFarmReturn(() => {
    if (failed) load(prefix);
  });
  // The farm asks for the space to be read again.
  const syncs = useStore(spaceSyncRequests);
  const syncsSeen = useRef(syncs);
  useEffect(() => {
    if (syncs !== syncsSeen.current) load(prefix);
    syncsSeen.current = syncs;
    // Only a new request reads the folder again; a folder change reads it anyway.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [syncs]);
  // An upload that ends may have added entries to the folder shown.
  const allRuns = useStore(runs);
  const uploadsEnded = allRuns.filter((r) => r.kind === 'upload' && r.phase === 'ended').length;
  const endedSeen = useRef(uploadsEnded);
  useEffect(() => {
    if (uploadsEnded > endedSeen.current) load(prefix);
    endedSeen.current = uploadsEnded;
    // Only a newly ended upload reads the folder again; a folder change reads it anyway.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [uploadsEnded]);

  // Files an upload into the folder shown has stored appear while it runs: an empty folder is read
  // again as they land (a resumed run, whose folder the page does not know, counts too).
  const storedHere = allRuns
    .filter((r) => r.kind === 'upload' && r.phase === 'running' && (r.where === rel || r.where === ''))
    .reduce((n, r) => n + (r.progress?.filesCompleted ?? 0), 0);
  const storedSeen = useRef(storedHere);
  const storedRead = useRef(0);
  const shownEmpty = !failed && entries !== null && entries.length === 0;
  useEffect(() => {
    const grew = storedHere > storedSeen.current;
    storedSeen.current = storedHere;
    if (!grew || !shownEmpty || Date.now() - storedRead.current < STORED_READ_EVERY_MS) return;
    storedRead.current = Date.now();
    load(prefix);
    // Only a newly stored file reads the folder again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [storedHere]);

  useEffect(() => {
    const el = bodyRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setColumns(Math.max(1, Math.floor(el.clientWidth / GRID_CELL))));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The top of the space: above the folder shown, else the native side's own prefix,
  // else read off the top folder's entries.
  const spaceRoot = (() => {
    if (prefix && rel) return prefix.slice(0, prefix.length - rel.length - 1);
    const sp = who.user?.space_prefix;
    if (sp) return sp.endsWith('/') ? sp : `${sp}/`;
    const first = entries?.[0];
    return first && prefix === undefined ? parentKey(first) : '';
  })();
  const base = prefix ?? spaceRoot;
  const folderLabel = rel === '' ? t('spaces.root') : rel.split('/').at(-1)!;

  const overwrite = s?.uploadOverwrite;
  const upload = useCallback(
    (paths: string[]) => {
      void startUpload(paths, rel, s?.uploadKeepLocalPath ?? true, existingCheckFor(overwrite, spaceRoot));
    },
    [rel, s?.uploadKeepLocalPath, overwrite, spaceRoot],
  );
  // Items dropped on the window (the shell hands their local paths over).
  useEffect(() => {
    if (!dropped) return;
    pendingDrop.set(null);
    upload(dropped);
  }, [dropped, upload]);

  const open = (e: SpaceEntry) => {
    if (!e.is_folder) return;
    setRel(rel ? `${rel}/${e.name}` : e.name);
    setEntries(null);
    setPrefix(e.key);
  };
  const goTo = (path: string) => {
    const top = spaceRoot || undefined;
    const next = path && top ? `${top}${path}/` : undefined;
    setRel(path);
    setEntries(null);
    // The folder shown: the prefix stays, so nothing else reads it again.
    if (next === prefix) load(prefix);
    else setPrefix(next);
  };
  const setView = (v: SpaceView) => saveSettings({ spacesView: withView(s?.spacesView ?? '[]', rel, v) }).catch(showError);
  const create = () => {
    const name = (newName ?? '').trim();
    if (!name) return setNewName(null);
    const problem = folderNameProblem(name);
    setNameProblem(problem);
    if (problem) return;
    invoke('spaces_create_folder', { relPath: rel ? `${rel}/${name}` : name }).then(() => {
      setNewName(null);
      load(prefix);
    }, showError);
  };
  const toggle = (key: string) =>
    setSelected((old) => {
      const next = new Set(old);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  const askDownload = (what: string, start: (dest: string) => void) => setAsk({ kind: 'download', what, start });
  const downloadEntry = (e: SpaceEntry) =>
    // Chosen in the listing, a folder lands under its own name in the destination.
    askDownload(e.name, (dest) => void downloadKeys(base, [e.key], dest, e.name));
  const downloadSelection = () => {
    const keys = (entries ?? []).filter((e) => selected.has(e.key)).map((e) => e.key);
    if (keys.length === 0) return;
    const what = keys.length === 1 ? (entries ?? []).find((e) => e.key === keys[0])!.name : t('spaces.selected', { n: keys.length });
    askDownload(what, (dest) => void downloadKeys(base, keys, dest, what));
  };

  const onDragOver = (e: DragEvent) => {
    if (![...e.dataTransfer.types].includes('Files') && ![...e.dataTransfer.types].includes('text/uri-list')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    setDragging(true);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const paths = fileUrisToPaths(e.dataTransfer.getData('text/uri-list'));
    if (paths.length > 0) upload(paths);
    else if (e.dataTransfer.files.length > 0) {
      // The web view hides where dropped files are; the shell's own drop event carries
      // the paths when it has them, else the user picks or types them.
      showNotice(t('spaces.dropNoPaths'));
      setAsk({ kind: 'upload' });
    }
  };

  const shown = prefix == null ? withSceneFolder(entries ?? [], scenesOpen) : (entries ?? []);
  const list = shown.filter((e) => e.key !== SCENES_KEY);
  const allSelected = list.length > 0 && list.every((e) => selected.has(e.key));
  const inScenes = (e: SpaceEntry) => prefix == null && scenesOpen && isSceneFolder(e);
  const renderEntry = (e: SpaceEntry) => (e.key === SCENES_KEY ? (
    <div className="entry entry-scenes">
      <button type="button" className="entry-open" data-testid="scene-folders" aria-expanded={scenesOpen}
        onClick={() => setScenesOpen((o) => !o)}>
        <span className="entry-icon icon-folder" aria-hidden="true" />
        <span className="entry-name">{t('spaces.sceneFolders')}</span>
        <span className="entry-size">{t('spaces.sceneFoldersCount', { count: e.size })}</span>
      </button>
    </div>
  ) : (
    <div className={`entry${selected.has(e.key) ? ' entry-selected' : ''}${inScenes(e) ? ' entry-nested' : ''}`}>
      <input type="checkbox" className="entry-check" aria-label={t('spaces.select', { name: e.name })}
        checked={selected.has(e.key)} onChange={() => toggle(e.key)} />
      <button type="button" className="entry-open" onDoubleClick={() => open(e)}
        onKeyDown={(k) => k.key === 'Enter' && open(e)} onClick={() => e.is_folder && view === 'list' && open(e)}>
        <span className={e.is_folder ? 'entry-icon icon-folder' : 'entry-icon icon-file'} aria-hidden="true" />
        <span className="entry-name">{e.name}</span>
        {view === 'list' && <span className="entry-time">{modifiedText(e.mtime)}</span>}
        <span className="entry-size">{e.is_folder ? t('spaces.folder') : formatBytes(e.size)}</span>
      </button>
      <span className="entry-actions">
        <button type="button" className="entry-action" aria-label={t('spaces.downloadOne', { name: e.name })} onClick={() => downloadEntry(e)}>
          {t('spaces.download')}
        </button>
        <button type="button" className="entry-delete" aria-label={t('spaces.deleteOne', { name: e.name })} onClick={() => setToDelete(e)}>
          {t('spaces.delete')}
        </button>
      </span>
    </div>
  ));

  return (
    <section className={dragging ? 'screen screen-spaces screen-dropping' : 'screen screen-spaces'}
      onDragOver={onDragOver} onDragLeave={() => setDragging(false)} onDrop={onDrop}>
      <header className="screen-head">
        <h1 className="screen-title">{t('spaces.title')}</h1>
        <div className="head-actions">
          <button type="button" className="btn btn-primary" data-testid="upload-open" onClick={() => setAsk({ kind: 'upload' })}>
            {t('spaces.upload')}
          </button>
          {rel !== '' && prefix && (
            <button type="button" className="btn" onClick={() => askDownload(folderLabel, (dest) => void downloadFolder(prefix, dest, folderLabel))}>
              {t('spaces.downloadFolder')}
            </button>
          )}
          <button type="button" className="btn" onClick={() => setNewName('')}>{t('spaces.newFolder')}</button>
          <div className="segmented" role="radiogroup" aria-label={t('spaces.view')}>
            {(['list', 'grid'] as const).map((v) => (
              <button key={v} type="button" role="radio" aria-checked={view === v}
                className={view === v ? 'segment segment-on' : 'segment'} onClick={() => setView(v)}>
                {t(`spaces.view.${v}`)}
              </button>
            ))}
          </div>
        </div>
      </header>
      <nav className="crumbs" aria-label={t('spaces.folder')}>
        <button type="button" className="crumb" onClick={() => goTo('')}>{t('spaces.root')}</button>
        {crumbs(rel).map(([name, path]) => (
          <span key={path}>
            <span className="crumb-sep" aria-hidden="true">/</span>
            <button type="button" className="crumb" onClick={() => goTo(path)}>{name}</button>
          </span>
        ))}
      </nav>
      <RunsPanel />
      {newName !== null && (
        <form className="inline-form" onSubmit={(e) => (e.preventDefault(), create())}>
          <input className="inline-input" aria-label={t('spaces.folderName')} placeholder={t('spaces.folderName')} autoFocus
            value={newName} aria-invalid={nameProblem != null} aria-describedby={nameProblem ? 'folder-name-problem' : undefined}
            onChange={(e) => {
              setNewName(e.target.value);
              setNameProblem(folderNameProblem(e.target.value));
            }} />
          <button type="submit" className="btn btn-primary">{t('spaces.create')}</button>
          <button type="button" className="btn" onClick={() => (setNewName(null), setNameProblem(null))}>{t('spaces.cancel')}</button>
          {nameProblem && <p id="folder-name-problem" className="inline-problem" role="alert">{nameProblem}</p>}
        </form>
      )}
      {list.length > 0 && (
        <div className="select-bar">
          <label className="check">
            <input type="checkbox" checked={allSelected}
              onChange={() => setSelected(allSelected ? new Set() : new Set(list.map((e) => e.key)))} />
            <span data-testid="folder-count">{selected.size > 0 ? t('spaces.selected', { n: formatNumber(selected.size) }) : countText(list.length, cursor != null)}</span>
          </label>
          {selected.size > 0 && (
            <>
              <button type="button" className="btn" data-testid="download-selected" onClick={downloadSelection}>
                {t('spaces.downloadSelected')}
              </button>
              <button type="button" className="btn-link" onClick={() => setSelected(new Set())}>{t('spaces.clearSelection')}</button>
            </>
          )}
        </div>
      )}
      <div className="spaces-body" ref={bodyRef}>
        {dragging && <div className="drop-hint" aria-hidden="true">{t('spaces.dropHere', { folder: folderLabel })}</div>}
        {failed && (
          <div className="empty empty-failed" role="status">
            <div className="empty-mark" aria-hidden="true" />
            <h2 className="empty-title">{t('spaces.failed')}</h2>
            {failure != null && <p className="screen-note" data-testid="failed-reason">{errorText(failure)}</p>}
            <p className="screen-note">{t(isUnreachable(failure) ? 'spaces.failedOffline' : 'spaces.failedNext')}</p>
            <button type="button" className="btn" onClick={() => load(prefix)}>{t('spaces.retry')}</button>
          </div>
        )}
        {!failed && entries && entries.length === 0 && (
          <div className="empty">
            <div className="empty-mark empty-mark-folder" aria-hidden="true" />
            <h2 className="empty-title">{t('spaces.empty')}</h2>
            <p className="screen-note">{t('spaces.emptyNote')}</p>
          </div>
        )}
        {entries === null && <p className="screen-note">{t('spaces.loading')}</p>}
        {list.length > 0 && (
          <VirtualList className={view === 'grid' ? 'entries entries-grid' : 'entries'} label={folderLabel}
            items={shown} rowHeight={view === 'grid' ? GRID_ROW : LIST_ROW} columns={view === 'grid' ? columns : 1}
            itemKey={(e) => e.key} renderItem={renderEntry}
            onNearEnd={cursor ? () => load(prefix, cursor) : undefined} />
        )}
      </div>
      {cursor && (
        <button type="button" className="btn load-more" onClick={() => load(prefix, cursor)}>{t('spaces.more')}</button>
      )}
      {toDelete && (
        <ConfirmDelete entry={toDelete} onCancel={() => setToDelete(null)}
          onDone={() => {
            setToDelete(null);
            load(prefix);
          }} />
      )}
      {ask && <PathPrompt ask={ask} onClose={() => setAsk(null)} onUpload={upload} />}
    </section>
  );
}
