// The download records as the native side sends them, the commands behind the download views and
// the texts they show: states, sizes, speeds and start times.
import { invoke } from '../../bridge';

export interface DownloadItem {
  id: string;
  url: string;
  filename: string;
  destination: string;
  success: boolean | null;
  size: number | null;
  created_at: number;
  interrupted: boolean | null;
  win_id: string | null;
}

export interface DownloadUpdate {
  reason: 'started' | 'finished' | 'cleared';
  win_id: string | null;
  item: DownloadItem | null;
}

export interface DownloadProgress {
  win_id: string;
  id: string;
  bytes: number;
  total: number | null;
  speed: number | null;
}

export const DOWNLOAD_UPDATED = 'tab://download-updated';
export const DOWNLOAD_PROGRESS = 'tab://download-progress';
export const DOWNLOADS_PAGE_URL = 'about:downloads';
export const DOWNLOADS_PAGE_TITLE = '下载';
export const POPUP_KIND = 'popup-downloads';

export type DownloadState = 'running' | 'completed' | 'failed' | 'interrupted';

export function downloadState(item: DownloadItem): DownloadState {
  if (item.success === true) return 'completed';
  if (item.success === false) return 'failed';
  return item.interrupted === true ? 'interrupted' : 'running';
}

export const STATE_TEXT: Record<DownloadState, string> = {
  running: '下载中',
  completed: '已完成',
  failed: '失败',
  interrupted: '已中断',
};

const UNITS = ['KB', 'MB', 'GB'] as const;

/** Bytes in B, KB, MB or GB (1,024-based), one decimal above B. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}

/** "{bytes} / {total}", or the bytes alone when the total is unknown. */
export function progressText(bytes: number, total: number | null): string {
  return total === null ? formatSize(bytes) : `${formatSize(bytes)} / ${formatSize(total)}`;
}

export function speedText(speed: number | null): string {
  return speed === null ? '' : `${formatSize(speed)}/s`;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** The start time in local time, YYYY-MM-DD HH:mm. */
export function formatStartTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The folder that holds a file: the path up to its last separator ("/" or "\"). */
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (cut < 0) return path;
  return cut === 0 ? path.slice(0, 1) : path.slice(0, cut);
}

/** The browser window a popup belongs to: its label less "popup-downloads-<n>-". */
export function popupHost(label: string): string {
  const m = /^popup-downloads-\d+-(.*)$/.exec(label);
  return m ? m[1] : '';
}

/** The list after an update: a start goes on top, an end replaces its item, a clear empties. */
export function applyUpdate(list: DownloadItem[], update: DownloadUpdate): DownloadItem[] {
  if (update.reason === 'cleared') return [];
  const item = update.item;
  if (!item) return list;
  if (update.reason === 'started') return [item, ...list.filter((d) => d.id !== item.id)];
  return list.map((d) => (d.id === item.id ? item : d));
}

export const downloadsApi = {
  list: () => invoke('download_list'),
  clear: () => invoke('download_clear'),
  openPath: (path: string) => invoke('open_in_file_manager', { path }),
  openInTab: (winId: string, url: string) => invoke('create_tab', { winId, url, active: true }),
};
