import { isCmdError, parseNativeMessage, type CallMessage } from './protocol';

/**
 * One way of reaching the native side. `send` delivers a call; a transport whose answer
 * comes back with the request (serve) resolves with that answer object, the web view
 * transport resolves with undefined and its answer arrives through `deliver` later.
 * A failure to deliver the call rejects with a text.
 */
export interface Transport {
  readonly kind: 'webview' | 'serve' | 'none';
  /** `lost` runs when messages may have been missed (a stream that dropped and came back). */
  start(deliver: (raw: unknown) => void, lost?: () => void): void;
  send(call: CallMessage): Promise<unknown>;
}

export interface WebkitHandler {
  postMessage(text: string): void;
}

export function webviewTransport(handler: WebkitHandler): Transport {
  return {
    kind: 'webview',
    // The native side calls window.__pmfReceive, which the module wires to deliver.
    start() {},
    send(call) {
      try {
        handler.postMessage(JSON.stringify(call));
        return Promise.resolve(undefined);
      } catch (e) {
        return Promise.reject(`IPC: could not post call ${call.cmd}: ${errorText(e)}`);
      }
    },
  };
}

export interface EventSourceLike {
  onopen: ((ev: Event) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
}

export interface ServeOptions {
  token: string;
  clientId: string;
  fetch: typeof fetch;
  EventSource: new (url: string) => EventSourceLike;
}

export function serveTransport(opts: ServeOptions): Transport {
  let markReady: () => void = () => {};
  // Calls wait for the stream's first open (or first failure) so that channel messages
  // sent right after a call are not lost on a stream that is not listening yet.
  const ready = new Promise<void>((resolve) => {
    markReady = resolve;
  });
  return {
    kind: 'serve',
    start(deliver, lost) {
      const url =
        '/__pmf/stream?token=' +
        encodeURIComponent(opts.token) +
        '&client=' +
        encodeURIComponent(opts.clientId);
      const es = new opts.EventSource(url);
      // Channel messages sent while the stream was down are gone, and the
      // native side ends the channels it could not reach.
      let opened = false;
      let broken = false;
      es.onopen = () => {
        markReady();
        if (broken) lost?.();
        broken = false;
        opened = true;
      };
      es.onerror = () => {
        markReady();
        if (opened) broken = true;
      };
      es.onmessage = (ev: MessageEvent) => {
        let raw: unknown;
        try {
          raw = JSON.parse(String(ev.data));
        } catch {
          console.warn('IPC: dropped a stream message that is not JSON');
          return;
        }
        deliver(raw);
      };
    },
    async send(call) {
      await ready;
      let resp: Response;
      try {
        resp = await opts.fetch('/__pmf/invoke', {
          method: 'POST',
          headers: { 'content-type': 'application/json', 'x-pmf-token': opts.token },
          body: JSON.stringify({ client: opts.clientId, call }),
        });
      } catch (e) {
        throw `IPC: call ${call.cmd} failed: ${errorText(e)}`;
      }
      let body: unknown;
      try {
        body = await resp.json();
      } catch {
        throw `IPC: call ${call.cmd} failed: HTTP ${resp.status} without an answer`;
      }
      if (!resp.ok && parseNativeMessage(body)?.kind !== 'answer') {
        // The server's own refusal in a call's words (too busy to take it now).
        if (isCmdError(body)) throw body;
        throw `IPC: call ${call.cmd} failed: HTTP ${resp.status}`;
      }
      return body;
    },
  };
}

export function missingTransport(reason: string): Transport {
  return {
    kind: 'none',
    start() {},
    send(call) {
      return Promise.reject(`IPC: cannot call ${call.cmd}: ${reason}`);
    },
  };
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
