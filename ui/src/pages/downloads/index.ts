// The download views: the about:downloads page (registered by address in internalPages.tsx) and
// the popup-downloads view (registered in views/index.tsx).
export { DownloadsPage } from './DownloadsPage';
export { DownloadsPopup } from './DownloadsPopup';
export { DownloadRow, useDownloads } from './DownloadRow';
export * from './model';
