import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createIpc, type Ipc } from './core';
import { detectTransport, takeToken, TOKEN_KEY } from './detect';
import { ALIVE_EVENT, BROKEN_MS, missingTransport, REOPEN_MS, serveTransport, SILENT_MS, webviewTransport, type EventSourceLike } from './transport';
import { isCmdError, MAX_CALL_BYTES, MAX_MESSAGE_BYTES } from './protocol';
import { errorText } from '../frame/errorText';
import { windowCommands } from './window';

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

/** A web view whose posted calls the test reads and answers. */
function fakeWebview() {
  const posted: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  const rawTexts: string[] = [];
  const handler = {
    postMessage: vi.fn((text: string) => {
      rawTexts.push(text);
      posted.push(JSON.parse(text));
    }),
  };
  const ipc = createIpc(webviewTransport(handler));
  return { ipc, posted, rawTexts, handler };
}

describe('web view transport', () => {
  it('matches answers to calls by id, whatever their order', async () => {
    const { ipc, posted } = fakeWebview();
    const a = ipc.invoke<string>('app_settings_get');
    const b = ipc.invoke<number>('ui_flag_get', { x: 1 });
    expect(posted.map((c) => c.cmd)).toEqual(['app_settings_get', 'ui_flag_get']);
    expect(posted[0]!.args).toEqual({});
    expect(posted[1]!.args).toEqual({ x: 1 });
    expect(posted[0]!.id).not.toBe(posted[1]!.id);

    ipc.receive({ kind: 'answer', id: posted[1]!.id, ok: true, value: 42 });
    ipc.receive({ kind: 'answer', id: posted[0]!.id, ok: true, value: 'first' });
    await expect(a).resolves.toBe('first');
    await expect(b).resolves.toBe(42);
  });

  it.each([
    ['a CmdError object', { code: 'settings.invalid-zoom', message: 'zoom out of range', retryAfterSecs: 0 }],
    ['a bare string', 'Command nope not found'],
  ])('rejects an error answer with %s, unchanged', async (_label, value) => {
    const { ipc, posted } = fakeWebview();
    const p = ipc.invoke('some_cmd');
    ipc.receive({ kind: 'answer', id: posted[0]!.id, ok: false, value });
    await expect(p).rejects.toEqual(value);
  });

  it.each([
    ['a code the catalogue does not know, as the generic one', { code: 'render.from-a-newer-core', message: 'farm said no' },
      { code: 'internal', message: 'farm said no', unknownCode: 'render.from-a-newer-core' }],
    ['a name an object has, as the generic one', { code: 'constructor', message: '' }, { code: 'internal', message: '', unknownCode: 'constructor' }],
    ['a former name, as today’s', { code: 'downloads.timed-out', message: 'slow', retryAfterSecs: 3 },
      { code: 'transfers.timed-out', message: 'slow', retryAfterSecs: 3 }],
    ['neither a CmdError nor a text, as the generic one', { reason: 'odd' }, { code: 'internal', message: '' }],
  ])('rejects an error answer with %s', async (_label, value, read) => {
    const { ipc, posted } = fakeWebview();
    const p = ipc.invoke('some_cmd');
    ipc.receive({ kind: 'answer', id: posted[0]!.id, ok: false, value });
    await expect(p).rejects.toEqual(read);
  });

  it('ignores answers for unknown ids and malformed messages', async () => {
    const { ipc, posted } = fakeWebview();
    const p = ipc.invoke('x');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    ipc.receive({ kind: 'answer', id: 9999, ok: true, value: 'stray' });
    ipc.receive({ kind: 'answer', id: 'one', ok: true });
    ipc.receive(null);
    ipc.receive('text');
    warn.mockRestore();
    // A second answer to a settled call changes nothing.
    ipc.receive({ kind: 'answer', id: posted[0]!.id, ok: true, value: 'mine' });
    ipc.receive({ kind: 'answer', id: posted[0]!.id, ok: false, value: 'late' });
    await expect(p).resolves.toBe('mine');
  });

  it('serialises channels as their marker text and delivers messages in order to the right channel', () => {
    const { ipc, rawTexts } = fakeWebview();
    const gotA: unknown[] = [];
    const gotB: unknown[] = [];
    const a = new ipc.Channel<number>((m) => gotA.push(m));
    const b = new ipc.Channel<{ p: number }>((m) => gotB.push(m));
    void ipc.invoke('upload_start', { entries: [], onProgress: a, onPrepare: b });

    const text = rawTexts[0]!;
    expect(JSON.parse(text).args).toEqual({
      entries: [],
      onProgress: `__pmf_channel__:${a.id}`,
      onPrepare: `__pmf_channel__:${b.id}`,
    });
    expect(a.id).not.toBe(b.id);

    ipc.receive({ kind: 'channel', channel: a.id, message: 1 });
    ipc.receive({ kind: 'channel', channel: b.id, message: { p: 10 } });
    ipc.receive({ kind: 'channel', channel: a.id, message: 2 });
    ipc.receive({ kind: 'channel', channel: a.id, message: 3 });
    expect(gotA).toEqual([1, 2, 3]);
    expect(gotB).toEqual([{ p: 10 }]);

    a.close();
    ipc.receive({ kind: 'channel', channel: a.id, message: 4 });
    expect(gotA).toEqual([1, 2, 3]);
  });

  it('keeps channel ids unique across instances', () => {
    const one = fakeWebview().ipc;
    const two = fakeWebview().ipc;
    const ids = [new one.Channel(), new two.Channel(), new one.Channel()].map((c) => c.id);
    expect(new Set(ids).size).toBe(3);
  });

  it('delivers events to their listeners until unlisten', () => {
    const { ipc } = fakeWebview();
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    const unFirst = ipc.listen('transfers-changed', first);
    ipc.listen('transfers-changed', second);
    ipc.listen('bell-changed', other);

    ipc.receive({ kind: 'event', event: 'transfers-changed', payload: { ids: [3, 4] } });
    expect(first).toHaveBeenCalledWith({ ids: [3, 4] });
    expect(second).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();

    unFirst();
    unFirst();
    ipc.receive({ kind: 'event', event: 'transfers-changed', payload: { ids: [] } });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);
    expect(second).toHaveBeenLastCalledWith({ ids: [] });

    ipc.receive({ kind: 'event', event: 'bell-changed', payload: null });
    expect(other).toHaveBeenCalledWith(null);
  });

  it('a throwing handler does not stop the others', () => {
    const { ipc } = fakeWebview();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    ipc.listen('e', () => {
      throw new Error('boom');
    });
    ipc.listen('e', after);
    ipc.receive({ kind: 'event', event: 'e', payload: 1 });
    expect(after).toHaveBeenCalledWith(1);

    const ch = new ipc.Channel(() => {
      throw new Error('boom');
    });
    ipc.receive({ kind: 'channel', channel: ch.id, message: 1 });
    expect(err).toHaveBeenCalledTimes(2);
    err.mockRestore();
  });

  it('rejects when the message handler refuses the post', async () => {
    const ipc = createIpc(
      webviewTransport({
        postMessage: () => {
          throw new Error('handler gone');
        },
      }),
    );
    await expect(ipc.invoke('x')).rejects.toMatch(/handler gone/);
  });
});

