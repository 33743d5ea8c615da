// The user's desktop notification preferences, as the native side stores them.
import { invoke } from '../ipc';
import { createStore } from './store';

export type NotifyKind = 'failed' | 'completed' | 'marda';

export interface NotifyPrefs {
  enabled: boolean;
  asked: boolean;
  /** Canonical: failed, completed, marda, each at most once, in that order. */
  kinds: NotifyKind[];
}

const ORDER: readonly NotifyKind[] = ['failed', 'completed', 'marda'];

export const notifyPrefs = createStore<NotifyPrefs | null>(null);

export function readNotifyPrefs(v: unknown): NotifyPrefs | null {
  const o = v as Record<string, unknown> | null;
  if (!o || typeof o !== 'object' || typeof o.enabled !== 'boolean' || typeof o.asked !== 'boolean') return null;
  const kinds = Array.isArray(o.kinds) ? o.kinds : [];
  return { enabled: o.enabled, asked: o.asked, kinds: ORDER.filter((k) => kinds.includes(k)) };
}

function take(answer: unknown): void {
  const p = readNotifyPrefs(answer);
  if (p) notifyPrefs.set(p);
}

export async function loadNotifyPrefs(): Promise<void> {
  take(await invoke<unknown>('notify_prefs_get'));
}

/**
 * Turning notifications on for the first time asks for permission once and
 * stores that it was asked; every other change only sets the switch.
 */
export async function setNotifyEnabled(enabled: boolean): Promise<void> {
  const now = notifyPrefs.get();
  if (enabled && now && !now.asked) {
    const answer = await invoke<unknown>('notify_permission_request');
    take(await invoke<unknown>('notify_prefs_set', { enabled: answer === 'granted', asked: true }));
    return;
  }
  take(await invoke<unknown>('notify_prefs_set', { enabled }));
}

/** The whole kinds list goes with each change; kinds the page does not show stay as stored. */
export async function setNotifyKind(kind: NotifyKind, on: boolean): Promise<void> {
  const kinds = notifyPrefs.get()?.kinds ?? [];
  const next = ORDER.filter((k) => (k === kind ? on : kinds.includes(k)));
  take(await invoke<unknown>('notify_prefs_set', { kinds: next }));
}
