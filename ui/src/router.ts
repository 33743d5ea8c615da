import { useSyncExternalStore } from 'react';

export type Route =
  | { name: 'jobs' }
  | { name: 'job'; jobId: number }
  | { name: 'assistant' }
  | { name: 'spaces' }
  | { name: 'transfers' }
  | { name: 'dcc-setup' }
  | { name: 'settings' }
  | { name: 'not-found'; path: string };

/**
 * The screens the page shows.
 */
const SHOWN: ReadonlySet<Route['name']> = new Set(['jobs', 'job', 'assistant', 'spaces', 'transfers', 'dcc-setup', 'settings']);

export const DEFAULT_PATH = '/spaces';

export function isShown(route: Route): boolean {
  return route.name === 'not-found' || SHOWN.has(route.name);
}

const TOP_LEVEL: Record<string, Route> = {
  '/jobs': { name: 'jobs' },
  '/assistant': { name: 'assistant' },
  '/spaces': { name: 'spaces' },
  '/transfers': { name: 'transfers' },
  '/dcc-setup': { name: 'dcc-setup' },
  '/settings': { name: 'settings' },
};

// A job number: 1 to 12 digits, no leading zero, nothing after it.
const JOB_PATH = /^\/jobs\/([1-9][0-9]{0,11})$/;

export function matchRoute(path: string): Route {
  const top = Object.hasOwn(TOP_LEVEL, path) ? TOP_LEVEL[path] : undefined;
  if (top) return top;
  const job = JOB_PATH.exec(path);
  if (job?.[1]) return { name: 'job', jobId: Number(job[1]) };
  return { name: 'not-found', path };
}

export function jobPath(jobId: number): string {
  return `/jobs/${jobId}`;
}

type Listener = () => void;
const listeners = new Set<Listener>();

function notify(): void {
  for (const l of [...listeners]) l();
}

function currentPath(): string {
  return window.location.pathname;
}

/** Goes to a screen; the same path again adds no history entry. */
export function navigate(path: string, opts: { replace?: boolean } = {}): void {
  if (path === currentPath() && !opts.replace) return;
  if (opts.replace) window.history.replaceState(null, '', path);
  else window.history.pushState(null, '', path);
  notify();
}

let started = false;

/** Follows the browser's back and forward; the empty path opens the default screen. */
export function startRouter(): void {
  if (started) return;
  started = true;
  window.addEventListener('popstate', notify);
  if (currentPath() === '/' || currentPath() === '') {
    navigate(DEFAULT_PATH, { replace: true });
  }
}

export function subscribe(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useRoute(): Route {
  const path = useSyncExternalStore(subscribe, currentPath);
  return matchRoute(path);
}

export function usePath(): string {
  return useSyncExternalStore(subscribe, currentPath);
}
