// Wire format between the page and the native side; both transports carry the same objects.
import { CODES, FORMER_CODES, type Code } from '../generated/catalogue';
import { isRecord } from '../json';

export const CHANNEL_PREFIX = '__pmf_channel__:';

export interface CallMessage {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

/** The failure object every application command rejects with. */
export interface CmdError {
  code: Code;
  message: string;
  params?: unknown;
  retryAfterSecs?: number;
  /** The code as it came when the catalogue does not know it (`code` is then the generic one): its message is its only words. */
  unknownCode?: string;
}

/** What a rejected call carries: a CmdError, or a bare text for an unknown name or bad arguments. */
export type InvokeError = CmdError | string;

export interface AnswerMessage {
  kind: 'answer';
  id: number;
  ok: boolean;
  value: unknown;
}

export interface ChannelMessage {
  kind: 'channel';
  channel: number;
  message: unknown;
}

export interface EventMessage {
  kind: 'event';
  event: string;
  payload: unknown;
}

export type NativeMessage = AnswerMessage | ChannelMessage | EventMessage;

const KNOWN_CODES: ReadonlySet<string> = new Set(CODES);

/** The code a failure is read as when the catalogue does not know its code. */
export const GENERIC_CODE: Code = 'internal';

function isCode(text: string): text is Code {
  return KNOWN_CODES.has(text);
}

/** A code that came over the wire, a former name as today's; none for one the catalogue does not know. */
export function knownCode(text: string): Code | undefined {
  if (isCode(text)) return text;
  // Own members only: a wire text may be any name an object has ("constructor").
  return Object.hasOwn(FORMER_CODES, text) ? FORMER_CODES[text] : undefined;
}

/** A code that came over the wire, one the catalogue does not know as the generic one. */
export function readCode(text: string): Code {
  return knownCode(text) ?? GENERIC_CODE;
}

/** A CmdError whose code is one of the catalogue's. */
export function isCmdError(value: unknown): value is CmdError {
  return isRecord(value) && typeof value.message === 'string' && typeof value.code === 'string' && isCode(value.code);
}

/** A failure as it came over the wire (a rejection, a recorded reason), its code read; null for anything else. */
export function readCmdError(value: unknown): CmdError | null {
  if (!isRecord(value) || typeof value.code !== 'string' || typeof value.message !== 'string') return null;
  if (isCmdError(value)) return value;
  const known = knownCode(value.code);
  return (known ? { ...value, code: known } : { ...value, code: GENERIC_CODE, unknownCode: value.code }) as CmdError;
}

/** A rejection as the page holds it: a text, or a CmdError with its code read. */
export function readInvokeError(value: unknown): InvokeError {
  if (typeof value === 'string') return value;
  return readCmdError(value) ?? { code: GENERIC_CODE, message: '' };
}

/** Checks the shape of one native→page object; anything else is dropped by the caller. */
export function parseNativeMessage(raw: unknown): NativeMessage | null {
  if (!isRecord(raw)) return null;
  switch (raw.kind) {
    case 'answer':
      if (typeof raw.id !== 'number' || typeof raw.ok !== 'boolean') return null;
      return { kind: 'answer', id: raw.id, ok: raw.ok, value: raw.value };
    case 'channel':
      if (typeof raw.channel !== 'number') return null;
      return { kind: 'channel', channel: raw.channel, message: raw.message };
    case 'event':
      if (typeof raw.event !== 'string') return null;
      return { kind: 'event', event: raw.event, payload: raw.payload };
    default:
      return null;
  }
}

/** The most one message to the native side may be, in UTF-8 bytes; a longer call goes in pieces. */
export const MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
/** The most one call may be, in UTF-8 bytes, its pieces together. */
export const MAX_CALL_BYTES = 64 * 1024 * 1024;

/** The refusal of a call over a bound, as the native side words it too. */
export function callTooLarge(): CmdError {
  return { code: 'shell.call-too-large', message: 'the call is larger than the application takes (64 MiB)' };
}

function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d < 0xe000) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

// Room for a piece's own members around its slice.
const PIECE_FRAME_BYTES = 128;
// A code unit of a slice takes at most six bytes in the piece's text (\u001f, or a lone surrogate).
const PIECE_UNITS = Math.floor((MAX_MESSAGE_BYTES - PIECE_FRAME_BYTES) / 6);

/**
 * The texts that carry one call to the native side: the call itself, or its pieces in order
 * when it is longer than one message may be. A call over MAX_CALL_BYTES is refused here.
 */
export function callMessages(call: CallMessage): string[] | CmdError {
  const text = JSON.stringify(call);
  // At most three bytes a code unit: a short text needs no counting.
  if (text.length * 3 <= MAX_MESSAGE_BYTES) return [text];
  const bytes = utf8Length(text);
  if (bytes <= MAX_MESSAGE_BYTES) return [text];
  if (bytes > MAX_CALL_BYTES) return callTooLarge();
  const slices: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + PIECE_UNITS);
    // A surrogate pair stays in one slice.
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last < 0xdc00) end--;
    slices.push(text.slice(at, end));
    at = end;
  }
  return slices.map((slice, piece) => JSON.stringify({ id: call.id, piece, pieces: slices.length, text: slice }));
}
