import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorText, isUnreachable } from './errorText';

const invoke = vi.fn((_cmd: string, _args?: unknown): Promise<unknown> => Promise.resolve(null));
vi.mock('../ipc', async () => {
  const { windowCommands } = await import('../ipc/window');
  return { appWindow: windowCommands({ invoke: invoke as never }), listen: () => () => {} };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  invoke.mockClear();
});

describe('error text', () => {
  it.each<[string, unknown, string]>([
    ['a known code', { code: 'net.unreachable', message: 'dns error: x' }, 'The farm cannot be reached. Check your internet connection.'],
    ['a known code, whatever its message', { code: 'internal', message: '' }, 'Something went wrong inside the application.'],
    ['an unknown code', { code: 'dcc.weird', message: 'Blender 4.2 is odd' }, 'Blender 4.2 is odd'],
    ['an unknown code without message', { code: 'dcc.weird', message: '  ' }, 'Something went wrong.'],
    ['a code named like an object member', { code: 'constructor', message: 'm' }, 'm'],
    ['an unknown code whose message reads like a recorded reason', { code: 'dcc.weird', message: 'timed out' }, 'timed out'],
    ['a bare string', 'Command nope not found', 'Command nope not found'],
    ['an Error', new Error('failed to fetch'), 'failed to fetch'],
    ['nothing useful', 42, 'Something went wrong.'],
  ])('for %s', (_label, error, text) => {
    expect(errorText(error)).toBe(text);
  });

  // The core decides it: the code says so (a download run records the storage's
  // silence by its own codes); a message, or a phrase, never does.
  it.each<[unknown, boolean]>([
    [{ code: 'net.unreachable', message: '' }, true],
    [{ code: 'transfers.timed-out', message: '' }, true],
    [{ code: 'transfers.storage-error', message: '' }, true],
    [{ code: 'transfers.storage-busy', message: '' }, true],
    [{ code: 'transfers.refused', message: '' }, false],
    [{ code: 'network error', message: 'network error' }, false],
    [{ code: 'internal', message: 'could not build the request' }, false],
    [{ code: 'internal', message: 'Could not connect to server' }, false],
    [{ code: 'dcc.weird', message: 'network error' }, false],
    [{ code: 'integrity check failed', message: 'timed out' }, false],
    ['net.unreachable', false],
  ])('tells %j unreachable: %s', (error, unreachable) => {
    expect(isUnreachable(error)).toBe(unreachable);
  });
});

describe('error toast', () => {
  it('shows the text as typed, never as markup', async () => {
    const { ErrorToast } = await import('./ErrorToast');
    const message = '<img src=x onerror="alert(1)"><b>bold</b> &amp;';
    act(() => root.render(<ErrorToast error={{ code: 'no.such', message }} />));
    const text = container.querySelector('.toast-text')!;
    expect(text.textContent).toBe(message);
    expect(text.children.length).toBe(0);
    expect(container.querySelector('img, b')).toBeNull();
  });

  it('lists shown errors and dismisses them', async () => {
    const { ToastHost } = await import('./ErrorToast');
    const { showError } = await import('./toasts');
    act(() => root.render(<ToastHost />));
    act(() => {
      showError({ code: 'auth.invalid-credentials', message: 'x' });
      // The sign-in screen tells an ended session once; a screen's failed call adds nothing.
      showError({ code: 'auth.expired', message: 'x' });
      showError('plain failure');
    });
    const texts = () => [...container.querySelectorAll('.toast-text')].map((e) => e.textContent);
    expect(texts()).toEqual(['The user name or password is not right.', 'plain failure']);
    act(() => (container.querySelector('.toast-close') as HTMLButtonElement).click());
    expect(texts()).toEqual(['plain failure']);
  });
});

describe('title bar', () => {
  const press = (el: Element) =>
    act(() => {
      el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    });

  it('drags from the bar and runs the window buttons without dragging', async () => {
    const { TitleBar } = await import('./TitleBar');
    act(() => root.render(<TitleBar />));
    const cmds = () => invoke.mock.calls.map((c) => c[0]);
    // The bar asks for the window's state once it is shown.
    expect(cmds()).toEqual(['plugin:window|is_maximized']);
    invoke.mockClear();

    press(container.querySelector('.titlebar-drag')!);
    press(container.querySelector('.titlebar-name')!);
    expect(cmds()).toEqual(['plugin:window|start_dragging', 'plugin:window|start_dragging']);
    invoke.mockClear();

    for (const label of ['Minimise', 'Maximise', 'Close']) {
      const button = container.querySelector(`button[aria-label="${label}"]`)!;
      press(button);
      act(() => (button as HTMLButtonElement).click());
    }
    expect(cmds()).toEqual(['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']);

    invoke.mockClear();
    act(() => {
      container.querySelector('.titlebar-drag')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 2 }));
    });
    expect(cmds()).toEqual([]);
  });

  it('shows a failed window command as a toast', async () => {
    invoke.mockImplementation((cmd: string) =>
      cmd === 'plugin:window|close'
        ? Promise.reject({ code: 'x.y', message: 'Command close not allowed by ACL' })
        : Promise.resolve(false),
    );
    const { TitleBar } = await import('./TitleBar');
    const { ToastHost } = await import('./ErrorToast');
    act(() =>
      root.render(
        <>
          <TitleBar />
          <ToastHost />
        </>,
      ),
    );
    await act(async () => {
      (container.querySelector('button[aria-label="Close"]') as HTMLButtonElement).click();
    });
    const shown = [...container.querySelectorAll('.toast-text')].map((e) => e.textContent);
    expect(shown.at(-1)).toBe('Command close not allowed by ACL');
    invoke.mockImplementation(() => Promise.resolve(null));
  });

  it('shows the restore glyph while the window is maximised', async () => {
    invoke.mockImplementation((cmd: string) => Promise.resolve(cmd === 'plugin:window|is_maximized'));
    const { TitleBar } = await import('./TitleBar');
    await act(async () => root.render(<TitleBar />));
    expect(container.querySelector('button[aria-label="Maximise"]')!.textContent).toBe('\u2750');
    invoke.mockImplementation(() => Promise.resolve(false));
    await act(async () => window.dispatchEvent(new Event('resize')));
    expect(container.querySelector('button[aria-label="Maximise"]')!.textContent).toBe('\u25A1');
    invoke.mockImplementation(() => Promise.resolve(null));
  });
});

describe('a path on screen', () => {
  it.each<[string, string[]]>([
    ['/tmp/pmf-home-h/Downloads/PloverMantic', ['/', 'tmp/', 'pmf-home-h/', 'Downloads/', 'PloverMantic']],
    ['C:\\Users\\anna-lena\\Render out\\', ['C:\\', 'Users\\', 'anna-lena\\', 'Render out\\']],
    ['relative/name.with.dots', ['relative/', 'name.with.dots']],
    ['', []],
  ])('%s breaks only after its separators', async (path, parts) => {
    const { PathText } = await import('./PathText');
    act(() => root.render(<code><PathText path={path} /></code>));
    // Each part keeps to itself (a hyphen inside is no place to break); the breaks lie between them.
    expect([...container.querySelectorAll('.path-part')].map((e) => e.textContent)).toEqual(parts);
    expect(container.querySelectorAll('wbr')).toHaveLength(parts.length);
    expect(container.textContent).toBe(path);
  });
});
