// The page of a `view-source:` tab: the cached source of the address after the prefix, with line
// numbers, in a virtual list that holds only the lines around what is on screen.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke } from '../../bridge';
import type { PageProps } from '../pageProps';
import { readLines, readySource, saveName, SCREEN_LINES, watchReady, type SourceMeta } from './model';
import './viewsource.css';

const ROW_PX = 18;

interface Loaded {
  first: number;
  lines: string[];
}

export function ViewSourcePage({ url, tab }: PageProps) {
  const inner = url.startsWith('view-source:') ? url.slice('view-source:'.length) : url;
  const [source, setSource] = useState<{ tabId: string; meta: SourceMeta } | null>(null);
  const [error, setError] = useState('');
  const [wrap, setWrap] = useState(false);
  const [loaded, setLoaded] = useState<Loaded>({ first: 0, lines: [] });
  const [top, setTop] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const loading = useRef(false);

  useEffect(() => {
    let alive = true;
    const open = async (tabId: string) => {
      const meta = await invoke('view_source_meta', { tabId });
      if (alive) {
        setSource({ tabId, meta });
        setLoaded({ first: 0, lines: await readLines(tabId, meta, 0) });
      }
    };
    const stop = watchReady((r) => {
      if (r.url === inner) open(r.tabId).catch((e) => alive && setError(String(e)));
    });
    void invoke('get_settings', {})
      .then((s) => alive && setWrap(s?.['view_source.wrap'] === true || s?.['view_source.wrap'] === 'true'))
      .catch(() => {});
    (async () => {
      if (tab) {
        try {
          const own = await invoke('view_source_meta', { tabId: tab.id });
          if (own.url === inner) return await open(tab.id);
        } catch {
          /* no entry of its own yet */
        }
      }
      const known = readySource(inner);
      if (known) return await open(known.tabId);
      if (tab) await invoke('view_source_fetch_url', { tabId: tab.id, url: inner });
    })().catch((e) => alive && setError(String(e)));
    return () => {
      alive = false;
      stop();
    };
  }, [inner, tab?.id]);

  // Loads the screen around the first visible line when it is not held.
  useEffect(() => {
    if (!source || loading.current) return;
    const visible = Math.floor(top / ROW_PX);
    const end = loaded.first + loaded.lines.length;
    const screen = Math.ceil((box.current?.clientHeight ?? 800) / ROW_PX);
    if (visible >= loaded.first && visible + screen <= end) return;
    if (end >= source.meta.line_count && visible >= loaded.first) return;
    const first = Math.max(0, visible - SCREEN_LINES / 4);
    loading.current = true;
    readLines(source.tabId, source.meta, first)
      .then((lines) => setLoaded({ first, lines }))
      .catch((e) => setError(String(e)))
      .finally(() => {
        loading.current = false;
      });
  }, [top, source, loaded]);

  const save = async () => {
    if (!source) return;
    try {
      const path = await dialog.save({
        defaultPath: saveName(inner),
        filters: [{ name: 'HTML', extensions: ['html', 'htm'] }],
      });
      if (typeof path === 'string' && path) await invoke('view_source_save', { tabId: source.tabId, path });
    } catch (e) {
      setError(String(e));
    }
  };

  const total = source?.meta.line_count ?? 0;
  return (
    <div class={`view-source${wrap ? ' view-source-wrap' : ''}`} id="view-source">
      <div class="view-source-bar">
        <span class="view-source-url">{inner}</span>
        {source?.meta.mode === 'dom' && <span class="view-source-badge">DOM 源码</span>}
        <button type="button" id="view-source-save" disabled={!source} onClick={() => void save()}>
          保存
        </button>
      </div>
      {error && <div class="view-source-error">{error}</div>}
      <div
        class="view-source-lines"
        ref={box}
        onScroll={(e) => setTop((e.currentTarget as HTMLDivElement).scrollTop)}
      >
        <div style={{ height: `${total * ROW_PX}px`, position: 'relative' }}>
          <div style={{ position: 'absolute', top: `${loaded.first * ROW_PX}px`, left: 0, right: 0 }}>
            {loaded.lines.map((line, i) => (
              <div class="view-source-line" key={loaded.first + i}>
                <span class="view-source-number">{loaded.first + i + 1}</span>
                <span class="view-source-text">{line}</span>
              </div>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}

export default ViewSourcePage;
