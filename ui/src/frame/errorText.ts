import { hasText, t, type TextKey } from '../i18n';
import { isCmdError } from '../ipc/protocol';
import { isRecord } from '../json';

const SERVER_TROUBLE = /\b(HTTP 5\d\d\b|service unavailable|bad gateway|gateway time-?out)/i;

// The reasons a download run records in its own words (the core decides
// them where a file fails), and the text of each.
const DOWNLOAD_REASONS: ReadonlyMap<string, TextKey> = new Map<string, TextKey>([
  ['no space left on disk', 'err.downloads.disk-full'],
  ['cannot write to the download folder', 'err.downloads.dest-invalid'],
  ['timed out', 'err.net.unreachable'],
  ['network error', 'err.net.unreachable'],
  ['integrity check failed', 'err.downloads.integrity'],
  ['incomplete download', 'err.downloads.incomplete'],
  ['unsafe file path', 'err.downloads.unsafe-path'],
]);

/** The text of a reason a transfer recorded: a code, or one of the download run's own words. */
function reasonText(reason: string): string | null {
  const key = DOWNLOAD_REASONS.get(reason.trim());
  if (key) return t(key);
  const status = /^HTTP (\d{3})$/.exec(reason.trim());
  if (status) return Number(status[1]) >= 500 ? t('err.api.server-error') : t('err.downloads.refused', { status: status[1] });
  return null;
}

/**
 * The text to show for a rejected call or a recorded reason: the code's text in the
 * page's language, filled with the code's params; a code with a `detail` param has
 * a text of its own for that detail. Only an unknown code shows the core's message.
 */
export function errorText(error: unknown): string {
  if (isCmdError(error)) {
    // A list param (the missing files) shows as its names, comma-separated.
    const params = Object.fromEntries(
      Object.entries(isRecord(error.params) ? error.params : {}).map(([k, v]) => [k, Array.isArray(v) ? v.join(', ') : v]),
    );
    const detail = typeof params.detail === 'string' ? params.detail : null;
    const detailed = `err.${error.code}.${detail}`;
    if (detail && hasText(detailed)) return t(detailed, params);
    const key = `err.${error.code}`;
    if (hasText(key)) return t(key, params);
    const known = reasonText(error.code);
    if (known) return known;
    // An outage answers with the server's own words ("service unavailable"): say it as the farm's trouble.
    if (SERVER_TROUBLE.test(error.message)) return t('err.api.server-error');
    return error.message.trim() !== '' ? error.message : t('err.fallback');
  }
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error instanceof Error && error.message.trim() !== '') return error.message;
  return t('err.fallback');
}

/** A failure that a new try may get past: the farm or its storage did not answer. */
export function isUnreachable(error: unknown): boolean {
  if (!isCmdError(error)) return false;
  return error.code === 'net.unreachable' || DOWNLOAD_REASONS.get(error.code.trim()) === 'err.net.unreachable';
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
