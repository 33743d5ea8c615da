import { callMessages, isCmdError, parseNativeMessage, type CallMessage, type CmdError } from './protocol';

/**
 * Whether the native side answers, as a transport sees it: `down` when it went quiet (its
 * process ended, or it no longer answers), `up` when it is heard again, `restarted` when
 * what answers now is a new start of it, which knows nothing of what the page holds.
 */
export type LinkState = 'up' | 'down' | 'restarted';

/**
 * One way of reaching the native side. `send` delivers a call; a transport whose answer
 * comes back with the request (serve) resolves with that answer object, the web view
 * transport resolves with undefined and its answer arrives through `deliver` later.
 * A failure to deliver the call rejects with a text.
 */
export interface Transport {
  readonly kind: 'webview' | 'serve' | 'none';
  /**
   * `lost` runs when messages may have been missed (a stream that dropped and came back);
   * `link` hears whether the native side answers (a transport that cannot tell never calls it).
   */
  start(deliver: (raw: unknown) => void, lost?: () => void, link?: (state: LinkState) => void): void;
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
      const texts = callMessages(call);
      if (!Array.isArray(texts)) return Promise.reject(texts);
      try {
        // All in one go, so no other call's pieces come between them.
        for (const text of texts) handler.postMessage(text);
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
  readonly readyState: number;
  addEventListener(type: string, listener: (ev: MessageEvent) => unknown): void;
  close(): void;
}

/** The stream's own event (the server's start id), sent as it opens and every second when nothing else goes. */
export const ALIVE_EVENT = 'alive';
/**
 * Nothing heard for this long on an open stream (four of the server's beats): the native side no longer
 * answers. With the check below, told within 5 s.
 */
export const SILENT_MS = 3900;
/** A stream that broke and did not come back within this long: the native side is gone. */
export const BROKEN_MS = 1500;
/** A stream the browser gave up on is opened again this often. */
export const REOPEN_MS = 3000;
const CLOSED = 2;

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
    start(deliver, lost, link) {
      const url =
        '/__pmf/stream?token=' +
        encodeURIComponent(opts.token) +
        '&client=' +
        encodeURIComponent(opts.clientId);
      // Channel messages sent while the stream was down are gone, and the
      // native side ends the channels it could not reach.
      let opened = false;
      let broken = false;
      // The liveness of the other side, from what the stream brings: the server
      // speaks every second, so a stream silent for longer than SILENT_MS has nobody behind it.
      let heardAt = Date.now();
      let up = true;
      let startId: string | null = null;
      const tell = (now: 'up' | 'down') => {
        if ((now === 'up') === up) return;
        up = now === 'up';
        link?.(now);
      };
      const heard = () => {
        heardAt = Date.now();
        tell('up');
      };
      const open = () => {
        const es = new opts.EventSource(url);
        es.onopen = () => {
          markReady();
          if (broken) lost?.();
          broken = false;
          opened = true;
          heard();
        };
        es.onerror = () => {
          markReady();
          if (opened) broken = true;
          // A broken stream counts as gone sooner than a silent one.
          heardAt = Math.min(heardAt, Date.now() - SILENT_MS + BROKEN_MS);
          // The browser tries again by itself, except after an answer that was no stream.
          if (es.readyState === CLOSED) setTimeout(open, REOPEN_MS);
        };
        es.onmessage = (ev: MessageEvent) => {
          heard();
          let raw: unknown;
          try {
            raw = JSON.parse(String(ev.data));
          } catch {
            console.warn('IPC: dropped a stream message that is not JSON');
            return;
          }
          deliver(raw);
        };
        es.addEventListener(ALIVE_EVENT, (ev: MessageEvent) => {
          const id = String(ev.data);
          if (startId !== null && id !== startId) {
            startId = id;
            link?.('restarted');
          }
          startId = id;
          heard();
        });
      };
      open();
      setInterval(() => {
        if (Date.now() - heardAt > SILENT_MS) tell('down');
      }, 1000);
    },
    async send(call) {
      const texts = callMessages(call);
      if (!Array.isArray(texts)) throw texts;
      await ready;
      let resp: Response | undefined;
      for (const text of texts) {
        try {
          resp = await opts.fetch('/__pmf/invoke', {
            method: 'POST',
            headers: { 'content-type': 'application/json', 'x-pmf-token': opts.token },
            body: `{"client":${JSON.stringify(opts.clientId)},"call":${text}}`,
          });
        } catch (e) {
          throw `IPC: call ${call.cmd} failed: ${errorText(e)}`;
        }
        // A piece taken; anything else (the answer, a refusal) ends the call.
        if (resp.status !== 204) break;
      }
      if (!resp || resp.status === 204) throw `IPC: call ${call.cmd} got no answer`;
      // A refusal without a call's words still reaches the artist in words, never as its status.
      const refused = (message: string): CmdError => ({ code: 'internal', message });
      let body: unknown;
      try {
        body = await resp.json();
      } catch {
        throw refused(`IPC: call ${call.cmd} failed: HTTP ${resp.status} without an answer`);
      }
      if (!resp.ok && parseNativeMessage(body)?.kind !== 'answer') {
        // The server's own refusal in a call's words (too busy to take it now).
        if (isCmdError(body)) throw body;
        throw refused(`IPC: call ${call.cmd} failed: HTTP ${resp.status}`);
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