describe('window commands', () => {
  it('call the framework commands of the main window', async () => {
    const { ipc, posted } = fakeWebview();
    const w = windowCommands(ipc);
    void w.startDragging();
    void w.minimize();
    void w.toggleMaximize();
    void w.close();
    expect(posted.map((c) => c.cmd)).toEqual([
      'plugin:window|start_dragging',
      'plugin:window|minimize',
      'plugin:window|toggle_maximize',
      'plugin:window|close',
    ]);
    expect(posted.every((c) => c.args.label === 'main')).toBe(true);
  });
});

class FakeEventSource implements EventSourceLike {
  static instances: FakeEventSource[] = [];
  onopen: ((ev: Event) => unknown) | null = null;
  onerror: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  readyState = 0;
  private named = new Map<string, (ev: MessageEvent) => unknown>();
  constructor(readonly url: string) {
    FakeEventSource.instances.push(this);
  }
  addEventListener(type: string, listener: (ev: MessageEvent) => unknown) {
    this.named.set(type, listener);
  }
  close() {
    this.readyState = 2;
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  push(obj: unknown) {
    this.onmessage?.(new MessageEvent('message', { data: typeof obj === 'string' ? obj : JSON.stringify(obj) }));
  }
  /** The server's own event, with its start id. */
  alive(startId: string) {
    this.named.get(ALIVE_EVENT)?.(new MessageEvent(ALIVE_EVENT, { data: startId }));
  }
  /** The connection failed; `closed`: the browser gives up on it (an answer that was no stream). */
  fail(closed = false) {
    this.readyState = closed ? 2 : 0;
    this.onerror?.(new Event('error'));
  }
}

type Responder = (body: { client: string; call: { id: number; cmd: string; args: unknown } }) => Response | Promise<Response>;

function fakeServe(respond: Responder, token = 'tok/en+1') {
  FakeEventSource.instances = [];
  const fetchMock = vi.fn(async (_url: string, init: RequestInit) => respond(JSON.parse(String(init.body))));
  const ipc = createIpc(
    serveTransport({
      token,
      clientId: 'client-7',
      fetch: fetchMock as unknown as typeof fetch,
      EventSource: FakeEventSource,
    }),
  );
  const es = FakeEventSource.instances[0]!;
  return { ipc, fetchMock, es };
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });

