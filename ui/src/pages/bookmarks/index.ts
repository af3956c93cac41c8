// The bookmark views, one module loaded on first use: the manager page, the side panel, the edit
// dialog and the star popup. The star button of the address bar lives in the main module.
export { BookmarksPage, MANAGER_TITLE } from './BookmarksPage';
export { BookmarksPanel } from './BookmarksPanel';
export { BookmarkEditView } from './BookmarkEditView';
export { BookmarkStarView } from './BookmarkStarView';
export * from './model';
export * from './editing';
