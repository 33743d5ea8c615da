// The bell: the signed-in account's items as the native side lists them.
// The whole machinery is inert unless the version-2 interface flag is on and
// a session exists (signed in or offline); it lists only after the session
// check has answered, so a stale owner is never shown.
import { invoke, listen } from '../ipc';
import { session } from './session';
import { uiFlag } from './startup';
import { createStore } from './store';

export interface BellItem {
  id: number;
  kind: string;
  jobId: number | null;
  scene: string | null;
  textKey: string;
  /** The text's placeholder values as the native side stored them (any JSON). */
  params: unknown;
  at: number;
  read: boolean;
}

/** Newest first, as listed. */
export const bellItems = createStore<readonly BellItem[]>([]);

/** The table holds at most 200 items, so one list of 200 sees every unread one. */
export const BELL_LIST_LIMIT = 200;

function isInt(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v);
}

export function readBellItem(v: unknown): BellItem | null {
  const o = v as Record<string, unknown> | null;
  if (!o || typeof o !== 'object' || !isInt(o.id) || typeof o.textKey !== 'string') return null;
  return {
    id: o.id,
    kind: typeof o.kind === 'string' ? o.kind : '',
    jobId: isInt(o.jobId) ? o.jobId : null,
    scene: typeof o.scene === 'string' ? o.scene : null,
    textKey: o.textKey,
    params: o.params ?? null,
    at: isInt(o.at) ? o.at : 0,
    read: o.read === true,
  };
}

export function readBellList(v: unknown): BellItem[] {
  return Array.isArray(v) ? v.map(readBellItem).filter((i): i is BellItem => i !== null) : [];
}

export function unreadCount(items: readonly BellItem[]): number {
  return items.filter((i) => !i.read).length;
}

/** The failure reason the farm gave, when the item carries one. */
export function reasonCode(item: BellItem): string | null {
  const p = item.params as Record<string, unknown> | null;
  const code = p && typeof p === 'object' && !Array.isArray(p) ? p.reason_code : undefined;
  return typeof code === 'string' && code !== '' ? code : null;
}

export function bellActive(): boolean {
  const s = session.get().state;
  return uiFlag.get().ui_v2 && (s === 'signed_in' || s === 'offline');
}

// One list in flight and at most one queued behind it; a sign-out moves the
// generation on, so an answer for the account before is dropped.
let inFlight = false;
let queued = false;
let generation = 0;

export async function listBell(): Promise<void> {
  if (inFlight) {
    queued = true;
    return;
  }
  inFlight = true;
  try {
    do {
      queued = false;
      const mine = generation;
      try {
        const answer = await invoke<unknown>('bell_list', { limit: BELL_LIST_LIMIT });
        if (mine === generation && bellActive()) bellItems.set(readBellList(answer));
      } catch {
        // The next change lists again; the items shown stay.
      }
    } while (queued && bellActive());
  } finally {
    inFlight = false;
    queued = false;
  }
}

function clearBell(): void {
  generation++;
  bellItems.set([]);
}

/** Marks one item read; no event follows a mark, so the store changes here. */
export async function markBellRead(id: number): Promise<void> {
  await invoke('bell_mark_read', { ids: [id] });
  bellItems.set(bellItems.get().map((i) => (i.id === id ? { ...i, read: true } : i)));
}

export async function markAllBellRead(): Promise<void> {
  await invoke('bell_mark_read', {});
  bellItems.set(bellItems.get().map((i) => (i.read ? i : { ...i, read: true })));
}

let stops: (() => void)[] = [];

/**
 * Lists once the session check and the flag allow it, again on every
 * "bell-changed" and after every sign-in; a sign-out (or the flag going off)
 * clears the list.
 */
export function startBell(): void {
  if (stops.length > 0) return;
  let wasActive = bellActive();
  let lastState = session.get().state;
  const follow = () => {
    const active = bellActive();
    const signedIn = session.get().state === 'signed_in';
    if (!active) {
      if (wasActive || bellItems.get().length > 0) clearBell();
    } else if (!wasActive || (signedIn && lastState !== 'signed_in')) {
      void listBell();
    }
    wasActive = active;
    lastState = session.get().state;
  };
  stops = [
    session.subscribe(follow),
    uiFlag.subscribe(follow),
    listen<unknown>('bell-changed', () => {
      if (bellActive()) void listBell();
    }),
  ];
  if (wasActive) void listBell();
}

/** For tests: back to the state before the first start. */
export function resetBell(): void {
  for (const stop of stops) stop();
  stops = [];
  inFlight = false;
  queued = false;
  generation++;
  bellItems.set([]);
}
