// What the main module holds of the bookmark views: loaders of the shared bookmark module and the
// side panel that draws from it once it has loaded.
import { lazySidePanel } from '../../chrome/lazyPanel';

export const loadBookmarkViews = () => import('./index');

export const BOOKMARKS_PANEL = { id: 'bookmarks', title: '书签' } as const;

export const LazyBookmarksPanel = lazySidePanel(() => loadBookmarkViews().then((m) => m.BookmarksPanel));
