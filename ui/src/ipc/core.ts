import { CHANNEL_PREFIX, parseNativeMessage, readCmdError, readInvokeError, type CallMessage, type InvokeError } from './protocol';
import type { LinkState, Transport } from './transport';

export type Unlisten = () => void;

export interface Ipc {
  readonly transport: Transport;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten;
  /** Called when the transport may have lost channel messages: subscribe again. */
  onChannelsLost(handler: () => void): Unlisten;
  /** Called with every rejected call, after its own caller has been told. */
  onCallFailed(handler: (cmd: string, error: InvokeError) => void): Unlisten;
  /** Called when the native side stops answering, answers again, or was started again. */
  onLink(handler: (state: LinkState) => void): Unlisten;
  /** Takes one native→page object (answer, channel message or event). */
  receive(raw: unknown): void;
  Channel: ChannelClass;
}

export interface ChannelHandle<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  /** Stops delivery; later messages for this channel are dropped. */
  close(): void;
  toJSON(): string;
}

export type ChannelClass = new <T = unknown>(onMessage?: (message: T) => void) => ChannelHandle<T>;

interface Pending {
  resolve(value: unknown): void;
  reject(reason: InvokeError): void;
}

// Channel ids are unique in the page, whichever IPC instance made them.
let nextChannelId = 1;

function report(what: string, e: unknown): void {
  console.error(`IPC: ${what} threw`, e);
}

export function createIpc(transport: Transport): Ipc {
  let nextCallId = 1;
  const pending = new Map<number, Pending>();
  const channels = new Map<number, (message: unknown) => void>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  class Channel<T = unknown> implements ChannelHandle<T> {
    readonly id = nextChannelId++;
    onmessage: (message: T) => void;

    constructor(onMessage?: (message: T) => void) {
      this.onmessage = onMessage ?? (() => {});
      channels.set(this.id, (m) => this.onmessage(m as T));
    }

    close(): void {
      channels.delete(this.id);
    }

    toJSON(): string {
      return CHANNEL_PREFIX + String(this.id);
    }
  }

  function settle(id: number, ok: boolean, value: unknown): void {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(readInvokeError(value));
  }

  function receive(raw: unknown): void {
    const msg = parseNativeMessage(raw);
    if (!msg) {
      console.warn('IPC: dropped a malformed native message', raw);
      return;
    }
    switch (msg.kind) {
      case 'answer':
        settle(msg.id, msg.ok, msg.value);
        break;
      case 'channel': {
        const deliver = channels.get(msg.channel);
        if (!deliver) return;
        try {
          deliver(msg.message);
        } catch (e) {
          report(`handler of channel ${msg.channel}`, e);
        }
        break;
      }
      case 'event': {
        const set = listeners.get(msg.event);
        if (!set) return;
        // A copy, so a handler that unlistens does not disturb this round.
        for (const h of [...set]) {
          try {
            h(msg.payload);
          } catch (e) {
            report(`listener of ${msg.event}`, e);
          }
        }
        break;
      }
    }
  }

  const failHandlers = new Set<(cmd: string, error: InvokeError) => void>();
  function onCallFailed(handler: (cmd: string, error: InvokeError) => void): Unlisten {
    const entry = (cmd: string, error: InvokeError) => handler(cmd, error);
    failHandlers.add(entry);
    return () => failHandlers.delete(entry);
  }
  function callFailed(cmd: string, error: InvokeError): void {
    for (const h of [...failHandlers]) {
      try {
        h(cmd, error);
      } catch (e) {
        report('a call-failed handler', e);
      }
    }
  }

  function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const call: CallMessage = { id: nextCallId++, cmd, args };
    return new Promise<T>((resolve, reject) => {
      const rejectAndTell = (e: InvokeError) => {
        reject(e);
        callFailed(cmd, e);
      };
      pending.set(call.id, { resolve: resolve as (v: unknown) => void, reject: rejectAndTell });
      transport.send(call).then(
        (answer) => {
          if (answer === undefined) return;
          receive(answer);
          // An inline answer that did not settle this call would leave it waiting for ever.
          if (pending.has(call.id)) {
            settle(call.id, false, `IPC: call ${cmd} got no answer`);
          }
        },
        (reason: unknown) =>
          settle(call.id, false, typeof reason === 'string' || readCmdError(reason) ? reason : String(reason)),
      );
    });
  }

  function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    // Wrapped, so the same function listened twice gets two independent registrations.
    const entry = (payload: unknown) => handler(payload as T);
    set.add(entry);
    return () => {
      const s = listeners.get(event);
      if (!s) return;
      s.delete(entry);
      if (s.size === 0) listeners.delete(event);
    };
  }

  const lostHandlers = new Set<() => void>();
  function onChannelsLost(handler: () => void): Unlisten {
    const entry = () => handler();
    lostHandlers.add(entry);
    return () => lostHandlers.delete(entry);
  }
  function channelsLost(): void {
    for (const h of [...lostHandlers]) {
      try {
        h();
      } catch (e) {
        report('a channels-lost handler', e);
      }
    }
  }

  const linkHandlers = new Set<(state: LinkState) => void>();
  function onLink(handler: (state: LinkState) => void): Unlisten {
    const entry = (state: LinkState) => handler(state);
    linkHandlers.add(entry);
    return () => linkHandlers.delete(entry);
  }
  function linkChanged(state: LinkState): void {
    for (const h of [...linkHandlers]) {
      try {
        h(state);
      } catch (e) {
        report('a link handler', e);
      }
    }
  }

  transport.start(receive, channelsLost, linkChanged);
  return { transport, invoke, listen, onChannelsLost, onCallFailed, onLink, receive, Channel: Channel as ChannelClass };
}
