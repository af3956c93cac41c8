// The browser window's chrome: tab strip, toolbar with the address bar, the content region that
// the tab web views cover, and the bars around it. The settings window uses the same chrome
// without the navigation buttons and the function bar.
import '../styles/chrome.css';
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import { appWindow, invoke, listen, type CommandArgList, type CommandName } from '../bridge';
import { holdShow } from '../shown';
import type { ViewProps } from '../views/registry';
import { AddressBar } from './AddressBar';
import { ContentRegion } from './ContentRegion';
import { confirmDownload, readDownloadRequest } from './downloads';
import { registerBuiltinExtensions } from './extensions';
import { FindBar, type FindCount } from './FindBar';
import { FuncBar } from './FuncBar';
import { matchAction, type Action, type ShortcutMap } from './keys';
import { createSerialRunner, startLayoutReports } from './layout';
import { callOrNotify, followNotificationCloses, notifyFailure } from './notify';
import { listFuncBarButtons, shortcutHandler, sidePanel as sidePanelDef, startChromeListeners, type ChromeContext } from './registry';
import { SidePanel, sidebarWidth } from './SidePanel';
import { TabStrip } from './TabStrip';
import { Toolbar } from './Toolbar';
import {
  EMPTY_TABS,
  TAB_EVENTS,
  activeTab,
  isChromeDrawn,
  normalizeTab,
  tabsReducer,
  windowTitle,
  type TabInfo,
  type TabsAction,
  type TabsState,
} from './tabs';

export const SETTINGS_WINDOW = 'app-settings';

type Settings = Record<string, unknown>;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function stringMap(v: unknown): ShortcutMap {
  const out: ShortcutMap = {};
  if (isRecord(v)) for (const [k, s] of Object.entries(v)) if (typeof s === 'string') out[k] = s;
  return out;
}

function settingText(settings: Settings, key: string): string {
  const v = settings[key];
  return typeof v === 'string' ? v : typeof v === 'number' || typeof v === 'boolean' ? String(v) : '';
}

/** What a new window's first tab shows when it was opened for no address. */
export function startupUrl(settings: Settings): string {
  if (settingText(settings, 'browser.startup.mode') !== 'homepage') return '';
  return settingText(settings, 'browser.startup.homepage').trim() || 'about:blank';
}

export function funcBarFromSettings(settings: Settings): boolean {
  return settingText(settings, 'funcbar.show') !== 'false';
}

async function quiet<T>(p: Promise<T>, fallback: T): Promise<T> {
  try {
    return await p;
  } catch {
    return fallback;
  }
}

type ChromeAction = TabsAction | { type: 'set'; state: TabsState } | { type: 'history'; tabs: TabInfo[] };

function chromeReducer(state: TabsState, action: ChromeAction): TabsState {
  if (action.type === 'set') return action.state;
  if (action.type === 'history') {
    const fresh = new Map(action.tabs.map((t) => [t.id, t]));
    return {
      ...state,
      tabs: state.tabs.map((t) => {
        const f = fresh.get(t.id);
        return f ? { ...t, tab_history: f.tab_history, tab_history_index: f.tab_history_index, zoom: f.zoom } : t;
      }),
    };
  }
  return tabsReducer(state, action);
}

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(target.type);
  }
  return false;
}

/** How long the first frame waits for the window's first tab to open. */
const FIRST_TAB_WAIT_MS = 300;

