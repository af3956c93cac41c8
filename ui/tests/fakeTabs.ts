// A stand-in for the native tab model behind the mock bridge: enough of create_tab, list_tabs,
// get_active_tab, set_active_tab, close_tab and tab_navigate for the chrome to run against,
// sending the same events in the same order as the native side.
import type { MockBridge } from './mockBridge';

export interface FakeTab {
  id: string;
  title: string;
  url: string;
  page_kind?: string;
  loading: boolean;
  favicon: string | null;
  muted: boolean;
  pinned: boolean;
  zoom: number;
  tab_history: { url: string; kind: string; created_at: number; title: string }[];
  tab_history_index: number;
  load_error?: { url: string; reason: string; ctime: number; detail?: string };
}

export function fakeTab(id: string, url: string, over: Partial<FakeTab> = {}): FakeTab {
  return {
    id,
    title: url ? url : '新标签页',
    url,
    ...(url ? {} : { page_kind: 'blank' }),
    loading: false,
    favicon: null,
    muted: false,
    pinned: false,
    zoom: 1,
    tab_history: [{ url, kind: 'user', created_at: 0, title: '' }],
    tab_history_index: 0,
    ...over,
  };
}

export interface FakeTabs {
  tabs: FakeTab[];
  active: string | null;
}

export function installFakeTabs(mock: MockBridge, winId: string, initial: FakeTab[] = []): FakeTabs {
  const model: FakeTabs = { tabs: initial.map((t) => ({ ...t })), active: initial[0]?.id ?? null };
  let seq = 100;
  const activate = (id: string) => {
    model.active = id;
    mock.emit('tab://active', { id });
  };
  Object.assign(mock.handlers, {
    list_tabs: () => model.tabs.map((t) => ({ ...t })),
    get_active_tab: () => model.active,
    take_pending_win_url: () => null,
    create_tab: (args: Record<string, unknown>) => {
      if (args.winId !== winId) throw `win ${String(args.winId)} 不存在`;
      const tab = fakeTab(`tab-${++seq}`, String(args.url ?? ''));
      model.tabs.push(tab);
      const active = args.active !== false;
      if (active) activate(tab.id);
      mock.emit('tab://created', { tab: { ...tab }, active });
      return { ...tab };
    },
    set_active_tab: (args: Record<string, unknown>) => {
      activate(String(args.id));
      return null;
    },
    close_tab: (args: Record<string, unknown>) => {
      const index = model.tabs.findIndex((t) => t.id === args.id);
      if (index < 0) return false;
      model.tabs.splice(index, 1);
      mock.emit('tab://closed', { id: args.id });
      if (model.active === args.id && model.tabs.length) activate(model.tabs[Math.min(index, model.tabs.length - 1)].id);
      return true;
    },
    tab_navigate: (args: Record<string, unknown>) => {
      const tab = model.tabs.find((t) => t.id === args.id);
      const url = String(args.url ?? '');
      if (!tab || !url.trim() || /\s/.test(url.trim())) return false;
      tab.url = url;
      tab.title = url;
      delete tab.page_kind;
      mock.emit('tab://title', { id: tab.id, title: url });
      mock.emit('tab://url', { id: tab.id, url });
      return true;
    },
  });
  return model;
}
