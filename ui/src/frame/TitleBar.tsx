import { useEffect, useState, type MouseEvent } from 'react';
import { t } from '../i18n';
import { appWindow } from '../ipc';
import { Bell } from './Bell';
import { showError } from './toasts';

function run(action: () => Promise<unknown>): void {
  action().catch(showError);
}

/** The window has no native frame: this bar moves, minimises, maximises and closes it. */
export function TitleBar() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    // The glyph follows the window; a shell that cannot tell keeps the default quietly.
    const refresh = () =>
      appWindow.isMaximized().then(
        (m) => live && setMaximized(m === true),
        () => {},
      );
    void refresh();
    window.addEventListener('resize', refresh);
    return () => {
      live = false;
      window.removeEventListener('resize', refresh);
    };
  }, []);
  const onMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0) return;
    // Presses on the controls are clicks, not drags.
    if ((e.target as Element).closest('button, a, input, select, textarea')) return;
    run(appWindow.startDragging);
  };
  return (
    <header className="titlebar" onMouseDown={onMouseDown} data-testid="titlebar">
      <span className="titlebar-name">Plover Mantic</span>
      <div className="titlebar-drag" />
      <Bell />
      <div className="titlebar-controls">
        <button type="button" className="titlebar-button" aria-label={t('frame.minimise')} onClick={() => run(appWindow.minimize)}>
          <span aria-hidden="true">&#x2013;</span>
        </button>
        <button
          type="button"
          className="titlebar-button"
          aria-label={t('frame.maximise')}
          onClick={() => run(appWindow.toggleMaximize)}
        >
          <span aria-hidden="true">{maximized ? '\u2750' : '\u25A1'}</span>
        </button>
        <button
          type="button"
          className="titlebar-button titlebar-close"
          aria-label={t('frame.close')}
          onClick={() => run(appWindow.close)}
        >
          <span aria-hidden="true">&#x2715;</span>
        </button>
      </div>
    </header>
  );
}
