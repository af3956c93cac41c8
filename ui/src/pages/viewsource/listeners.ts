// What the chrome page does for page sources: opens the viewer tab when a capture is ready, offers
// the DOM source when a capture failed, and starts captures for the active tab.
import { invoke, listen } from '../../bridge';
import type { ChromeContext, FuncBarButtonDef } from '../../chrome/registry';
import { rememberReady } from './model';

const TITLE = '查看源代码';
const DOM_TITLE = '查看 DOM 源码';

function message(text: string, title: string) {
  return invoke('plugin:dialog|message', { message: text, title, kind: 'error' });
}

/** The view_source shortcut and button: a capture of the active tab unless it is a page-source tab. */
export async function viewSourceOfActiveTab(ctx: ChromeContext): Promise<void> {
  const tab = ctx.activeTab();
  if (!tab || tab.url.startsWith('view-source:')) return;
  try {
    await invoke('tab_view_source', { winId: ctx.winId, id: tab.id });
  } catch (e) {
    await message(`查看源代码失败：${String(e)}`, TITLE).catch(() => {});
  }
}

/** The function bar's DOM button: the rendered document of the active tab. */
export async function viewDomSourceOfActiveTab(ctx: ChromeContext): Promise<void> {
  const tab = ctx.activeTab();
  if (tab) await viewDomSource(ctx, tab.id);
}

export async function viewDomSource(ctx: ChromeContext, tabId: string): Promise<void> {
  try {
    await invoke('tab_view_dom_source', { winId: ctx.winId, id: tabId });
  } catch (e) {
    await message(`查看 DOM 源码失败：${String(e)}`, DOM_TITLE).catch(() => {});
  }
}

interface Ready {
  id?: unknown;
  tabId?: unknown;
  url?: unknown;
  mode?: unknown;
}

export function startViewSourceListeners(ctx: ChromeContext): () => void {
  const stops = [
    listen<Ready>('tab://view-source-ready', async (p) => {
      if (typeof p?.tabId !== 'string' || typeof p.url !== 'string') return;
      const url = p.url;
      rememberReady({ tabId: p.tabId, url, mode: typeof p.mode === 'string' ? p.mode : 'source' });
      const address = `view-source:${url}`;
      try {
        const tabs = await invoke('list_tabs', { winId: ctx.winId });
        if (Array.isArray(tabs) && tabs.some((t) => t?.url === address)) return;
        await invoke('create_tab', { winId: ctx.winId, url: address, active: true });
      } catch (e) {
        await message(`查看源代码失败：${String(e)}`, TITLE).catch(() => {});
      }
    }),
    listen<{ id?: unknown; reason?: unknown }>('tab://view-source-failed', async (p) => {
      if (typeof p?.id !== 'string') return;
      const reason = typeof p.reason === 'string' ? p.reason : '';
      const yes = await invoke('plugin:dialog|message', {
        title: TITLE,
        message: `查看源代码失败：${reason}\n\n是否改为查看 DOM 源码？`,
        buttons: 'OkCancel',
        okLabel: '查看 DOM 源码',
        cancelLabel: '取消',
      }).catch(() => null);
      if (yes === true) await viewDomSource(ctx, p.id);
    }),
  ];
  return () => {
    for (const stop of stops) stop();
  };
}

/** The function bar's two page-source buttons, in their order on the bar. */
export const VIEW_SOURCE_BUTTONS: readonly FuncBarButtonDef[] = [
  { id: 'view-source', label: '源码', title: TITLE, onClick: (ctx) => void viewSourceOfActiveTab(ctx) },
  { id: 'view-dom-source', label: 'DOM 源码', title: DOM_TITLE, onClick: (ctx) => void viewDomSourceOfActiveTab(ctx) },
];
