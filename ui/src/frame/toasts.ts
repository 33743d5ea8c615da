import { useSyncExternalStore } from 'react';
import { endsSession, errorText } from './errorText';

export interface Toast {
  id: number;
  text: string;
  kind?: 'error' | 'info';
}

let nextId = 1;
let toasts: readonly Toast[] = [];
const listeners = new Set<() => void>();
const MAX_TOASTS = 4;

function set(next: readonly Toast[]): void {
  toasts = next;
  for (const l of [...listeners]) l();
}

/** Shows a rejected call (CmdError, text or Error) as an error toast. */
export function showError(error: unknown): number {
  // Told once by the sign-in screen's notice; every screen's own toast would repeat it.
  if (endsSession(error)) return 0;
  const toast = { id: nextId++, text: errorText(error) };
  set([...toasts, toast].slice(-MAX_TOASTS));
  return toast.id;
}

/** Shows a failure already put into words. */
export function showErrorText(text: string): number {
  const toast: Toast = { id: nextId++, text };
  set([...toasts, toast].slice(-MAX_TOASTS));
  return toast.id;
}

/** Shows a plain notice (not a failure). */
export function showNotice(text: string): number {
  const toast: Toast = { id: nextId++, text, kind: 'info' };
  set([...toasts, toast].slice(-MAX_TOASTS));
  return toast.id;
}

export function dismissToast(id: number): void {
  set(toasts.filter((t) => t.id !== id));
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
