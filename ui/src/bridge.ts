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
 *    `label` names the window to act on; pages pass their own. ShellArgs below lists them all.
 *
 * 5. Every other command is the catalogue's (src/commands/catalogue.tsv). Its arguments and reply
 *    types come from catalogue.gen.ts, written from the catalogue, so a command the catalogue does
 *    not have, or a wrong argument, fails the type check.
 */
import type { CatalogueArgs, CatalogueReplies } from './catalogue.gen';
import { nativeTransport, type BridgeLabels, type Transport } from './transport';

interface Position {
  x: number;
  y: number;
}

interface Size {
  width: number;
  height: number;
}

/** The named arguments of the shell's built-in commands. */
export interface ShellArgs {
  'plugin:window|close': { label: string };
  'plugin:window|destroy': { label: string };
  'plugin:window|set_focus': { label: string };
  'plugin:window|minimize': { label: string };
  'plugin:window|toggle_maximize': { label: string };
  'plugin:window|start_dragging': { label: string };
  'plugin:window|start_resize_dragging': { label: string; direction: string };
  'plugin:window|set_size': { label: string; width: number; height: number };
  'plugin:window|set_resizable': { label: string; value: boolean };
  'plugin:window|set_title': { label: string; value: string };
  /** `physical`: x and y are physical pixels. */
  'plugin:window|set_position': { label: string; x: number; y: number; physical?: boolean };
  'plugin:window|outer_position': { label: string };
  'plugin:window|inner_size': { label?: string };
  'plugin:window|scale_factor': { label?: string };
  'plugin:dialog|open': { options: OpenDialogOptions };
  'plugin:dialog|save': { options: Omit<OpenDialogOptions, 'directory' | 'multiple'> };
  'plugin:dialog|message': {
    message: string;
    title?: string;
    kind?: 'info' | 'warning' | 'error';
    buttons?: 'Ok' | 'OkCancel' | 'YesNo';
    okLabel?: string;
    cancelLabel?: string;
  };
  'plugin:opener|open_url': { url: string };
  'plugin:opener|reveal_item_in_dir': { path: string };
  'plugin:opener|open_path': { path: string };
  'plugin:event|emit_to': { target: string; event: string; payload: unknown };
  'plugin:image|from_path': { path: string };
  'plugin:image|size': { rid: number };
  'plugin:image|rgba': { rid: number };
  'plugin:resources|close': { rid: number };
}

/** What the shell's built-in commands answer. */
export interface ShellReplies {
  'plugin:window|close': null;
  'plugin:window|destroy': null;
  'plugin:window|set_focus': null;
  'plugin:window|minimize': null;
  'plugin:window|toggle_maximize': null;
  'plugin:window|start_dragging': null;
  'plugin:window|start_resize_dragging': null;
  'plugin:window|set_size': null;
  'plugin:window|set_resizable': null;
  'plugin:window|set_title': null;
  'plugin:window|set_position': null;
  'plugin:window|outer_position': Position;
  'plugin:window|inner_size': Size;
  'plugin:window|scale_factor': number;
  'plugin:dialog|open': string | string[] | null;
  'plugin:dialog|save': string | null;
  'plugin:dialog|message': null | boolean;
  'plugin:opener|open_url': null;
  'plugin:opener|reveal_item_in_dir': null;
  'plugin:opener|open_path': null;
  'plugin:event|emit_to': null;
  'plugin:image|from_path': number;
  'plugin:image|size': Size;
  'plugin:image|rgba': number[];
  'plugin:resources|close': null;
}

export type CommandArgs = CatalogueArgs & ShellArgs;
export type CommandReply = CatalogueReplies & ShellReplies;
/** A command a page may call: the catalogue's and the shell's built-in ones. */
export type CommandName = keyof CommandArgs;
/** The arguments after the name: optional when the command needs none. */
export type CommandArgList<K extends CommandName> = {} extends CommandArgs[K]
  ? [args?: CommandArgs[K]]
  : [args: CommandArgs[K]];
/** One call as data, for tables of calls: a command with its arguments. */
export type CommandCall<K extends CommandName = CommandName> = { [N in K]: { cmd: N; args: CommandArgs[N] } }[K];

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
function withoutUndefined(args: object): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

/**
 * Calls a command. Resolves with its reply; rejects with the error text (always a string), so
 * callers may show the rejection as it stands.
 */
export async function invoke<K extends CommandName>(
  command: K,
  ...[args]: CommandArgList<K>
): Promise<CommandReply[K]> {
  try {
    return (await transport.post(command, withoutUndefined(args ?? {}))) as CommandReply[K];
  } catch (e) {
    throw errorText(e);
  }
}

/** Sends one call made as data (see CommandCall). */
export async function invokeCall(call: CommandCall): Promise<unknown> {
  try {
    return await transport.post(call.cmd, withoutUndefined(call.args));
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

/**
 * Calls a command whose reply may hold integers beyond a double's range (see parseExactJson). Its
 * reply record must leave such values `unknown` (a bigint may stand there).
 */
export async function invokeExact<K extends CommandName>(
  command: K,
  ...[args]: CommandArgList<K>
): Promise<CommandReply[K]> {
  const clean = withoutUndefined(args ?? {});
  let text: string;
  try {
    text = transport.postText
      ? await transport.postText(command, clean)
      : JSON.stringify((await transport.post(command, clean)) ?? null);
  } catch (e) {
    throw errorText(e);
  }
  return parseExactJson(text) as CommandReply[K];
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
  close: (label = windowLabel()) => invoke('plugin:window|close', { label }),
  destroy: (label = windowLabel()) => invoke('plugin:window|destroy', { label }),
  setFocus: (label = windowLabel()) => invoke('plugin:window|set_focus', { label }),
  minimize: (label = windowLabel()) => invoke('plugin:window|minimize', { label }),
  toggleMaximize: (label = windowLabel()) =>
    invoke('plugin:window|toggle_maximize', { label }),
  startDragging: (label = windowLabel()) => invoke('plugin:window|start_dragging', { label }),
  setSize: (width: number, height: number, label = windowLabel()) =>
    invoke('plugin:window|set_size', { label, width, height }),
  setResizable: (value: boolean, label = windowLabel()) =>
    invoke('plugin:window|set_resizable', { label, value }),
  setTitle: (value: string, label = windowLabel()) =>
    invoke('plugin:window|set_title', { label, value }),
  setPosition: (x: number, y: number, label = windowLabel()) =>
    invoke('plugin:window|set_position', { label, x, y }),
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
    invoke('plugin:dialog|open', { options }),
  save: (options: Omit<OpenDialogOptions, 'directory' | 'multiple'> = {}) =>
    invoke('plugin:dialog|save', { options }),
  message: (message: string, title?: string, kind?: 'info' | 'warning' | 'error') =>
    invoke('plugin:dialog|message', { message, title, kind }),
};

export const opener = {
  openUrl: (url: string) => invoke('plugin:opener|open_url', { url }),
  revealItemInDir: (path: string) => invoke('plugin:opener|reveal_item_in_dir', { path }),
  openPath: (path: string) => invoke('plugin:opener|open_path', { path }),
};
