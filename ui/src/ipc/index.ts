import { createIpc } from './core';
import { detectTransport } from './detect';
import { windowCommands } from './window';

export type { ChannelHandle, Ipc, Unlisten } from './core';
export { isCmdError, type CmdError, type InvokeError } from './protocol';
export type { LinkState } from './transport';

declare global {
  interface Window {
    __pmfReceive?: (message: unknown) => void;
  }
}

const ipc = createIpc(detectTransport(window));

// The native side of the web view delivers answers, channel messages and events here.
window.__pmfReceive = (message: unknown) => ipc.receive(message);

export const transportKind = ipc.transport.kind;
export const invoke = ipc.invoke;
export const listen = ipc.listen;
export const onChannelsLost = ipc.onChannelsLost;
export const onCallFailed = ipc.onCallFailed;
export const onLink = ipc.onLink;
export const Channel = ipc.Channel;
export type Channel<T = unknown> = import('./core').ChannelHandle<T>;
export const appWindow = windowCommands(ipc);
