// The function bar's "边看边聊": opens the huddle window with the active tab's page, when that is
// a web page or a local file.
import { invoke } from '../../bridge';
import type { FuncBarButtonDef } from '../../chrome/registry';
import type { TabInfo } from '../../chrome/tabs';

/** The page handed to the huddle window: web and file addresses only, no blank title. */
export function huddlePage(tab: TabInfo | null): { pageUrl?: string; pageTitle?: string } {
  if (!tab || !/^(https?|file):\/\//i.test(tab.url)) return {};
  const title = tab.title.trim() ? tab.title : undefined;
  return { pageUrl: tab.url, pageTitle: title };
}

export const HUDDLE_BUTTON: FuncBarButtonDef = {
  id: 'huddle',
  label: '边看边聊',
  onClick: (ctx) => void invoke('open_huddle', huddlePage(ctx.activeTab())).catch(() => {}),
};
