/*
 * The page side of the native bridge.
 *
 * Contract with the shell (the native side implements exactly this):
 *
 * 1. Before any page script runs (document start, top frame only) the shell defines
 *      window.__KES__ = { label: "<window label>", webview: "<web view label>" }
 *    The page learns its window label from here, never from its own address.
 *
 * 2. A call is posted through the WebKit script message handler named "kes", registered with a
 *    reply, by the shell's own top-frame bridge:
 *      window.__kesBridge.post("<command>", { ... })
 *    which sends the JSON text of {cmd, args, token}. The token is the web view's own and known
 *    only to that bridge: the shell refuses messages without it, so frames inside the page (which
 *    see the message handler too) cannot call. `args` is always a JSON object (possibly empty)
 *    of named arguments. The returned promise resolves with the reply's value (the shell answers
 *    with its JSON text, "null" for commands that answer nothing, which the bridge parses), or
 *    rejects with the error text (a string): a refused call, an unknown command, an argument
 *    error or the command's own error text.
 *
 * 3. Events reach the page by the shell evaluating
 *      window.__KES_EVENT__("<area>://<name>", <JSON payload>)
 *    in the top frame. The hook is installed by the main module at load; events that arrive
 *    before it exist are dropped.
 *
 * 4. Built-in commands of the shell are named "plugin:<module>|<command>" and take these args:
 *      plugin:window|close, destroy, set_focus, minimize, toggle_maximize, start_dragging
 *                                     { label }
 *      plugin:window|set_size         { label, width, height }      logical pixels
 *      plugin:window|set_resizable    { label, value: boolean }
 *      plugin:window|set_title        { label, value: string }
 *      plugin:window|set_position     { label, x, y }               logical pixels
 *      plugin:dialog|open             { options: { title?, directory?, multiple?, defaultPath?,
 *                                                  filters?: [{ name, extensions: [..] }],
 *                                                  addToRecent? } }
 *                                     -> path | [paths] | null when cancelled
 *      plugin:dialog|save             { options: { title?, defaultPath?, filters?, addToRecent? } }
 *                                     -> path | null
 *    addToRecent: false keeps the chosen files out of the desktop's recently used files.
 *      plugin:dialog|message          { message, title?, kind?: "info" | "warning" | "error",
 *                                       buttons?: "Ok" | "OkCancel" | "YesNo", okLabel?,
 *                                       cancelLabel? } -> null; with buttons true | false
 *      plugin:opener|open_url         { url }
 *      plugin:opener|reveal_item_in_dir { path }
 *      plugin:opener|open_path        { path }
 *    `label` names the window to act on; pages pass their own.
 */
import { nativeTransport, type BridgeLabels, type Transport } from './transport';

export type EventHandler<T = unknown> = (payload: T, event: string) => void;
export type Unlisten = () => void;

let transport: Transport = nativeTransport;
const handlers = new Map<string, Set<EventHandler>>();

function dispatchEvent(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  // A copy, so a handler that unlistens during delivery does not disturb the walk.
  for (const handler of [...set]) {
    try {
      handler(payload, name);
    } catch (e) {
      console.error(`[bridge] handler of ${name} failed`, e);
    }
  }
}

function installHook(): void {
  transport.setEventHook(dispatchEvent);
}

installHook();

/** Replaces the transport (tests); returns the previous one. */
export function setTransport(next: Transport): Transport {
  const previous = transport;
  transport = next;
  handlers.clear();
  installHook();
  return previous;
}

function labels(): BridgeLabels {
  return transport.labels() ?? { label: '', webview: '' };
}

/** Label of the window this page runs in; empty outside the program. */
export function windowLabel(): string {
  return labels().label;
}

/** Label of the web view this page runs in. */
export function webviewLabel(): string {
  return labels().webview;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e === undefined || e === null) return 'unknown error';
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// Members left undefined are left out: the native side reads an absent optional argument as none.
function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

/**
 * Calls a command. Resolves with its reply; rejects with the error text (always a string), so
 * callers may show the rejection as it stands.
 */
