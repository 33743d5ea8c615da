import { hasText, t } from '../i18n';
import { isCmdError } from '../ipc/protocol';
import { isRecord } from '../json';

const SERVER_TROUBLE = /\b(HTTP 5\d\d\b|service unavailable|bad gateway|gateway time-?out)/i;

/** The text to show for a rejected call: a known code's text, else the message. */
export function errorText(error: unknown): string {
  if (isCmdError(error)) {
    const key = `err.${error.code}`;
    if (hasText(key)) return t(key, isRecord(error.params) ? error.params : {});
    // An outage answers with the server's own words ("service unavailable"): say it as the farm's trouble.
    if (SERVER_TROUBLE.test(error.message)) return t('err.api.server-error');
    return error.message.trim() !== '' ? error.message : t('err.fallback');
  }
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error instanceof Error && error.message.trim() !== '') return error.message;
  return t('err.fallback');
}

/** Codes after which no command works until the user signs in again. */
const SESSION_ENDED = new Set(['auth.expired', 'auth.reuse-detected', 'auth.no-token']);

export function endsSession(error: unknown): boolean {
  return isCmdError(error) && SESSION_ENDED.has(error.code);
}

/** Seconds the farm asked to wait before the next try, when it said so. */
export function retryAfter(error: unknown): number | undefined {
  if (!isCmdError(error)) return undefined;
  const secs = error.retryAfterSecs;
  return typeof secs === 'number' && Number.isFinite(secs) && secs > 0 ? secs : undefined;
}
