// The plug-in viewer (page kind plugin): the file's plug-in renders it in a session of its own;
// its HTML is shown in a sandboxed frame without the chrome's origin, loaded from the session's
// own address (so under the host's policy for it, not the chrome's), which may run scripts only
// once the plug-in said it takes events. Messages the frame posts with `__pluginEvent` go back to
// the plug-in. Leaving the page (closing the tab, opening another address) ends the session.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ControlBar } from '../../components/ControlBar';
import type { PageProps } from '../pageProps';
import {
  EMPTY_VIEW,
  applyEvent,
  documentUrlOf,
  fileUrlOf,
  openSession,
  pluginPathOf,
  sendEvent,
  type PluginSession,
  type ViewerState,
  viewerStatus,
} from './model';
import './plugin.css';

const RELOAD_SPACING_MS = 400;

export function PluginPage({ url, tab }: PageProps) {
  const inner = (tab as { inner_url?: string } | undefined)?.inner_url;
  const path = pluginPathOf(inner || url);
  const pluginId = tab?.plugin_id ?? '';
  const [session, setSession] = useState<PluginSession | null>(null);
  const [view, setView] = useState<ViewerState>(EMPTY_VIEW);
  const [failure, setFailure] = useState('');
  // The revision the frame loads: renders that come faster than RELOAD_SPACING_MS are shown
  // together at the next reload, so a plug-in's output never costs more loads than that.
  const [shown, setShown] = useState(0);
  const latest = useRef(0);
  const lastLoad = useRef(0);
  const reload = useRef<number | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  latest.current = view.revision;

  useEffect(() => {
    if (view.revision === shown || reload.current !== null) return;
    const wait = shown === 0 ? 0 : Math.max(0, lastLoad.current + RELOAD_SPACING_MS - Date.now());
    reload.current = window.setTimeout(() => {
      reload.current = null;
      lastLoad.current = Date.now();
      setShown(latest.current);
    }, wait);
  }, [view.revision, shown]);
  useEffect(
    () => () => {
      if (reload.current !== null) window.clearTimeout(reload.current);
    },
    [],
  );

  useEffect(() => {
    setSession(null);
    setView(EMPTY_VIEW);
    setShown(0);
    setFailure('');
    return openSession(
      pluginId,
      fileUrlOf(path),
      setSession,
      (event) => setView((v) => applyEvent(v, event)),
      setFailure,
    );
  }, [pluginId, path]);

  useEffect(() => {
    if (!session) return;
    const onMessage = (e: MessageEvent) => {
      if (!frame.current || e.source !== frame.current.contentWindow) return;
      const data = e.data as { __pluginEvent?: unknown } | null;
      if (data && typeof data === 'object' && '__pluginEvent' in data) {
        sendEvent(session.session_id, data.__pluginEvent).catch((text: unknown) =>
          setView((v) => ({ ...v, errors: [...v.errors, String(text)] })),
        );
      }
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [session]);

  const title = session ? `${session.plugin_name} · ${session.file_name}` : path;
  return (
    <div class="plugin-page" id="plugin-page" data-session={session?.session_id ?? ''} data-file={path}>
      <ControlBar
        title={title}
        end={
          <span class={view.ended ? 'error-text' : 'muted'} id="plugin-status">
            {viewerStatus(view, session !== null)}
          </span>
        }
      />
      {failure && (
        <div id="plugin-failure" class="error-text">
          {failure}
        </div>
      )}
      {view.errors.map((text, i) => (
        <div key={i} class="error-text plugin-error">
          {text}
        </div>
      ))}
      {session && shown > 0 && (
        <iframe
          id="plugin-frame"
          class="plugin-frame"
          ref={frame}
          title={title}
          // The attribute is set before the document: a frame whose sandbox changes reloads.
          key={view.interactive ? 'interactive' : 'static'}
          sandbox={view.interactive ? 'allow-scripts' : ''}
          src={documentUrlOf(session.session_id, shown)}
        />
      )}
    </div>
  );
}

export default PluginPage;