describe('serve transport', () => {
  it('posts {client, call} with the token and resolves with the answer in the response', async () => {
    const { ipc, fetchMock, es } = fakeServe(({ call }) =>
      json({ kind: 'answer', id: call.id, ok: true, value: { echo: call.args } }),
    );
    expect(es.url).toBe('/__pmf/stream?token=tok%2Fen%2B1&client=client-7');
    es.open();
    await expect(ipc.invoke('os_platform', { a: 1 })).resolves.toEqual({ echo: { a: 1 } });

    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe('/__pmf/invoke');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'content-type': 'application/json', 'x-pmf-token': 'tok/en+1' });
    const body = JSON.parse(String(init.body));
    expect(body.client).toBe('client-7');
    expect(body.call).toMatchObject({ cmd: 'os_platform', args: { a: 1 } });
    expect(typeof body.call.id).toBe('number');
  });

  it('holds calls until the stream is open, or has failed once', async () => {
    const { ipc, fetchMock, es } = fakeServe(({ call }) => json({ kind: 'answer', id: call.id, ok: true, value: 1 }));
    const p = ipc.invoke('x');
    await flush();
    expect(fetchMock).not.toHaveBeenCalled();
    es.onerror?.(new Event('error'));
    await expect(p).resolves.toBe(1);
  });

  it('reports lost channel messages when a stream that was open comes back', () => {
    const { ipc, es } = fakeServe(({ call }) => json({ kind: 'answer', id: call.id, ok: true, value: null }));
    const lost = vi.fn();
    const off = ipc.onChannelsLost(lost);
    es.onerror?.(new Event('error')); // never open yet: nothing was lost
    es.open();
    expect(lost).not.toHaveBeenCalled();
    es.onerror?.(new Event('error'));
    expect(lost).not.toHaveBeenCalled(); // only once it is back
    es.open();
    expect(lost).toHaveBeenCalledTimes(1);
    es.open();
    expect(lost).toHaveBeenCalledTimes(1);
    off();
    es.onerror?.(new Event('error'));
    es.open();
    expect(lost).toHaveBeenCalledTimes(1);
  });

  it('rejects with the CmdError of an error answer', async () => {
    const err = { code: 'auth.expired', message: 'session expired', params: { a: 1 } };
    const { ipc, es } = fakeServe(({ call }) => json({ kind: 'answer', id: call.id, ok: false, value: err }));
    es.open();
    await expect(ipc.invoke('x')).rejects.toEqual(err);
  });

  it('rejects with the CmdError the server answers when it cannot take the call now', async () => {
    const busy = { code: 'shell.busy', message: 'too many calls at once', retryAfterSecs: 1 };
    const { ipc, es } = fakeServe(() => json(busy, 503));
    es.open();
    await expect(ipc.invoke('x')).rejects.toEqual(busy);
  });

  it.each<[string, Responder, RegExp]>([
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), /Failed to fetch/],
    ['an answer for another call', ({ call }) => json({ kind: 'answer', id: call.id + 100, ok: true, value: 1 }), /no answer/],
  ])('rejects with a text on %s instead of hanging', async (_label, respond, pattern) => {
    const { ipc, es } = fakeServe(respond);
    es.open();
    const p = ipc.invoke('x');
    await expect(p).rejects.toSatisfy((e: unknown) => typeof e === 'string' && pattern.test(e));
  });

  // A call the server refuses without a call's words is still told in words, never by its status.
  it.each<[string, Responder, RegExp]>([
    ['an HTTP error without JSON', () => new Response('forbidden', { status: 403 }), /HTTP 403/],
    ['an HTTP error with other JSON', () => json({ error: 'bad token' }, 401), /HTTP 401/],
    ['a 400 that is no answer', () => json({ error: 'the call was not answered' }, 400), /HTTP 400/],
  ])('rejects in words on %s', async (_label, respond, pattern) => {
    const { ipc, es } = fakeServe(respond);
    es.open();
    const failure = await ipc.invoke('x').catch((e: unknown) => e);
    expect(isCmdError(failure) && failure.code === 'internal' && pattern.test(failure.message)).toBe(true);
    expect(errorText(failure)).toBe('Something went wrong inside the application.');
  });

  it('routes stream messages to channels and listeners', async () => {
    const { ipc, es } = fakeServe(({ call }) => json({ kind: 'answer', id: call.id, ok: true, value: null }));
    es.open();
    const got: unknown[] = [];
    const ch = new ipc.Channel((m) => got.push(m));
    const ev = vi.fn();
    ipc.listen('lifecycle-paused', ev);
    await ipc.invoke('realtime_subscribe', { onEvent: ch });
    es.push({ kind: 'channel', channel: ch.id, message: 'a' });
    es.push({ kind: 'event', event: 'lifecycle-paused', payload: true });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    es.push('not json');
    warn.mockRestore();
    es.push({ kind: 'channel', channel: ch.id, message: 'b' });
    expect(got).toEqual(['a', 'b']);
    expect(ev).toHaveBeenCalledWith(true);
  });
});

