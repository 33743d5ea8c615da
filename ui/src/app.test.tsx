import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const handlers = new Map<string, (payload: unknown) => void>();
// Commands with an answer of their own; every other answers null.
const ipcAnswers = new Map<string, (args: Record<string, unknown>) => unknown>();
vi.mock('./ipc', async () => {
  const { windowCommands } = await import('./ipc/window');
  return {
    appWindow: windowCommands({ invoke: (() => Promise.resolve(null)) as never }),
    invoke: (cmd: string, args: Record<string, unknown> = {}) => Promise.resolve(ipcAnswers.get(cmd)?.(args) ?? null),
    Channel: class {
      close() {}
    },
    onChannelsLost: () => () => {},
    onCallFailed: () => () => {},
    onLink: () => () => {},
    listen: (event: string, h: (payload: unknown) => void) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    },
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLElement;
let root: Root;
beforeEach(() => {
  window.history.replaceState(null, '', '/jobs');
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe('frame', () => {
  it('switches screens from the navigation and from the tray event', async () => {
    const { App } = await import('./App');
    await act(async () => root.render(<App />));
    const title = () => container.querySelector('.screen-title')?.textContent;
    const active = () => container.querySelector('.nav-item-active')?.textContent;
    const items = [...container.querySelectorAll('a.nav-item')].map((a) => a.textContent);
    expect(items).toEqual(['Jobs', 'Assistant', 'Spaces', 'Transfers', '3D apps', 'Settings']);
    expect(window.location.pathname).toBe('/jobs');
    expect(title()).toBe('Jobs');
    expect(active()).toBe('Jobs');

    const settings = [...container.querySelectorAll('a.nav-item')].find((a) => a.textContent === 'Settings')!;
    act(() => (settings as HTMLAnchorElement).click());
    expect(window.location.pathname).toBe('/settings');
    expect(title()).toBe('Settings');
    expect(active()).toBe('Settings');

    await act(async () => handlers.get('lifecycle-navigate')!('/transfers'));
    expect(title()).toBe('Transfers');
    await act(async () => handlers.get('lifecycle-navigate')!('/dcc-setup'));
    expect(title()).toBe('3D apps');
    await act(async () => handlers.get('lifecycle-navigate')!('/jobs/12'));
    expect(window.location.pathname).toBe('/jobs/12');
    await act(async () => handlers.get('lifecycle-navigate')!('/spaces'));
    expect(window.location.pathname).toBe('/spaces');
    expect(title()).toBe('Cloud spaces');

    act(() => handlers.get('lifecycle-navigate')!('/nowhere'));
    expect(title()).toBe('Page not found');
  });

  it('shows a toast below the screen, beside the navigation, never in a strip across the window', async () => {
    const { App } = await import('./App');
    const { showErrorText, dismissToast } = await import('./frame/toasts');
    await act(async () => root.render(<App />));
    let id = 0;
    act(() => void (id = showErrorText('x')));
    try {
      const host = container.querySelector('.toast')!.closest('.toast-host')!;
      // The screen and its toasts share the column right of the navigation.
      expect(host.parentElement!.className).toBe('app-main');
      expect(host.parentElement!.querySelector(':scope > main.content')).not.toBeNull();
      expect(host.parentElement!.previousElementSibling!.matches('nav.nav')).toBe(true);
    } finally {
      act(() => dismissToast(id));
    }
  });

  it('opens the confirmation prompt on any screen when a plug-in submission waits for the user', async () => {
    window.history.replaceState(null, '', '/settings');
    // sub-7's plug-in left its scene information and has no answer yet; sub-8 left nothing.
    ipcAnswers.set('plugin_submit_load', (args) =>
      args.submissionId === 'sub-7'
        ? { findings: [], scene_info: { software: 'Blender' }, capabilities: null }
        : { findings: null, scene_info: null, capabilities: null },
    );
    try {
      const { App } = await import('./App');
      await act(async () => root.render(<App />));
      await act(async () => handlers.get('plugin-submit-ready')!({ submissionId: 'sub-8' }));
      expect(container.querySelector('.plugin-prompt')).toBeNull();
      await act(async () => handlers.get('plugin-submit-ready')!({ submissionId: 'sub-7' }));
      expect(container.querySelector('.screen-title')?.textContent).toBe('Settings');
      expect(container.querySelector('.plugin-prompt [data-panel-for="sub-7"][data-panel-mode="confirm"]')).not.toBeNull();
    } finally {
      ipcAnswers.clear();
    }
  });
});
