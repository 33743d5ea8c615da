// A fake native side for the page's tests: each command answers from
// `answers`, every call is recorded, listeners are kept by event name, and
// channels are handed to the answers so a test can send on them as the
// engines do. Used as the factory of `vi.mock('./ipc', ...)`.
import { windowCommands } from '../ipc/window';

export interface FakeChannel {
  onmessage: (m: unknown) => void;
  closed: boolean;
  close(): void;
}

export const calls: { cmd: string; args: Record<string, unknown> }[] = [];
export const answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
export const handlers = new Map<string, (payload: unknown) => void>();
/** What the page registered for a transport that lost channel messages. */
export const lostHandlers = new Set<() => void>();
/** What the page registered to hear whether the native side answers. */
export const linkHandlers = new Set<(state: string) => void>();
/** What the page registered to hear about every rejected call. */
export const failHandlers = new Set<(cmd: string, error: unknown) => void>();

/** Forgets the calls and answers of the test before. */
export function resetNative(): void {
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
}

class Channel implements FakeChannel {
  onmessage: (m: unknown) => void;
  closed = false;
  constructor(h?: (m: unknown) => void) {
    this.onmessage = h ?? (() => {});
  }
  close() {
    this.closed = true;
  }
}

/** The mocked `ipc` module; `unknown` is what a command without an answer rejects with. */
export function fakeIpc(unknown: (cmd: string) => unknown) {
  const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    const fail = (e: unknown) => {
      for (const h of [...failHandlers]) h(cmd, e);
      return Promise.reject(e);
    };
    if (!a) return fail(unknown(cmd));
    try {
      return Promise.resolve(a(args)).catch(fail);
    } catch (e) {
      return fail(e);
    }
  };
  return {
    appWindow: windowCommands({ invoke: (() => Promise.resolve(null)) as never }),
    invoke,
    Channel,
    listen: (event: string, h: (payload: unknown) => void) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    },
    onCallFailed: (h: (cmd: string, error: unknown) => void) => {
      failHandlers.add(h);
      return () => failHandlers.delete(h);
    },
    onChannelsLost: (h: () => void) => {
      lostHandlers.add(h);
      return () => lostHandlers.delete(h);
    },
    onLink: (h: (state: string) => void) => {
      linkHandlers.add(h);
      return () => linkHandlers.delete(h);
    },
  };
}
