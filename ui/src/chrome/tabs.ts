// The tab strip's model: the window's tabs in display order and the active id, changed only by
// the reducer below from the native tab events and the replies of list_tabs/get_active_tab.

export interface LoadError {
  url: string;
  reason: string;
  ctime: number;
  detail?: string;
}

export interface TabHistoryEntry {
  url: string;
  kind: string;
  created_at: number;
  title: string;
}

export interface TabInfo {
  id: string;
  title: string;
  url: string;
  page_kind?: string;
  plugin_id?: string;
  loading: boolean;
  favicon: string | null;
  favicon_data?: string | null;
  muted: boolean;
  pinned: boolean;
  load_error?: LoadError;
  zoom: number;
  tab_history: TabHistoryEntry[];
  tab_history_index: number;
}

export interface TabsState {
  tabs: TabInfo[];
  activeId: string | null;
  /** Tabs whose navigation loop was stopped and whose banner the user has not dismissed. */
  navLoops: string[];
}

export const EMPTY_TABS: TabsState = { tabs: [], activeId: null, navLoops: [] };

export type TabsAction =
  | { type: 'reset'; tabs: TabInfo[]; activeId: string | null }
  | { type: 'event'; event: string; payload: unknown }
  | { type: 'reorder'; ids: string[] }
  | { type: 'dismiss-nav-loop'; id: string };

/** The tab events the strip follows. */
export const TAB_EVENTS = [
  'tab://created',
  'tab://active',
  'tab://closed',
  'tab://loading',
  'tab://url',
  'tab://title',
  'tab://favicon',
  'tab://load-failed',
  'tab://state',
  'tab://nav-loop',
] as const;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function str(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : fallback;
}

