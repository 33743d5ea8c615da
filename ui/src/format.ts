// Numbers of long operations, told plainly.
import { currentLocale, formatNumber, t } from './i18n';

// Decimal units, as the storage counts them, each spelled one way in every language
// (Intl would write "500 KB" in Japanese, "500kB" in Korean, "500 ko" in French).
const UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

// The space a language puts between a number and its unit (French a narrow no-break
// space); a language whose own pattern has none gets a plain one, so every size reads alike.
const unitSpaces = new Map<string, string>();
function unitSpace(): string {
  const locale = currentLocale();
  let space = unitSpaces.get(locale);
  if (space === undefined) {
    const parts = new Intl.NumberFormat(locale, { style: 'unit', unit: 'kilobyte', unitDisplay: 'short' }).formatToParts(1);
    const between = parts.find((p) => p.type === 'literal' && /^\s+$/u.test(p.value))?.value;
    space = between ?? ' ';
    unitSpaces.set(locale, space);
  }
  return space;
}

export function formatBytes(n: number): string {
  return bytesIn(n, null, 0, false);
}

/**
 * A size in the unit of `unitOf` (its own unit when null) with `extra` more digits;
 * `down` cuts instead of rounding, so that a part never reads as the whole.
 */
function bytesIn(n: number, unitOf: number | null, extra: number, down: boolean): string {
  if (!Number.isFinite(n) || n < 0) return '—';
  let u = 0;
  for (let v = unitOf ?? n; v >= 1000 && u < UNITS.length - 1; v /= 1000) u++;
  const v = n / 1000 ** u;
  if (u === 0) return `${formatNumber(down ? Math.floor(v) : v)}${unitSpace()}${UNITS[0]}`;
  const digits = ((unitOf ?? n) / 1000 ** u < 10 ? 1 : 0) + extra;
  const scale = 10 ** digits;
  const shown = down ? Math.floor(v * scale) / scale : Number(v.toFixed(digits));
  const number = formatNumber(shown, { minimumFractionDigits: digits, maximumFractionDigits: digits });
  return `${number}${unitSpace()}${UNITS[u]}`;
}

/**
 * The bytes done and the total, "171 MB" and "172 MB": done is never rounded up,
 * and while any byte is left it never reads the same as the total.
 */
export function formatBytesOf(done: number, total: number): { done: string; total: string } {
  const whole = formatBytes(total);
  if (!(total > 0) || !(done >= 0) || done >= total) return { done: formatBytes(Math.min(done, Math.max(total, 0))), total: whole };
  const own = bytesIn(done, null, 0, true);
  if (own !== whole) return { done: own, total: whole };
  for (let extra = 1; extra <= 2; extra++) {
    const part = bytesIn(done, total, extra, true);
    const all = bytesIn(total, total, extra, false);
    if (part !== all) return { done: part, total: all };
  }
  return { done: bytesIn(done, total, 2, true), total: bytesIn(total, total, 2, false) };
}

export function formatSpeed(bytesPerSec: number | null | undefined): string {
  if (bytesPerSec == null || !Number.isFinite(bytesPerSec) || bytesPerSec <= 0) return '';
  return `${formatBytes(bytesPerSec)}/s`;
}

/** A remaining time; a negative or unknown one (the engine sends -1) shows nothing. */
export function formatEta(secs: number | null | undefined): string {
  if (secs == null || !Number.isFinite(secs) || secs < 0) return '';
  const s = Math.round(secs);
  const m = Math.floor(s / 60);
  const time = s < 60 ? `${s} s` : m < 60 ? `${m} min ${String(s % 60).padStart(2, '0')} s` : `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, '0')} min`;
  return t('time.left', { time });
}

/** Done as a fraction 0..1 of the total; an unknown total is 0. */
export function fraction(done: number, total: number): number {
  if (!(total > 0) || !(done > 0)) return 0;
  return Math.min(1, done / total);
}

export function formatTime(unixSecs: number | null | undefined): string {
  if (unixSecs == null) return '';
  return new Date(unixSecs * 1000).toLocaleString(currentLocale(), {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

/** A date the farm sent as text (ISO 8601 and the like), the page's way; a text that is no date stays as it is. */
export function formatDateText(text: string | null | undefined): string {
  if (text == null || text.trim() === '') return '';
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? text : formatTime(Math.floor(ms / 1000));
}
