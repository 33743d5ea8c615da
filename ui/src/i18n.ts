// The page's own texts, keyed by dotted message keys. en-US is complete; another
// locale falls back key by key to en-US, and a code nobody wrote a text for shows
// the native message.
type Catalogue = Record<string, string>;

const EN_US: Catalogue = {
  'signin.title': 'Sign in to Plover Mantic Farm',
  'signin.subtitle': 'Render in the cloud with your studio account.',
  'signin.username': 'User name or e-mail',
  'signin.password': 'Password',
  'signin.remember': 'Keep me signed in on this computer',
  'signin.submit': 'Sign in',
  'signin.busy': 'Signing in…',
  'signin.wait': 'Try again in {time}.',
  'signin.forgot': 'Forgot your password?',
  'signin.offline': 'The farm cannot be reached right now; you stay signed in and can keep working.',
  'account.signOut': 'Sign out',
  'account.credits': '{credits} credits',
  'settings.title': 'Settings',
  'settings.appearance': 'Appearance',
  'settings.theme': 'Theme',
  'settings.theme.dark': 'Dark',
  'settings.theme.light': 'Light',
  'settings.theme.system': 'Same as the system',
  'settings.window': 'Window and start-up',
  'settings.closeHides': 'Closing the window keeps the application running in the tray',
  'settings.plugins': 'Plug-ins',
  'settings.autoManagePlugins': 'Install and update the farm plug-ins of my 3D apps automatically',
  'settings.sharePluginStatus': 'Share the state of my plug-ins with the farm',
  'settings.uploads': 'Uploads',
  'settings.uploadKeepLocalPath': 'Keep the local folder structure in the cloud space',
  'settings.account': 'Account',
  'settings.signedInAs': 'Signed in as {name}',
  'settings.saved': 'Saved',
  'quit.title': 'Quit Plover Mantic?',
  'quit.body': 'Work is still in progress. Quitting now stops it.',
  'quit.ups': 'Uploads running: {n}',
  'quit.downs': 'Downloads running: {n}',
  'quit.autos': 'of which automatic: {n}',
  'quit.plugin': 'Scenes being sent from a 3D app: {names}',
  'quit.confirm': 'Quit anyway',
  'quit.cancel': 'Keep working',
  'notice.hiddenFirst': 'Plover Mantic keeps running in the tray. Open it again from the tray icon.',
  'notice.paused': 'Transfers are paused.',
  'notice.resumed': 'Transfers go on again.',
  'err.internal': 'Something went wrong inside the application.',
  'err.auth.no-token': 'You are not signed in.',
  'err.auth.expired': 'Your session has expired. Please sign in again.',
  'err.auth.refresh-failed': 'Your session could not be renewed. Please sign in again.',
  'err.auth.account-changed': 'You signed in with another account meanwhile.',
  'err.auth.reuse-detected': 'Your session was ended for safety. Please sign in again.',
  'err.auth.throttled': 'Too many attempts. Please wait a moment and try again.',
  'err.auth.lockout': 'Too many failed sign-ins. Please wait before trying again.',
  'err.auth.invalid-credentials': 'The user name or password is not right.',
  'err.auth.mfa-required': 'This account needs a second sign-in step, which the application cannot do yet. Sign in on the farm’s website.',
  'err.auth.account-disabled': 'This account is disabled. Contact support.',
  'err.auth.account-not-verified': 'This account is not verified yet. Follow the link in the e-mail the farm sent you.',
  'err.auth.server-error': 'The farm could not sign you in just now. Please try again later.',
  'err.net.unreachable': 'The farm cannot be reached. Check your internet connection.',
  'err.api.server-error': 'The farm had a problem answering. Please try again later.',
  'err.api.bad-response': 'The farm sent an answer the application does not understand.',
  'err.job.not-found': 'This render job was not found.',
  'err.downloads.disk-full': 'The download folder’s disk is full.',
  'err.downloads.dest-invalid': 'The download folder cannot be used.',
  'err.downloads.already-running': 'This download is already running.',
  'err.render.out-of-money': 'Your credits are not enough for this render.',
  'err.shell.open-failed': 'The item could not be opened.',
  'err.settings.invalid': 'The setting could not be saved.',
  'err.lifecycle.stale-quit': 'A newer quit question is open.',
  'err.fallback': 'Something went wrong.',
};

const DE_DE: Catalogue = {
  'signin.submit': 'Anmelden',
  'signin.password': 'Passwort',
  'account.signOut': 'Abmelden',
  'settings.title': 'Einstellungen',
};

const CATALOGUES: Record<string, Catalogue> = { 'en-US': EN_US, 'de-DE': DE_DE };

let locale = 'en-US';

export function setLocale(tag: string): void {
  locale = Object.hasOwn(CATALOGUES, tag) ? tag : 'en-US';
  document.documentElement.lang = locale;
}

export function hasText(key: string): boolean {
  return Object.hasOwn(EN_US, key);
}

/** The text of a key with {name} placeholders filled; an unknown key shows itself. */
export function t(key: string, params: Record<string, unknown> = {}): string {
  const cat = CATALOGUES[locale] ?? EN_US;
  const text = (Object.hasOwn(cat, key) ? cat[key] : undefined) ?? (Object.hasOwn(EN_US, key) ? EN_US[key] : key)!;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );
}

/** "1 min 05 s", "42 s": a short wait told plainly. */
export function formatWait(secs: number): string {
  const s = Math.max(0, Math.ceil(secs));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  const rest = s % 60;
  return rest === 0 ? `${m} min` : `${m} min ${String(rest).padStart(2, '0')} s`;
}
