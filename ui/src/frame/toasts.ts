import { useSyncExternalStore } from 'react';
import { endsSession, errorText, saysAlreadyOver } from './errorText';

export interface Toast {
  id: number;
  /** Put into words when it is read, so that a toast follows a change of the page's language. */
  readonly text: string;
  kind?: 'error' | 'info';
  /** What the toast is about; it goes when that cause goes (dismissCause). */
  cause?: string;
}

export interface ToastOptions {
  cause?: string;
}

/** How long a notice stays; a failure stays until it is closed or its cause goes. */
export const NOTICE_MS = 10_000;

let nextId = 1;
let toasts: readonly Toast[] = [];
const listeners = new Set<() => void>();
const timers = new Map<number, number>();
const MAX_TOASTS = 4;

function set(next: readonly Toast[]): void {
  for (const [id, timer] of timers) {
    if (!next.some((t) => t.id === id)) {
      window.clearTimeout(timer);
      timers.delete(id);
    }
  }
  toasts = next;
  for (const l of [...listeners]) l();
}

/** A toast whose words are made each time they are read. */
function toastOf(words: () => string, rest: Omit<Toast, 'id' | 'text'> = {}): Toast {
  return { id: nextId++, get text() { return words(); }, ...rest };
}

function push(toast: Toast): number {
  // One toast per cause: a new one replaces the last.
  const rest = toast.cause ? toasts.filter((t) => t.cause !== toast.cause) : toasts;
  set([...rest, toast].slice(-MAX_TOASTS));
  return toast.id;
}

/**
 * Shows a rejected call (CmdError, text or Error) as an error toast; one that only says that
 * what was asked about is already over goes by itself, as a notice does.
 */
export function showError(error: unknown, options: ToastOptions = {}): number {
  // Told once by the sign-in screen's notice; every screen's own toast would repeat it.
  if (endsSession(error)) return 0;
  if (saysAlreadyOver(error)) return notice(() => errorText(error), options);
  return push(toastOf(() => errorText(error), options));
}

/** Shows a failure already put into words. */
export function showErrorText(text: string, options: ToastOptions = {}): number {
  return push(toastOf(() => text, options));
}

/** Shows a plain notice (not a failure); it goes by itself after a while. */
export function showNotice(text: string, options: ToastOptions = {}): number {
  return notice(() => text, options);
}

function notice(words: () => string, options: ToastOptions): number {
  const id = push(toastOf(words, { kind: 'info', ...options }));
  timers.set(id, window.setTimeout(() => dismissToast(id), NOTICE_MS));
  return id;
}

export function dismissToast(id: number): void {
  set(toasts.filter((t) => t.id !== id));
}

/** Takes away the toasts about a cause that has gone (a session that is back, a screen left). */
export function dismissCause(cause: string): void {
  if (toasts.some((t) => t.cause === cause)) set(toasts.filter((t) => t.cause !== cause));
}

export function useToasts(): readonly Toast[] {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => toasts,
  );
}
