import type { Ipc } from './core';

/** The framework's window commands the page is granted for its own frameless window. */
export function windowCommands(ipc: Pick<Ipc, 'invoke'>, label = 'main') {
  return {
    startDragging: () => ipc.invoke<null>('plugin:window|start_dragging', { label }),
    minimize: () => ipc.invoke<null>('plugin:window|minimize', { label }),
    unminimize: () => ipc.invoke<null>('plugin:window|unminimize', { label }),
    maximize: () => ipc.invoke<null>('plugin:window|maximize', { label }),
    unmaximize: () => ipc.invoke<null>('plugin:window|unmaximize', { label }),
    toggleMaximize: () => ipc.invoke<null>('plugin:window|toggle_maximize', { label }),
    isMaximized: () => ipc.invoke<boolean>('plugin:window|is_maximized', { label }),
    show: () => ipc.invoke<null>('plugin:window|show', { label }),
    hide: () => ipc.invoke<null>('plugin:window|hide', { label }),
    setFocus: () => ipc.invoke<null>('plugin:window|set_focus', { label }),
    close: () => ipc.invoke<null>('plugin:window|close', { label }),
  };
}

export type WindowCommands = ReturnType<typeof windowCommands>;
