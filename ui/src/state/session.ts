import { endsSession } from '../frame/errorText';
import { dismissCause, showNotice } from '../frame/toasts';
import { hasText, t, type TextKey } from '../i18n';
import { invoke, onCallFailed } from '../ipc';
import { isCmdError } from '../ipc/protocol';
import { refreshUiFlag, uiFlag } from './startup';
import { createStore } from './store';

export interface UserRef {
  id: number | null;
  email: string | null;
  username: string | null;
}

export interface CurrentUser {
  user: UserRef;
  space_prefix: string;
  features: { ui_v2: boolean };
}

export interface LoginResult extends CurrentUser {
  credits: number | null;
  /** False when the system's credential store refused to keep the sign-in. */
  remembered?: boolean;
}

export type SessionWord = 'signed_in' | 'signed_out' | 'offline';

export interface Session {
  /** "checking" until the first answer of the native side. */
  state: SessionWord | 'checking';
  user: CurrentUser | null;
  credits: number | null;
}

export const session = createStore<Session>({ state: 'checking', user: null, credits: null });

/** The user name of the session that ended by itself, for the sign-in screen to fill in. */
export const lastUserName = createStore<string>('');

/**
 * Why the session ended by itself, as the sign-in screen says it until the user is
 * back in; null after a sign-out of the user's own, or before any session ended.
 */
export const sessionEndReason = createStore<TextKey | null>(null);

// The toast about the keyring: it goes when a session is back or has gone.
const KEYRING_CAUSE = 'keyring';

/**
 * The session ended without the user signing out (expired, ended by the farm):
 * the sign-in screen comes back with the user name filled in and says why. The
 * reason stays with the screen, however late the user comes back to the window.
 */
export function endSession(reason: TextKey): void {
  const name = session.get().user?.user;
  const typed = name?.username || name?.email || '';
  if (typed) lastUserName.set(typed);
  sessionEndReason.set(reason);
  session.set({ state: 'signed_out', user: null, credits: null });
  dismissCause(KEYRING_CAUSE);
}

export function displayName(u: UserRef | undefined | null): string {
  return u?.username || u?.email || (u?.id != null ? `#${u.id}` : '');
}

/** Asks whether a session exists; a failed check counts as signed out. */
export async function checkSession(): Promise<void> {
  let state: SessionWord = 'signed_out';
  try {
    const word = await invoke<unknown>('auth_session_state');
    // A shell without the command (or a test fake) answers nothing: keep the frame.
    state = word === 'signed_out' || word === 'offline' || word === 'signed_in' ? word : 'signed_in';
  } catch {
    state = 'signed_out';
  }
  let user: CurrentUser | null = null;
  if (state === 'signed_in') {
    user = await invoke<CurrentUser | null>('auth_current_user').catch(() => null);
  }
  session.set({ state, user: user ?? null, credits: null });
}

export async function signIn(username: string, password: string, remember: boolean): Promise<void> {
  const r = await invoke<LoginResult>('auth_login', { username, password, remember });
  // The tree that the account runs decides which rows Settings shows (zoom
  // among them); the stored flag follows from now on.
  if (typeof r?.features?.ui_v2 === 'boolean') uiFlag.set({ ui_v2: r.features.ui_v2, known: true });
  else await refreshUiFlag();
  session.set({ state: 'signed_in', user: r, credits: r.credits ?? null });
  sessionEndReason.set(null);
  if (remember && r.remembered === false) showNotice(t('signin.sessionOnly'), { cause: KEYRING_CAUSE });
}

/**
 * Takes the page to the sign-in screen when any call finds the session gone,
 * with one notice saying why. Answers the function that stops watching.
 */
export function watchSessionEnd(): () => void {
  return onCallFailed((_cmd, error) => {
    if (!endsSession(error) || !isCmdError(error)) return;
    const was = session.get().state;
    if (was !== 'signed_in' && was !== 'offline') return;
    const key = `err.${error.code}`;
    endSession(hasText(key) ? key : 'err.auth.expired');
  });
}

export async function signOut(): Promise<void> {
  await invoke('auth_logout');
  sessionEndReason.set(null);
  session.set({ state: 'signed_out', user: null, credits: null });
  dismissCause(KEYRING_CAUSE);
}