export function ChromeView({ route }: ViewProps) {
  const winId = route.label;
  const settingsWindow = winId === SETTINGS_WINDOW;
  const [state, dispatch] = useReducer(chromeReducer, EMPTY_TABS);
  const [settings, setSettings] = useState<Settings>({});
  const [shortcuts, setShortcuts] = useState<ShortcutMap>({});
  const [funcBarShown, setFuncBarShown] = useState<boolean | null>(null);
  const [hints, setHints] = useState<Record<string, string>>({});
  const [findOpen, setFindOpen] = useState(false);
  const [findCount, setFindCount] = useState<FindCount | null>(null);
  const [panel, setPanel] = useState<{ id: string; focusSearch: boolean } | null>(null);
  const [dragWidth, setDragWidth] = useState<number | null>(null);
  // Reloads of each tab's drawn page, by tab id.
  const [generations, setGenerations] = useState<Record<string, number>>({});
  const [ready, setReady] = useState(false);
  // The window goes on the screen with its tabs and toolbar, not as an empty chrome.
  const [releaseShow] = useState(holdShow);
  useLayoutEffect(() => {
    if (ready) releaseShow();
  }, [ready]);
  const [downloadsOpen, setDownloadsOpen] = useState(false);
  // The downloads popup as the keys see it: open, or asked for and not yet answered. Without a
  // window manager a click leaves the keyboard with this window, so Escape is taken here too.
  const downloadsOpenRef = useRef(false);
  downloadsOpenRef.current = downloadsOpen;
  const downloadsOpening = useRef(false);
  const downloadsEscaped = useRef(false);

  const root = useRef<HTMLDivElement>(null);
  const live = useRef({ state, settings, shortcuts });
  live.current = { state, settings, shortcuts };

  const active = activeTab(state);
  const ctx = useMemo<ChromeContext>(() => ({ winId, activeTab: () => activeTab(live.current.state) }), [winId]);

  // --- calls --------------------------------------------------------------------------------

  const call = <K extends CommandName>(cmd: K, ...args: CommandArgList<K>) => callOrNotify(winId, cmd, ...args);

  const history = useMemo(
    () =>
      createSerialRunner(async () => {
        const list = await quiet(invoke('list_tabs', { winId }), []);
        if (!Array.isArray(list)) return;
        dispatch({ type: 'history', tabs: list.map(normalizeTab).filter((t): t is TabInfo => t !== null) });
      }),
    [winId],
  );

  const scheme = () => settingText(live.current.settings, 'address_bar.scheme') || 'https';

  const navigateTab = async (id: string, url: string): Promise<boolean> => {
    try {
      const ok = await invoke('tab_navigate', { winId, id, url, scheme: scheme() });
      return ok !== false;
    } catch (e) {
      notifyFailure(winId, String(e));
      return true;
    }
  };

  const navigateActive = async (url: string): Promise<boolean> => {
    const tab = activeTab(live.current.state);
    if (!tab) {
      await call('create_tab', { winId, url, active: true });
      return true;
    }
    return navigateTab(tab.id, url);
  };

  const findTab = (id?: string) => {
    const s = live.current.state;
    return id ? (s.tabs.find((t) => t.id === id) ?? null) : activeTab(s);
  };

  const reload = (hard: boolean, id?: string) => {
    const tab = findTab(id);
    if (!tab) return;
    if (tab.page_kind === 'error') {
      void navigateTab(tab.id, tab.load_error?.url || tab.url);
    } else if (isChromeDrawn(tab)) {
      setGenerations((g) => ({ ...g, [tab.id]: (g[tab.id] ?? 0) + 1 }));
    } else {
      void call('tab_reload', { id: tab.id, hard });
    }
  };

  /** `keepEdit`: a field the user is typing into keeps its text and caret, where selecting it
   * again would let the next key replace what was typed (a tab arriving is no request of his). */
  const focusField = (selector: string, keepEdit = false) => {
    const el = root.current?.querySelector<HTMLInputElement>(selector);
    if (!el) return;
    if (keepEdit && el === document.activeElement && el.dataset.edited === 'true') return;
    el.focus();
    el.select();
  };

  const openFind = () => {
    setFindOpen(true);
    // The bar mounts on this render; focus it once it is there.
    requestAnimationFrame(() => focusField('#find-input'));
  };

  const closeFind = () => {
    const tab = activeTab(live.current.state);
    setFindOpen(false);
    setFindCount(null);
    if (tab) void call('tab_find_clear', { id: tab.id });
  };

  // The window takes the tab's name before the switch: the switch repaints the window, and the
  // new name would otherwise reach the screen only after that paint. A refused switch gives the
  // name back.
  const activate = (tab: TabInfo) => {
    if (!settingsWindow) void appWindow.setTitle(windowTitle(tab)).catch(() => {});
    void call('set_active_tab', { winId, id: tab.id }).then((reply) => {
      if (reply === undefined && !settingsWindow)
        void appWindow.setTitle(windowTitle(activeTab(live.current.state))).catch(() => {});
    });
  };

  const activateAt = (index: number) => {
    const tab = live.current.state.tabs[index];
    if (tab) activate(tab);
  };

  const stepTab = (delta: number) => {
    const s = live.current.state;
    if (!s.tabs.length) return;
    const index = s.tabs.findIndex((t) => t.id === s.activeId);
    const next = (((index < 0 ? 0 : index) + delta) % s.tabs.length + s.tabs.length) % s.tabs.length;
    activateAt(next);
  };

  const zoom = async (action: 'in' | 'out' | 'reset') => {
    const tab = activeTab(live.current.state);
    if (!tab) return;
    await call('tab_zoom', { winId, id: tab.id, action });
    history.request();
  };

  const goBack = async (forward: boolean) => {
    const tab = activeTab(live.current.state);
    if (!tab) return;
    await call(forward ? 'tab_go_forward' : 'tab_go_back', { id: tab.id });
    history.request();
  };

  const runAction = (action: Action) => {
    const tab = activeTab(live.current.state);
    switch (action) {
      case 'new_tab':
        void call('create_tab', { winId, url: '', active: true });
        break;
      case 'close_tab':
        if (tab) void call('close_tab', { winId, id: tab.id });
        break;
      case 'close_win':
        void call('close_window', { winId });
        break;
      case 'new_window':
        void call('create_window', {});
        break;
      case 'reopen_tab':
        // Nothing to reopen is no failure worth showing.
        void invoke('reopen_closed_tab', { winId }).catch(() => {});
        break;
      case 'next_tab':
        stepTab(1);
        break;
      case 'prev_tab':
        stepTab(-1);
        break;
      case 'reload':
        reload(false);
        break;
      case 'reload_hard':
        reload(true);
        break;
      case 'zoom_in':
        void zoom('in');
        break;
      case 'zoom_out':
        void zoom('out');
        break;
      case 'zoom_reset':
        void zoom('reset');
        break;
      case 'find':
        openFind();
        break;
      case 'focus_url':
        focusField('#address-input');
        break;
      case 'view_source':
        void shortcutHandler('view_source')?.(ctx);
        break;
      case 'add_bookmark':
        void call('bookmark_star_edit', { winId });
        break;
      case 'memo':
        void call('open_memo', {});
        break;
      case 'back':
        void goBack(false);
        break;
      case 'forward':
        void goBack(true);
        break;
      case 'tab_last':
        activateAt(live.current.state.tabs.length - 1);
        break;
      case 'submit_url_com':
        break;
      default: {
        const n = /^tab_([1-8])$/.exec(action);
        if (n) activateAt(Number(n[1]) - 1);
      }
    }
  };

  const openAnchored = (rid: string, rect: { x: number; y: number; w: number; h: number }, dx: number, payload: Record<string, unknown>) =>
    call('anchor_request', { req: { winId, rid, rect, adjust: { dx, dy: 0 }, payload: { ...payload, innerH: window.innerHeight } } });

  const saveSidebarWidth = async (width: number) => {
    try {
      const fresh = await invoke('get_settings', {});
      const map = isRecord(fresh) ? { ...fresh } : {};
      map['sidebar.width'] = String(width);
      await invoke('set_settings', { settings: map });
    } catch (e) {
      notifyFailure(winId, String(e));
    } finally {
      setDragWidth(null);
    }
  };

  // --- start and events ---------------------------------------------------------------------

  // Started before the first paint, so the start's answers need not wait a frame behind it.
  useLayoutEffect(() => {
    registerBuiltinExtensions();
    let started = false;
    let alive = true;
    const early: [string, unknown][] = [];
    const stops: (() => void)[] = [];

    for (const event of TAB_EVENTS) {
      stops.push(
        listen(event, (payload) => {
          if (!started) {
            early.push([event, payload]);
            return;
          }
          dispatch({ type: 'event', event, payload });
          if (event === 'tab://url' || event === 'tab://active') history.request();
          // A page that changed or starts loading has no link under the pointer any more.
          if (event === 'tab://url' || (event === 'tab://loading' && isRecord(payload) && payload.loading === true)) {
            const id = isRecord(payload) && typeof payload.id === 'string' ? payload.id : '';
            if (id) setHints((h) => (h[id] ? { ...h, [id]: '' } : h));
          }
        }),
      );
    }
    stops.push(
      listen<Settings>('settings://changed', (payload) => {
        if (isRecord(payload)) setSettings(payload);
        else void quiet(invoke('get_settings', {}), {}).then((s) => isRecord(s) && setSettings(s));
      }),
      listen<{ action?: unknown }>('win://shortcut', (p) => {
        if (typeof p?.action === 'string') runAction(p.action as Action);
      }),
      listen<{ hard?: unknown; id?: unknown }>('win://reload', (p) =>
        reload(p?.hard === true, typeof p?.id === 'string' ? p.id : undefined),
      ),
      listen('win://find', () => openFind()),
      listen<{ show?: unknown }>('win://func-bar', (p) => setFuncBarShown(p?.show !== false)),
      listen<{ panel?: unknown; pane?: unknown; focusSearch?: unknown }>('tab://sidebar-open', (p) => {
        const id = typeof p?.panel === 'string' ? p.panel : typeof p?.pane === 'string' ? p.pane : '';
        if (id) setPanel({ id, focusSearch: p?.focusSearch === true });
      }),
      listen<{ id?: unknown; href?: unknown }>('tab://href-hint', (p) => {
        if (typeof p?.id === 'string') {
          const id = p.id;
          setHints((h) => ({ ...h, [id]: typeof p.href === 'string' ? p.href : '' }));
        }
      }),
      listen<{ id?: unknown; current?: unknown; total?: unknown }>('tab://find-count', (p) => {
        if (p?.id !== live.current.state.activeId) return;
        setFindCount({ current: Number(p?.current) || 0, total: Number(p?.total) || 0 });
      }),
      listen<{ open?: unknown }>('tab://download-popup-visibility', (p) => setDownloadsOpen(p?.open === true)),
      listen('tab://download-request', (p) => {
        const req = readDownloadRequest(p);
        if (req) confirmDownload(req).catch((e) => notifyFailure(winId, String(e)));
      }),
      followNotificationCloses(),
    );

    void (async () => {
      const preparing = Promise.all(listFuncBarButtons().map((b) => b.prepare?.().catch(() => {})));
      // The address waiting for a new window comes with the rest, so its tab is asked for in
      // the next step rather than after one more round trip.
      const [s, sc, list, activeId, pending] = await Promise.all([
        quiet(invoke('get_settings', {}), {}),
        quiet(invoke('get_shortcuts', {}), {}),
        quiet(invoke('list_tabs', { winId }), []),
        quiet(invoke('get_active_tab', { winId }), null),
        settingsWindow ? null : quiet(invoke('take_pending_win_url', { winId }), null),
      ]);
      await preparing;
      if (!alive) return;
      const current = isRecord(s) ? s : {};
      setSettings(current);
      setShortcuts(stringMap(sc));
      const listed = (Array.isArray(list) ? list : []).map(normalizeTab).filter((t): t is TabInfo => t !== null);
      // The listed tabs with every tab event that arrived since.
      const reduceStart = () => {
        let next = tabsReducer(EMPTY_TABS, {
          type: 'reset',
          tabs: listed,
          activeId: typeof activeId === 'string' ? activeId : null,
        });
        for (const [event, payload] of early) next = tabsReducer(next, { type: 'event', event, payload });
        return next;
      };
      // The window's first tab is opened before its first frame: that frame then shows the tab and
      // its page, where an empty strip would be drawn first and the tab a frame later (each frame
      // of the whole chrome costs tens of milliseconds). An address waiting for this window is
      // always opened, taken once; the start page only in a window that still has no tab (a
      // second start's address may have reached it meanwhile).
      const empty = !reduceStart().tabs.length;
      let url: string | null = null;
      if (settingsWindow) url = empty ? 'about:config' : null;
      else if (typeof pending === 'string') url = pending;
      else if (empty) url = startupUrl(current);
      if (url !== null) {
        // A tab slow to open does not keep the chrome undrawn: its event brings it in later.
        const opening = callOrNotify(winId, 'create_tab', { winId, url, active: true });
        await Promise.race([opening, new Promise((r) => setTimeout(r, FIRST_TAB_WAIT_MS))]);
      }
      if (!alive) return;
      const next = reduceStart();
      early.length = 0;
      started = true;
      dispatch({ type: 'set', state: next });
      setReady(true);
    })();

    return () => {
      alive = false;
      for (const stop of stops) stop();
    };
  }, [winId]);

  useEffect(() => startChromeListeners(ctx), [ctx]);

  useEffect(() => {
    if (!ready || !root.current) return;
    return startLayoutReports(winId, root.current);
  }, [ready, winId]);

  const toggleDownloads = (): Promise<void> => {
    downloadsOpening.current = !downloadsOpenRef.current;
    downloadsEscaped.current = false;
    return call('download_popup_toggle', { winId }).then((open) => {
      downloadsOpening.current = false;
      if (open === undefined) return;
      setDownloadsOpen(open === true);
      downloadsOpenRef.current = open === true;
      // Escape pressed while the popup was on its way closes it as soon as it stands.
      if (open === true && downloadsEscaped.current) void toggleDownloads();
    });
  };

  // Keys: after the page's own handlers (bubble phase), and never for a press a field took.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const popupUp = downloadsOpenRef.current || downloadsOpening.current;
      if (e.key === 'Escape' && popupUp && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) {
        e.preventDefault();
        if (downloadsOpening.current) downloadsEscaped.current = true;
        else void toggleDownloads();
        return;
      }
      if (e.defaultPrevented) return;
      const inAddressBar = (e.target as HTMLElement | null)?.id === 'address-input';
      const action = matchAction(e, live.current.shortcuts, inAddressBar);
      if (!action || action === 'submit_url_com') return;
      e.preventDefault();
      runAction(action);
    };
    const onContextMenu = (e: MouseEvent) => {
      if (!isTextField(e.target)) e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('contextmenu', onContextMenu);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('contextmenu', onContextMenu);
    };
  }, [winId]);

  // The window is named after its active tab; the settings window keeps its own name.
  const title = windowTitle(active);
  // Named as soon as the tab changes, not after the next paint: users and tools follow the name.
  useLayoutEffect(() => {
    if (settingsWindow || !ready) return;
    void appWindow.setTitle(title).catch(() => {});
  }, [title, ready, settingsWindow]);

  // A new-tab page takes the address field; any other tab leaves it.
  // Before the paint, so the frame that shows the page shows the field focused too.
  const blank = active?.page_kind === 'blank';
  useLayoutEffect(() => {
    if (!active) return;
    if (blank) focusField('#address-input', true);
    else if (document.activeElement?.id === 'address-input') (document.activeElement as HTMLElement).blur();
  }, [active?.id, blank]);

  // The find bar belongs to the tab it was opened on.
  const previousActive = useRef<string | null>(null);
  useEffect(() => {
    if (previousActive.current !== null && previousActive.current !== state.activeId && findOpen) {
      const old = previousActive.current;
      setFindOpen(false);
      setFindCount(null);
      void invoke('tab_find_clear', { id: old }).catch(() => {});
    }
    previousActive.current = state.activeId;
  }, [state.activeId]);

  // --- drawing ------------------------------------------------------------------------------

  const showFuncBar = !settingsWindow && (funcBarShown ?? funcBarFromSettings(settings));
  const side = settingText(settings, 'sidebar.position') === 'right' ? 'right' : 'left';
  const ownWidth = panel ? sidePanelDef(panel.id)?.widthSetting : undefined;
  const width =
    dragWidth ?? sidebarWidth(ownWidth ? (settings[ownWidth.key] ?? ownWidth.fallback) : settings['sidebar.width']);
  const navLoop = active !== null && state.navLoops.includes(active.id);

  const sidePanel = panel && (
    <SidePanel
      winId={winId}
      panel={panel.id}
      focusSearch={panel.focusSearch}
      width={width}
      side={side}
      onResize={setDragWidth}
      onResizeEnd={(w) => void saveSidebarWidth(w)}
      close={() => setPanel(null)}
    />
  );

  // Drawn once the window's tabs and settings are known: the first frame is the real one, and
  // the start replies are not held up behind laying out a chrome that is about to change.
  if (!ready) return <div id="chrome" class="chrome" ref={root} data-win-id={winId} />;

  return (
    <div id="chrome" class="chrome" ref={root} data-win-id={winId}>
      <TabStrip
        tabs={state.tabs}
        activeId={state.activeId}
        onActivate={(id) => {
          const tab = live.current.state.tabs.find((t) => t.id === id);
          if (tab) activate(tab);
        }}
        onClose={(id) => void call('close_tab', { winId, id })}
        onUnmute={(id) => void call('tab_set_muted', { winId, id, muted: false })}
        onNewTab={() => runAction('new_tab')}
        onContextMenu={(id, x, y) => void openAnchored('opentabmenu', { x, y, w: 1, h: 1 }, 0, { tabId: id })}
        onReorder={(ids) => {
          dispatch({ type: 'reorder', ids });
          void call('reorder_tabs', { winId, orderedIds: ids });
        }}
      />
      <Toolbar
        navigation={!settingsWindow}
        tab={active}
        back={() => void goBack(false)}
        forward={() => void goBack(true)}
        reload={(hard) => reload(hard)}
        stop={() => active && void call('tab_stop', { winId, id: active.id })}
        downloads={
          settingsWindow
            ? undefined
            : {
                open: downloadsOpen,
                toggle: () => toggleDownloads(),
              }
        }
      >
        <AddressBar
          ctx={ctx}
          tab={active}
          shortcuts={shortcuts}
          navigate={navigateActive}
          openInNewTab={(url) => void call('create_tab', { winId, url, active: true })}
          openConnectionInfo={(url, s) => void call('open_dialog', { kind: 'connection_info', payload: { url, scheme: s } })}
          resetZoom={() => void zoom('reset')}
        />
      </Toolbar>
      {navLoop && active && (
        <div id="nav-loop-banner" class="nav-loop-banner" role="alert">
          <span>此页面在短时间内反复加载，已被停止。</span>
          <button
            type="button"
            id="nav-loop-reload"
            onClick={() => {
              dispatch({ type: 'dismiss-nav-loop', id: active.id });
              reload(false, active.id);
            }}
          >
            重新加载
          </button>
          <button type="button" id="nav-loop-close" onClick={() => dispatch({ type: 'dismiss-nav-loop', id: active.id })}>
            关闭
          </button>
        </div>
      )}
      <div class="chrome-middle">
        {side === 'left' && sidePanel}
        <ContentRegion
          winId={winId}
          tab={active}
          tabs={state.tabs}
          generationOf={(id) => generations[id] ?? 0}
          navigate={(url) => void navigateActive(url)}
          retry={() => reload(false)}
          openSettings={() => void call('open_settings', {})}
        />
        {side === 'right' && sidePanel}
      </div>
      {findOpen && active && (
        <FindBar
          count={findCount}
          start={(query) => void call('tab_find_start', { id: active.id, query })}
          next={() => void call('tab_find_next', { id: active.id })}
          prev={() => void call('tab_find_prev', { id: active.id })}
          close={closeFind}
        />
      )}
      {showFuncBar && (
        <FuncBar
          ctx={ctx}
          hint={active ? (hints[active.id] ?? '') : ''}
          openPanel={(id) => setPanel({ id, focusSearch: false })}
          openMenu={(rid, button, dx) => {
            const r = button.getBoundingClientRect();
            void openAnchored(rid, { x: r.left, y: r.top, w: r.width, h: r.height }, dx, {});
          }}
        />
      )}
    </div>
  );
}
