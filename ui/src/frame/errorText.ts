import { isCmdError } from '../ipc/protocol';

// English texts for the codes the page knows; any other code shows the native message.
const KNOWN_CODES: Record<string, string> = {
  internal: 'Something went wrong inside the application.',
  'auth.no-token': 'You are not signed in.',
  'auth.expired': 'Your session has expired. Please sign in again.',
  'auth.refresh-failed': 'Your session could not be renewed. Please sign in again.',
  'auth.account-changed': 'You signed in with another account meanwhile.',
  'auth.reuse-detected': 'Your session was ended for safety. Please sign in again.',
  'auth.throttled': 'Too many attempts. Please wait a moment and try again.',
  'auth.lockout': 'Too many failed sign-ins. Please wait before trying again.',
  'net.unreachable': 'The farm cannot be reached. Check your internet connection.',
  'api.server-error': 'The farm had a problem answering. Please try again later.',
  'api.bad-response': 'The farm sent an answer the application does not understand.',
  'job.not-found': 'This render job was not found.',
  'downloads.disk-full': 'The download folder’s disk is full.',
  'downloads.dest-invalid': 'The download folder cannot be used.',
  'downloads.already-running': 'This download is already running.',
  'render.out-of-money': 'Your credits are not enough for this render.',
  'shell.open-failed': 'The item could not be opened.',
};

const FALLBACK = 'Something went wrong.';

/** The text to show for a rejected call: a known code's text, else the message. */
export function errorText(error: unknown): string {
  if (isCmdError(error)) {
    const known = Object.hasOwn(KNOWN_CODES, error.code) ? KNOWN_CODES[error.code] : undefined;
    if (known !== undefined) return known;
    return error.message.trim() !== '' ? error.message : FALLBACK;
  }
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error instanceof Error && error.message.trim() !== '') return error.message;
  return FALLBACK;
}
