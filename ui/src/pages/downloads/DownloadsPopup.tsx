// The popup-downloads view: the downloads of the popup's browser window with their progress, and
// a way to the full list, which closes the popup. Escape closes it.
import { useEffect } from 'preact/hooks';
import { appWindow, windowLabel } from '../../bridge';
import { DownloadRow, useDownloads } from './DownloadRow';
import { DOWNLOADS_PAGE_URL, downloadsApi, popupHost } from './model';

export function DownloadsPopup({ label = windowLabel() }: { label?: string }) {
  const host = popupHost(label);
  const { items, progress, error } = useDownloads(host);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void appWindow.close(label).catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [label]);
  return (
    <div class="downloads-popup">
      <div class="downloads-popup-head">
        <span>下载</span>
        <button
          id="downloads-all"
          type="button"
          class="btn"
          onClick={() => {
            // The list opens in the window's tab, beneath this popup: the popup makes way.
            void downloadsApi
              .openInTab(host, DOWNLOADS_PAGE_URL)
              .then(() => appWindow.close(label))
              .catch(() => {});
          }}
        >
          查看全部下载
        </button>
      </div>
      {error && <div class="error-text">{error}</div>}
      {items.length === 0 ? (
        <div class="downloads-empty">暂无下载</div>
      ) : (
        <ul id="downloads-list">
          {items.map((item) => (
            <DownloadRow key={item.id} item={item} progress={progress[item.id]} />
          ))}
        </ul>
      )}
    </div>
  );
}

export default DownloadsPopup;
