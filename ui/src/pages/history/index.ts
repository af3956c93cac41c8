// The history views, for the chrome page to mount: the two internal pages (registered by address
// in internalPages.tsx) and the side panel (id "history").
export { HistoryPage, HISTORY_PAGE_TITLE, HISTORY_PAGE_URL } from './HistoryPage';
export { HistoryClearView, HISTORY_CLEAR_TITLE, HISTORY_CLEAR_URL } from './HistoryClearView';
export { HistoryPanel, HISTORY_PANEL } from './HistoryPanel';
export * from './model';
