// A stand-in for the native bridge: records every call and answers from per-command handlers.
import { setTransport } from '../src/bridge';
import type { EventHook, Transport } from '../src/transport';

export type Handler = (args: Record<string, unknown>) => unknown;

/** A reply given as the JSON text the shell writes (for replies JSON.stringify cannot make). */
export class RawReply {
  constructor(readonly text: string) {}
}
export const rawReply = (text: string) => new RawReply(text);

export interface MockBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  /** Delivers an event the way the shell does, through the page's event hook. */
  emit(name: string, payload: unknown): void;
  argsOf(cmd: string): Record<string, unknown>[];
}

export function mockBridge(label: string, handlers: Record<string, Handler> = {}): MockBridge {
  let hook: EventHook = () => {};
  const mock: MockBridge = {
    calls: [],
    handlers,
    emit: (name, payload) => hook(name, payload),
    argsOf: (cmd) => mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
  const answer = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    mock.calls.push({ cmd, args });
    const handler = mock.handlers[cmd];
    // Window commands answer null unless a test says otherwise.
    if (!handler) {
      if (cmd.startsWith('plugin:window|')) return null;
      throw `command ${cmd} not found`;
    }
    return handler(args);
  };
  const transport: Transport = {
    labels: () => ({ label, webview: label }),
    post: async (cmd, args) => {
      const value = await answer(cmd, args);
      return value instanceof RawReply ? JSON.parse(value.text) : value;
    },
    postText: async (cmd, args) => {
      const value = await answer(cmd, args);
      return value instanceof RawReply ? value.text : JSON.stringify(value ?? null);
    },
    setEventHook: (h) => {
      hook = h;
    },
  };
  setTransport(transport);
  return mock;
}

/** A promise with its resolve and reject at hand, for calls a test answers later. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
