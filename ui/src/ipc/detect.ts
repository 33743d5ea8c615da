import {
  missingTransport,
  serveTransport,
  webviewTransport,
  type EventSourceLike,
  type Transport,
  type WebkitHandler,
} from './transport';

export const TOKEN_KEY = 'pmf.token';

/**
 * Takes the serve token from `?token=` into session storage and removes it from the
 * address bar, so it is neither bookmarked nor shown; a reload finds it in storage.
 */
export function takeToken(location: Location, history: History, storage: Storage | null): string | null {
  const url = new URL(location.href);
  const fromUrl = url.searchParams.get('token');
  if (fromUrl !== null && fromUrl !== '') {
    try {
      storage?.setItem(TOKEN_KEY, fromUrl);
    } catch {
      // Storage may be refused; the token still works for this page load.
    }
    url.searchParams.delete('token');
    history.replaceState(history.state, '', url.pathname + url.search + url.hash);
    return fromUrl;
  }
  try {
    return storage?.getItem(TOKEN_KEY) ?? null;
  } catch {
    return null;
  }
}

export function randomClientId(crypto: Crypto): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

interface PmfWindow {
  webkit?: { messageHandlers?: { pmf?: WebkitHandler } };
  EventSource?: new (url: string) => EventSourceLike;
}

export function detectTransport(win: Window): Transport {
  const pmfWin = win as unknown as PmfWindow;
  const handler = pmfWin.webkit?.messageHandlers?.pmf;
  if (handler) return webviewTransport(handler);

  let storage: Storage | null = null;
  try {
    storage = win.sessionStorage;
  } catch {
    storage = null;
  }
  const token = takeToken(win.location, win.history, storage);
  if (token === null) {
    return missingTransport(
      'the page is not connected to the application (open it from the application, or with the ?token= address that pmf-harness serve prints)',
    );
  }
  const EventSourceCtor = pmfWin.EventSource;
  if (typeof win.fetch !== 'function' || typeof EventSourceCtor !== 'function') {
    return missingTransport('this browser lacks fetch or EventSource');
  }
  return serveTransport({
    token,
    clientId: randomClientId(win.crypto),
    fetch: win.fetch.bind(win),
    EventSource: EventSourceCtor,
  });
}