export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  try {
    return (await transport.post(command, withoutUndefined(args))) as T;
  } catch (e) {
    throw errorText(e);
  }
}

// Integer literals that a double cannot hold exactly, outside strings: strings are matched whole
// first and kept, so digits inside them are never touched.
const JSON_TOKEN = /"(?:[^"\\]|\\.)*"|(?<![\w.+-])-?\d{16,}(?![\d.eE])/g;

/**
 * Parses reply JSON keeping every integer exact: one beyond a double's exact range becomes a
 * bigint with the written digits, the rest parse as JSON.parse would.
 */
export function parseExactJson(text: string): unknown {
  const big = new Set<string>();
  const marked = text.replace(JSON_TOKEN, (token) => {
    if (token.startsWith('"') || Number.isSafeInteger(Number(token))) return token;
    big.add(token);
    return `"${token}"`;
  });
  if (big.size === 0) return JSON.parse(text);
  return JSON.parse(marked, (_key, value: unknown) =>
    typeof value === 'string' && big.has(value) ? BigInt(value) : value,
  );
}

/** Calls a command whose reply may hold integers beyond a double's range (see parseExactJson). */
export async function invokeExact<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const clean = withoutUndefined(args);
  let text: string;
  try {
    text = transport.postText
      ? await transport.postText(command, clean)
      : JSON.stringify((await transport.post(command, clean)) ?? null);
  } catch (e) {
    throw errorText(e);
  }
  return parseExactJson(text) as T;
}

/** Subscribes to a native event; the returned function unsubscribes. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const entry = handler as EventHandler;
  set.add(entry);
  return () => unlisten(event, entry);
}

export function unlisten(event: string, handler: EventHandler<never>): void {
  const set = handlers.get(event);
  if (!set) return;
  set.delete(handler as EventHandler);
  if (set.size === 0) handlers.delete(event);
}

/** Delivers an event as if the shell had sent it (used by tests and by local fallbacks). */
export function emitLocal(event: string, payload: unknown): void {
  dispatchEvent(event, payload);
}

/** The shell's window commands, acting on this page's own window unless told otherwise. */
export const appWindow = {
  close: (label = windowLabel()) => invoke<null>('plugin:window|close', { label }),
  destroy: (label = windowLabel()) => invoke<null>('plugin:window|destroy', { label }),
  setFocus: (label = windowLabel()) => invoke<null>('plugin:window|set_focus', { label }),
  minimize: (label = windowLabel()) => invoke<null>('plugin:window|minimize', { label }),
  toggleMaximize: (label = windowLabel()) =>
    invoke<null>('plugin:window|toggle_maximize', { label }),
  startDragging: (label = windowLabel()) => invoke<null>('plugin:window|start_dragging', { label }),
  setSize: (width: number, height: number, label = windowLabel()) =>
    invoke<null>('plugin:window|set_size', { label, width, height }),
  setResizable: (value: boolean, label = windowLabel()) =>
    invoke<null>('plugin:window|set_resizable', { label, value }),
  setTitle: (value: string, label = windowLabel()) =>
    invoke<null>('plugin:window|set_title', { label, value }),
  setPosition: (x: number, y: number, label = windowLabel()) =>
    invoke<null>('plugin:window|set_position', { label, x, y }),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
  /** False: the chosen files stay out of the desktop's recently used files. */
  addToRecent?: boolean;
}

export const dialog = {
  open: (options: OpenDialogOptions = {}) =>
    invoke<string | string[] | null>('plugin:dialog|open', { options }),
  save: (options: Omit<OpenDialogOptions, 'directory' | 'multiple'> = {}) =>
    invoke<string | null>('plugin:dialog|save', { options }),
  message: (message: string, title?: string, kind?: 'info' | 'warning' | 'error') =>
    invoke<null>('plugin:dialog|message', { message, title, kind }),
};

export const opener = {
  openUrl: (url: string) => invoke<null>('plugin:opener|open_url', { url }),
  revealItemInDir: (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { path }),
  openPath: (path: string) => invoke<null>('plugin:opener|open_path', { path }),
};