function num(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function loadError(v: unknown): LoadError | undefined {
  if (!isRecord(v)) return undefined;
  const out: LoadError = { url: str(v.url), reason: str(v.reason), ctime: num(v.ctime, 0) };
  if (typeof v.detail === 'string') out.detail = v.detail;
  return out;
}

/** A tab record from the native side, with every field of the expected type. */
export function normalizeTab(v: unknown): TabInfo | null {
  if (!isRecord(v) || typeof v.id !== 'string' || !v.id) return null;
  const tab: TabInfo = {
    id: v.id,
    title: str(v.title),
    url: str(v.url),
    loading: v.loading === true,
    favicon: typeof v.favicon === 'string' ? v.favicon : null,
    muted: v.muted === true,
    pinned: v.pinned === true,
    zoom: num(v.zoom, 1),
    tab_history: Array.isArray(v.tab_history)
      ? v.tab_history.filter(isRecord).map((e) => ({
          url: str(e.url),
          kind: str(e.kind),
          created_at: num(e.created_at, 0),
          title: str(e.title),
        }))
      : [],
    tab_history_index: num(v.tab_history_index, 0),
  };
  if (typeof v.page_kind === 'string' && v.page_kind) tab.page_kind = v.page_kind;
  if (typeof v.plugin_id === 'string' && v.plugin_id) tab.plugin_id = v.plugin_id;
  if (typeof v.favicon_data === 'string') tab.favicon_data = v.favicon_data;
  const err = loadError(v.load_error);
  if (err) tab.load_error = err;
  return tab;
}

function patch(state: TabsState, id: string, change: (tab: TabInfo) => TabInfo): TabsState {
  const index = state.tabs.findIndex((t) => t.id === id);
  if (index < 0) return state;
  const tabs = state.tabs.slice();
  tabs[index] = change(tabs[index]);
  return { ...state, tabs };
}

function withoutKind(tab: TabInfo): TabInfo {
  const { page_kind: _kind, load_error: _error, ...rest } = tab;
  return rest;
}

function applyEvent(state: TabsState, event: string, payload: unknown): TabsState {
  if (!isRecord(payload)) return state;
  if (event === 'tab://created') {
    const tab = normalizeTab(payload.tab);
    if (!tab) return state;
    const listed = state.tabs.some((t) => t.id === tab.id);
    const tabs = listed ? state.tabs : [...state.tabs, tab];
    const activeId = payload.active === false ? state.activeId : tab.id;
    return { ...state, tabs, activeId };
  }
  const id = payload.id;
  if (typeof id !== 'string') return state;
  const known = state.tabs.some((t) => t.id === id);
  if (!known) return state;
  switch (event) {
    case 'tab://active':
      return { ...state, activeId: id };
    case 'tab://closed': {
      const index = state.tabs.findIndex((t) => t.id === id);
      const tabs = state.tabs.filter((t) => t.id !== id);
      let activeId = state.activeId;
      // The native side activates the neighbour itself; until its event arrives the strip
      // shows the same neighbour rather than nothing.
      if (activeId === id) activeId = tabs.length ? tabs[Math.min(index, tabs.length - 1)].id : null;
      return { tabs, activeId, navLoops: state.navLoops.filter((n) => n !== id) };
    }
    case 'tab://loading':
      return patch(state, id, (t) => ({ ...t, loading: payload.loading === true }));
    case 'tab://url':
      return patch(state, id, (t) => {
        const url = str(payload.url, t.url);
        let next: TabInfo = { ...t, url };
        if (typeof payload.page_kind === 'string') {
          next = withoutKind(next);
          if (payload.page_kind) next.page_kind = payload.page_kind;
          // A plug-in page names its plug-in; any other page names none.
          delete next.plugin_id;
          if (typeof payload.plugin_id === 'string' && payload.plugin_id) next.plugin_id = payload.plugin_id;
        } else if (url !== t.url) {
          // A new address without a page kind is a web page.
          next = withoutKind(next);
        }
        return next;
      });
    case 'tab://title':
      return patch(state, id, (t) => ({ ...t, title: str(payload.title, t.title) }));
    case 'tab://favicon':
      return patch(state, id, (t) => {
        const next: TabInfo = {
          ...t,
          favicon: typeof payload.favicon === 'string' ? payload.favicon : null,
        };
        if (typeof payload.favicon_data === 'string') next.favicon_data = payload.favicon_data;
        else delete next.favicon_data;
        return next;
      });
    case 'tab://load-failed':
      return patch(state, id, (t) => {
        const next: TabInfo = { ...t, url: str(payload.url, t.url), loading: false };
        next.page_kind = str(payload.page_kind, 'error') || 'error';
        const err = loadError(payload.load_error);
        if (err) next.load_error = err;
        return next;
      });
    case 'tab://state':
      return patch(state, id, (t) => ({
        ...t,
        muted: typeof payload.muted === 'boolean' ? payload.muted : t.muted,
        pinned: typeof payload.pinned === 'boolean' ? payload.pinned : t.pinned,
        zoom: num(payload.zoom, t.zoom),
      }));
    case 'tab://nav-loop':
      return state.navLoops.includes(id) ? state : { ...state, navLoops: [...state.navLoops, id] };
    default:
      return state;
  }
}

export function tabsReducer(state: TabsState, action: TabsAction): TabsState {
  switch (action.type) {
    case 'reset': {
      const ids = new Set(action.tabs.map((t) => t.id));
      return {
        tabs: action.tabs,
        activeId: action.activeId,
        navLoops: state.navLoops.filter((id) => ids.has(id)),
      };
    }
    case 'event':
      return applyEvent(state, action.event, action.payload);
    case 'reorder':
      return { ...state, tabs: reorderedTabs(state.tabs, action.ids) };
    case 'dismiss-nav-loop':
      return { ...state, navLoops: state.navLoops.filter((id) => id !== action.id) };
  }
}

/** The given ids first, in their order; the rest after them in their old order. */
export function reorderedTabs(tabs: readonly TabInfo[], ids: readonly string[]): TabInfo[] {
  const rest = tabs.slice();
  const out: TabInfo[] = [];
  for (const id of ids) {
    const index = rest.findIndex((t) => t.id === id);
    if (index >= 0) out.push(...rest.splice(index, 1));
  }
  return [...out, ...rest];
}

export function activeTab(state: TabsState): TabInfo | null {
  return state.tabs.find((t) => t.id === state.activeId) ?? null;
}

/** Tab ids whose page the chrome draws itself (no web view shows it). */
export function isInternalUrl(url: string): boolean {
  return (
    INTERNAL_URLS.has(url) ||
    url.startsWith('about:bookmarks/') ||
    url.startsWith('about:history/') ||
    url.startsWith('view-source:')
  );
}

const INTERNAL_URLS = new Set([
  'about:todos',
  'about:notes',
  'about:config',
  'about:themes',
  'about:history',
  'about:advanced',
  'about:bookmarks',
  'about:shortcuts',
  'about:downloads',
  'about:passwords',
  'about:clipboard',
  'about:appearance',
  'about:clipboard/list',
]);

/** Whether the chrome draws the tab's page in the content region (no web view covers it). */
export function isChromeDrawn(tab: TabInfo): boolean {
  return Boolean(tab.page_kind) || isInternalUrl(tab.url);
}

/** The strip's tooltip and the window title. */
export function windowTitle(tab: TabInfo | null): string {
  const name = tab ? tab.title || tab.url || '新标签页' : '新标签页';
  return `${name} - Kestrova`;
}

/** Only these icon addresses are loaded: the page's own data first, else its icon address. */
export function safeIconSrc(tab: Pick<TabInfo, 'favicon' | 'favicon_data'>): string | null {
  for (const candidate of [tab.favicon_data, tab.favicon]) {
    if (typeof candidate === 'string' && isAllowedImageSrc(candidate)) return candidate;
  }
  return null;
}

export function isAllowedImageSrc(src: string): boolean {
  const lower = src.trim().toLowerCase();
  return lower.startsWith('http:') || lower.startsWith('https:') || lower.startsWith('data:image/');
}
