import { hasText, t } from '../i18n';
import type { Code } from '../generated/catalogue';
import { readCmdError } from '../ipc/protocol';
import { isRecord } from '../json';

/** A list param's items: each by its own text (err.<code>.<param>.<item>) where it has one, comma-separated. */
function listText(code: string, param: string, items: unknown[]): string {
  return items
    .map((item) => {
      const key = `err.${code}.${param}.${String(item)}`;
      return hasText(key) ? t(key) : String(item);
    })
    .join(', ');
}

/**
 * The text to show for a rejected call, a recorded reason or a start notice: the code's
 * text in the page's language, filled with the code's params; a code with a `detail`
 * param has a text of its own for that detail. The core sends every failure as a code
 * (src/command/error_codes.json); only a code unknown to the page (a newer core's) shows the
 * message that came with it.
 */
export function errorText(failure: unknown): string {
  const error = readCmdError(failure);
  if (error?.unknownCode !== undefined) return error.message.trim() !== '' ? error.message : t('err.fallback');
  if (error) {
    const params = Object.fromEntries(
      Object.entries(isRecord(error.params) ? error.params : {}).map(([k, v]) => [
        k,
        Array.isArray(v) ? listText(error.code, k, v) : v,
      ]),
    );
    const detail = typeof params.detail === 'string' ? params.detail : null;
    const detailed = `err.${error.code}.${detail}`;
    if (detail && hasText(detailed)) return t(detailed, params);
    const key = `err.${error.code}`;
    if (hasText(key)) return t(key, params);
    return error.message.trim() !== '' ? error.message : t('err.fallback');
  }
  if (typeof failure === 'string' && failure.trim() !== '') return failure;
  if (failure instanceof Error && failure.message.trim() !== '') return failure.message;
  return t('err.fallback');
}

/** The codes of a failure that a new try may get past: the farm or its storage did not answer. */
const UNREACHABLE = new Set<Code>(['net.unreachable', 'transfers.timed-out', 'transfers.storage-error', 'transfers.storage-busy']);

/** A failure that a new try may get past: the farm or its storage did not answer. */
export function isUnreachable(error: unknown): boolean {
  const e = readCmdError(error);
  return e !== null && UNREACHABLE.has(e.code);
}

/** Codes that only say that what a call was about has ended meanwhile: nothing is left to mend. */
const ALREADY_OVER = new Set<Code>(['transfers.unknown-id']);

export function saysAlreadyOver(error: unknown): boolean {
  const e = readCmdError(error);
  return e !== null && ALREADY_OVER.has(e.code);
}

/** Codes after which no command works until the user signs in again. */
const SESSION_ENDED = new Set<Code>(['auth.expired', 'auth.reuse-detected', 'auth.no-token']);

export function endsSession(error: unknown): boolean {
  const e = readCmdError(error);
  return e !== null && SESSION_ENDED.has(e.code);
}

/** Seconds the farm asked to wait before the next try, when it said so. */
export function retryAfter(error: unknown): number | undefined {
  const secs = readCmdError(error)?.retryAfterSecs;
  return typeof secs === 'number' && Number.isFinite(secs) && secs > 0 ? secs : undefined;
}
