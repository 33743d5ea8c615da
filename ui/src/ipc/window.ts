import type { Ipc } from './core';

/** The framework's window commands the page is granted for its own frameless window. */
export function windowCommands(ipc: Pick<Ipc, 'invoke'>, label = 'main') {
  const call = <T = null>(name: string) => ipc.invoke<T>(`plugin:window|${name}`, { label });
  return {
    startDragging: () => call('start_dragging'),
    minimize: () => call('minimize'),
    unminimize: () => call('unminimize'),
    maximize: () => call('maximize'),
    unmaximize: () => call('unmaximize'),
    toggleMaximize: () => call('toggle_maximize'),
    isMaximized: () => call<boolean>('is_maximized'),
    show: () => call('show'),
    hide: () => call('hide'),
    setFocus: () => call('set_focus'),
    close: () => call('close'),
  };
}

export type WindowCommands = ReturnType<typeof windowCommands>;