describe('serve transport: whether the core answers', () => {
  afterEach(() => vi.useRealTimers());

  it('tells a core gone quiet within a few seconds, one that answers again, and one started anew', () => {
    vi.useFakeTimers();
    const { ipc, es } = fakeServe(({ call }) => json({ kind: 'answer', id: call.id, ok: true, value: null }));
    const states: string[] = [];
    ipc.onLink((s) => states.push(s));
    es.open();
    es.alive('start-1');
    // The server speaks every 2 s: a live core is never told gone.
    for (let i = 0; i < 5; i++) {
      vi.advanceTimersByTime(2000);
      es.alive('start-1');
    }
    expect(states).toEqual([]);
    // Killed: the stream breaks, and is told within a few seconds.
    es.fail();
    vi.advanceTimersByTime(BROKEN_MS + 1000);
    expect(states).toEqual(['down']);
    vi.advanceTimersByTime(10_000);
    expect(states).toEqual(['down']);
    es.open();
    es.alive('start-1');
    expect(states).toEqual(['down', 'up']);
    // Stalled: the stream stays open and says nothing.
    vi.advanceTimersByTime(SILENT_MS - 1000);
    expect(states).toEqual(['down', 'up']);
    vi.advanceTimersByTime(2000);
    expect(states).toEqual(['down', 'up', 'down']);
    // The same start heard again (a core that was only stalled): up, nothing to read again.
    es.alive('start-1');
    expect(states).toEqual(['down', 'up', 'down', 'up']);
    // Back after a restart on the same address: another start id.
    es.fail();
    vi.advanceTimersByTime(SILENT_MS + 1000);
    es.open();
    es.alive('start-2');
    expect(states).toEqual(['down', 'up', 'down', 'up', 'down', 'up', 'restarted']);
  });

  // The artist hears of a core that stopped answering within 5 s, broken or stalled, while one that
  // beats every second is never told gone.
  it.each<[string, (es: ReturnType<typeof fakeServe>['es']) => void]>([
    ['broken', (es) => es.fail()],
    ['stalled', () => {}],
  ])('tells a %s core within 5 s', (_how, stop) => {
    vi.useFakeTimers();
    const { ipc, es } = fakeServe(({ call }) => json({ kind: 'answer', id: call.id, ok: true, value: null }));
    const states: string[] = [];
    ipc.onLink((s) => states.push(s));
    es.open();
    for (let i = 0; i < 20; i++) {
      vi.advanceTimersByTime(1000);
      es.alive('start-1');
    }
    expect(states).toEqual([]);
    stop(es);
    vi.advanceTimersByTime(5000);
    expect(states).toEqual(['down']);
  });

  it('opens the stream again when the browser gave up on it', () => {
    vi.useFakeTimers();
    const { es } = fakeServe(({ call }) => json({ kind: 'answer', id: call.id, ok: true, value: null }));
    es.open();
    es.fail(true);
    expect(FakeEventSource.instances).toHaveLength(1);
    vi.advanceTimersByTime(REOPEN_MS);
    expect(FakeEventSource.instances).toHaveLength(2);
    expect(FakeEventSource.instances[1]!.url).toBe(es.url);
  });
});

