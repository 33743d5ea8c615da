// Wire format between the page and the native side; both transports carry the same objects.
import { isRecord } from '../json';

export const CHANNEL_PREFIX = '__pmf_channel__:';

export interface CallMessage {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

/** The failure object every application command rejects with. */
export interface CmdError {
  code: string;
  message: string;
  params?: unknown;
  retryAfterSecs?: number;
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

export function isCmdError(value: unknown): value is CmdError {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === 'string' && typeof v.message === 'string';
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
