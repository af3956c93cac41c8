// Which component draws each view. Views of the main module register at start; a view that has a
// module of its own registers a loader that imports it on first use. Views not built yet show a
// placeholder naming them.
import type { ComponentType } from 'preact';
import type { Route, ViewId } from '../router';

export interface ViewProps {
  route: Route;
}

export type ViewComponent = ComponentType<ViewProps>;
export type ViewLoader = () => Promise<ViewComponent>;

const loaders = new Map<ViewId, ViewLoader>();

export function registerView(id: ViewId, loader: ViewLoader): void {
  loaders.set(id, loader);
}

export function isViewRegistered(id: ViewId): boolean {
  return loaders.has(id);
}

export function viewLoader(id: ViewId): ViewLoader | undefined {
  return loaders.get(id);
}

/**
 * Loads the module of every view that has one of its own (a spare page, before its route), one
 * after another while `keepGoing` says so: once a window has taken the page, the rest would only
 * hold back the module of the window's own view.
 */
export async function preloadViews(keepGoing: () => boolean = () => true): Promise<void> {
  for (const load of loaders.values()) {
    if (!keepGoing()) return;
    await load().catch(() => undefined);
  }
}

/** Names shown by the placeholder of a view that is not built yet. */
export const VIEW_NAMES: Record<ViewId, string> = {
  'wizard-data-root': '数据根目录向导',
  'connection-info': '连接信息',
  'open-filepath': '打开文件或文件夹',
  'popup-downloads': '下载',
  'popup-vault-unlock': '解锁密码库',
  'popup-password': '密码',
  'popup-permission': '权限请求',
  'popup-toast': '提示',
  'popup-notification': '通知',
  ruler: '像素尺',
  memo: '随手记',
  huddle: '边看边聊',
  'note-editor': '笔记',
  'report-bug': '问题反馈',
  'image-editor': '图片编辑',
  'screen-region': '屏幕截图',
  'page-region': '页面截图',
  'bookmark-star': '收藏',
  'bookmark-edit': '编辑书签',
  chrome: '浏览器窗口',
};