describe('missing transport', () => {
  it('rejects at once with a clear text', async () => {
    const ipc: Ipc = createIpc(missingTransport('not connected'));
    await expect(ipc.invoke('x')).rejects.toBe('IPC: cannot call x: not connected');
  });
});

describe('transport choice and token', () => {
  beforeEach(() => {
    sessionStorage.clear();
    window.history.replaceState(null, '', '/');
  });
  afterEach(() => {
    delete (window as unknown as { webkit?: unknown }).webkit;
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it('moves the token from the address into session storage', () => {
    window.history.replaceState(null, '', '/jobs/12?x=1&token=abc#frag');
    expect(takeToken(window.location, window.history, sessionStorage)).toBe('abc');
    expect(window.location.pathname + window.location.search + window.location.hash).toBe('/jobs/12?x=1#frag');
    expect(sessionStorage.getItem(TOKEN_KEY)).toBe('abc');
    // A reload finds it in storage.
    expect(takeToken(window.location, window.history, sessionStorage)).toBe('abc');
  });

  it('picks the web view when its message handler exists, serve with a token, none without', () => {
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { pmf: { postMessage() {} } } };
    expect(detectTransport(window).kind).toBe('webview');
    delete (window as unknown as { webkit?: unknown }).webkit;

    expect(detectTransport(window).kind).toBe('none');
    vi.stubGlobal('EventSource', FakeEventSource);
    window.history.replaceState(null, '', '/?token=t1');
    expect(detectTransport(window).kind).toBe('serve');
  });

  it('wires window.__pmfReceive at module load to the page API', async () => {
    const posted: string[] = [];
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: { pmf: { postMessage: (t: string) => posted.push(t) } },
    };
    const mod = await import('./index');
    expect(mod.transportKind).toBe('webview');
    expect(typeof window.__pmfReceive).toBe('function');

    const seen: unknown[] = [];
    const un = mod.listen('lifecycle-navigate', (p) => seen.push(p));
    const ch = new mod.Channel<number>();
    const got: number[] = [];
    ch.onmessage = (m) => got.push(m);
    const p = mod.invoke<string>('last_screen_get', { ch });
    const call = JSON.parse(posted[0]!);
    expect(call.args.ch).toBe(`__pmf_channel__:${ch.id}`);

    window.__pmfReceive!({ kind: 'channel', channel: ch.id, message: 5 });
    window.__pmfReceive!({ kind: 'event', event: 'lifecycle-navigate', payload: '/spaces' });
    window.__pmfReceive!({ kind: 'answer', id: call.id, ok: true, value: '/jobs' });
    await expect(p).resolves.toBe('/jobs');
    expect(got).toEqual([5]);
    expect(seen).toEqual(['/spaces']);
    un();
  });
});

