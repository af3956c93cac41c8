// The plug-in viewer's data: which file a plugin: address names, and what render, error and exit
// events tell of the session's document.
import { invoke, listen, type Unlisten } from '../../bridge';
import { localPathOf } from '../../urls';

export { fileUrlOf } from '../../urls';

export const PLUGIN_PREFIX = 'plugin:';

export interface PluginSession {
  session_id: string;
  plugin_id: string;
  plugin_name: string;
  file_name: string;
  file_path: string;
}

export interface RenderEvent {
  session_id: string;
  html: string;
  mode: string;
  done: boolean;
  events?: unknown;
}

export interface PluginMessage {
  session_id: string;
  message: string;
}

/** The local path of "plugin:<id>/<path>"; a file: URL's path; else the text itself. */
export function pluginPathOf(url: string): string {
  if (url.startsWith(PLUGIN_PREFIX)) {
    const rest = url.slice(PLUGIN_PREFIX.length);
    const slash = rest.indexOf('/');
    return slash < 0 ? '' : rest.slice(slash + 1);
  }
  return localPathOf(url);
}

/** What the viewer shows of its session. */
export interface ViewerState {
  /** Renders taken so far; the host builds the document, and the frame reloads it at each. */
  revision: number;
  /** Scripts of the shown page run only once the plug-in listed events it takes. */
  interactive: boolean;
  done: boolean;
  /** How the session ended before its final render: the script failed, or it was stopped. */
  ended: 'error' | 'exited' | null;
  errors: string[];
}

export const EMPTY_VIEW: ViewerState = { revision: 0, interactive: false, done: false, ended: null, errors: [] };

export type SessionEvent =
  | { kind: 'render'; payload: RenderEvent }
  | { kind: 'error'; payload: PluginMessage }
  | { kind: 'exited'; payload: PluginMessage };

/** The header's word for the session: still parsing, finished, failed or ended. */
export function viewerStatus(view: ViewerState, opened: boolean): string {
  if (view.ended === 'error') return '出错';
  if (view.ended === 'exited') return '已结束';
  if (view.done) return '已完成';
  return opened ? '解析中…' : '';
}

export function applyEvent(state: ViewerState, event: SessionEvent): ViewerState {
  if (event.kind !== 'render') {
    // An error ends the session as well; the exit that follows it does not hide the cause.
    const ended = state.ended === 'error' ? 'error' : event.kind;
    return { ...state, ended, errors: [...state.errors, String(event.payload.message ?? '')] };
  }
  const p = event.payload;
  // The final render of done() usually adds nothing: the frame keeps what it shows.
  const changed = p.mode === 'replace' || (typeof p.html === 'string' && p.html !== '');
  return {
    revision: changed ? state.revision + 1 : state.revision,
    interactive: state.interactive || (Array.isArray(p.events) && p.events.length > 0),
    done: state.done || p.done === true,
    ended: state.ended,
    errors: state.errors,
  };
}

/**
 * Opens a session for the file and feeds `onEvent` with its events only. Events that come
 * before the reply are held until the session id is known: a fast plug-in renders (and may even
 * exit) before plugin_open answers. The returned stop ends listening and the session.
 */
export function openSession(
  pluginId: string,
  fileUrl: string,
  onOpened: (session: PluginSession) => void,
  onEvent: (event: SessionEvent) => void,
  onFailure: (text: string) => void,
): () => void {
  let sessionId: string | null = null;
  let stopped = false;
  const held: SessionEvent[] = [];
  const take = (event: SessionEvent) => {
    if (stopped) return;
    if (sessionId === null) held.push(event);
    else if (event.payload.session_id === sessionId) onEvent(event);
  };
  const unlisteners: Unlisten[] = [
    listen<RenderEvent>('plugin://render', (payload) => take({ kind: 'render', payload })),
    listen<PluginMessage>('plugin://error', (payload) => take({ kind: 'error', payload })),
    listen<PluginMessage>('plugin://exited', (payload) => take({ kind: 'exited', payload })),
  ];
  invoke('plugin_open', { pluginId, fileUrl }).then(
    (session) => {
      if (stopped) {
        void invoke('plugin_abort', { sessionId: session.session_id }).catch(() => {});
        return;
      }
      sessionId = session.session_id;
      onOpened(session);
      for (const event of held.splice(0)) if (event.payload.session_id === sessionId) onEvent(event);
    },
    (e: unknown) => !stopped && onFailure(String(e)),
  );
  return () => {
    stopped = true;
    for (const u of unlisteners) u();
    if (sessionId !== null) void invoke('plugin_abort', { sessionId }).catch(() => {});
  };
}

/**
 * Where the frame loads the session's document. The host serves it with a policy of its own, so
 * the page's inline scripts and styles are not judged by the chrome's; the revision makes each
 * render a new load.
 */
export function documentUrlOf(sessionId: string, revision: number): string {
  return `plugin-cache://localhost/${encodeURIComponent(sessionId)}/?r=${revision}`;
}

/** Hands a page event on to the session. */
export async function sendEvent(sessionId: string, event: unknown): Promise<void> {
  await invoke('plugin_event', { sessionId, event });
}
