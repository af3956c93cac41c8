// The pieces of the main module that plug into the chrome through its registries. Modules with
// pages of their own register the same way when they load. This is the only file of the chrome
// that imports pages: the rest knows them by what they registered.
import { HistoryPanel, HISTORY_PANEL } from '../pages/history';
import { BOOKMARKS_PANEL, LazyBookmarksPanel } from '../pages/bookmarks/lazy';
import { lazySidePanel } from './lazyPanel';
import { DESK_PANEL_ID } from '../pages/desk/model';
import { StarButton, STAR_ITEM_ID } from '../pages/bookmarks/StarButton';
import { startViewSourceListeners, viewSourceOfActiveTab, VIEW_SOURCE_BUTTONS } from '../pages/viewsource/listeners';
import { LOCK_BUTTON_ID, LockButton, prepareLockButton } from '../pages/passwords/LockButton';
import { HUDDLE_BUTTON } from '../views/huddle/button';
import { NOTE_BUTTON } from '../pages/notes/button';
import {
  registerAddressBarItem,
  registerChromeListener,
  registerFuncBarButton,
  registerShortcutHandler,
  registerSidePanel,
} from './registry';

let registered = false;

export function registerBuiltinExtensions(): void {
  if (registered) return;
  registered = true;
  registerSidePanel({ id: HISTORY_PANEL.id, title: HISTORY_PANEL.title, component: HistoryPanel });
  registerSidePanel({ id: BOOKMARKS_PANEL.id, title: BOOKMARKS_PANEL.title, component: LazyBookmarksPanel });
  // The to-do module loads when its panel first shows; the id and title live here so the function
  // bar can name it before that.
  registerSidePanel({
    id: 'todos',
    title: '待办',
    component: lazySidePanel(() => import('../pages/todos/TodosPanel').then((m) => m.TodosPanel)),
  });
  registerSidePanel({
    id: DESK_PANEL_ID,
    title: '桌面',
    widthSetting: { key: 'desk.width', fallback: '300' },
    component: lazySidePanel(() => import('../pages/desk/DeskPanel').then((m) => m.DeskPanel)),
  });
  registerAddressBarItem({ id: STAR_ITEM_ID, component: StarButton });
  registerChromeListener(startViewSourceListeners);
  registerShortcutHandler('view_source', viewSourceOfActiveTab);
  for (const button of VIEW_SOURCE_BUTTONS) registerFuncBarButton(button);
  registerFuncBarButton({
    id: LOCK_BUTTON_ID,
    label: '密码库',
    onClick: () => {},
    component: LockButton,
    prepare: prepareLockButton,
  });
  registerFuncBarButton(HUDDLE_BUTTON);
  registerFuncBarButton(NOTE_BUTTON);
}