// A selection over one message: entries whose paths carry quotes, non-ASCII letters and a
// character outside the BMP, so that pieces cut where escapes and surrogate pairs would break.
function largeEntries(bytes: number) {
  const entries: { path: string; rel: string; size: number }[] = [];
  const one = JSON.stringify({ path: '/home/u/"pick"/é-🎬-0000000.bin', rel: 'p/é-🎬-0000000.bin', size: 1024 });
  for (let i = 0; entries.length * one.length < bytes; i++) {
    const n = String(i).padStart(7, '0');
    entries.push({ path: `/home/u/"pick"/é-🎬-${n}.bin`, rel: `p/é-🎬-${n}.bin`, size: 1024 });
  }
  return entries;
}

const utf8 = (text: string) => new TextEncoder().encode(text).length;

/** The pieces of one call as the native side puts them together: in order, each within a message. */
function joined(texts: string[]): unknown {
  const pieces = texts.map((t) => {
    expect(utf8(t)).toBeLessThanOrEqual(MAX_MESSAGE_BYTES);
    return JSON.parse(t) as { id: number; piece: number; pieces: number; text: string };
  });
  expect(pieces.length).toBeGreaterThan(1);
  pieces.forEach((p, k) => {
    expect(p.piece).toBe(k);
    expect(p.pieces).toBe(pieces.length);
    expect(p.id).toBe(pieces[0]!.id);
  });
  return JSON.parse(pieces.map((p) => p.text).join(''));
}

describe('calls larger than one message', () => {
  const entries = largeEntries(MAX_MESSAGE_BYTES + 1024 * 1024);

  it('go through the web view in pieces that join to the call', () => {
    const rawTexts: string[] = [];
    const ipc = createIpc(webviewTransport({ postMessage: (t: string) => rawTexts.push(t) }));
    void ipc.invoke('upload_start', { entries, files: null });
    expect(joined(rawTexts)).toEqual({ id: expect.any(Number), cmd: 'upload_start', args: { entries, files: null } });
  });

  it('go through serve in pieces, each taken with 204, the answer with the last', async () => {
    const calls: unknown[] = [];
    const { ipc, es } = fakeServe((body) => {
      calls.push(body.call);
      const c = body.call as unknown as { id: number; piece: number; pieces: number };
      if (c.piece + 1 < c.pieces) return new Response(null, { status: 204 });
      return json({ kind: 'answer', id: c.id, ok: true, value: { job_id: 'job-1' } });
    });
    es.open();
    await expect(ipc.invoke('upload_start', { entries })).resolves.toEqual({ job_id: 'job-1' });
    expect(joined(calls.map((c) => JSON.stringify(c)))).toMatchObject({ cmd: 'upload_start', args: { entries } });
  });

  it('stop at a refusal of the native side and reject with it', async () => {
    const tooLarge = { code: 'shell.call-too-large', message: 'the call is larger than the application takes' };
    let sent = 0;
    const { ipc, es } = fakeServe(() => {
      sent++;
      return json(tooLarge, 413);
    });
    es.open();
    await expect(ipc.invoke('upload_start', { entries })).rejects.toEqual(tooLarge);
    expect(sent).toBe(1);
  });

  it('over the call bound are refused before anything is sent, with the code the page words', async () => {
    const posted = vi.fn();
    const ipc = createIpc(webviewTransport({ postMessage: posted }));
    const huge = 'x'.repeat(MAX_CALL_BYTES);
    await expect(ipc.invoke('upload_start', { huge })).rejects.toMatchObject({ code: 'shell.call-too-large' });
    expect(posted).not.toHaveBeenCalled();
  });
});
