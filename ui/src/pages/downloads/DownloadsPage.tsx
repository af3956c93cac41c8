// about:downloads: every download, newest first, with its address, destination and start time;
// opening a file or its folder; clearing the list (the files stay on disk).
import { useState } from 'preact/hooks';
import { DownloadRow, useDownloads } from './DownloadRow';
import { downloadState, downloadsApi, folderOf, formatStartTime } from './model';

export function DownloadsPage() {
  const { items, progress, error } = useDownloads();
  const [notice, setNotice] = useState('');

  const open = (path: string) => {
    setNotice('');
    downloadsApi.openPath(path).catch((e: unknown) => setNotice(`打开失败：${String(e)}`));
  };
  const clear = () => {
    setNotice('');
    downloadsApi.clear().catch((e: unknown) => setNotice(String(e)));
  };

  return (
    <div class="downloads-page">
      <div class="downloads-toolbar">
        <button id="downloads-clear" type="button" class="btn" onClick={clear} disabled={items.length === 0}>
          清空列表
        </button>
        <span class="downloads-hint">已下载的文件不会被删除</span>
      </div>
      {(error || notice) && <div class="error-text downloads-notice">{notice || error}</div>}
      {items.length === 0 ? (
        <div class="downloads-empty">暂无下载</div>
      ) : (
        <ul id="downloads-list">
          {items.map((item) => (
            <DownloadRow key={item.id} item={item} progress={progress[item.id]}>
              <div class="download-url">{item.url}</div>
              <div class="download-destination">{item.destination}</div>
              <div class="download-time">{formatStartTime(item.created_at)}</div>
              <div class="download-actions">
                {downloadState(item) === 'completed' && (
                  <button type="button" class="btn download-open" onClick={() => open(item.destination)}>
                    打开
                  </button>
                )}
                <button
                  type="button"
                  class="btn download-open-folder"
                  onClick={() => open(folderOf(item.destination))}
                >
                  打开所在文件夹
                </button>
              </div>
            </DownloadRow>
          ))}
        </ul>
      )}
    </div>
  );
}

export default DownloadsPage;
