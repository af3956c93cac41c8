// The history records as the native side sends them, the commands behind the history views and
// the arithmetic of time ranges and pages.
import { invoke, windowLabel } from '../../bridge';
import { isScriptUrl } from '../../urls';

export interface HistoryEntry {
  id: number;
  url: string;
  title: string;
  kind: string;
  created_at: number;
}

export interface HistoryPageReply {
  total: number;
  items: HistoryEntry[];
}

export interface HistoryFilter {
  from?: number;
  to?: number;
  keyword?: string;
}

export const HISTORY_CHANGED = 'tab://history-changed';
export const SIDEBAR_OPEN = 'tab://sidebar-open';

export const PAGE_SIZES = [20, 50, 100, 200] as const;
export const DEFAULT_PAGE_SIZE = 50;
export const PANEL_LIMIT = 100;

export type RangeId = 'all' | 'today' | 'week' | 'month' | 'custom';

export const RANGES: readonly { id: RangeId; label: string }[] = [
  { id: 'all', label: '全部时间' },
  { id: 'today', label: '今天' },
  { id: 'week', label: '最近 7 天' },
  { id: 'month', label: '最近 30 天' },
  { id: 'custom', label: '自定义' },
];

/** The clear view's choices: seconds before now, or everything. */
export const CLEAR_SPANS: readonly { value: string; label: string }[] = [
  { value: '3600', label: '一小时以前的记录' },
  { value: '86400', label: '一天以前的记录' },
  { value: '604800', label: '一周以前的记录' },
  { value: '2592000', label: '30 天以前的记录' },
  { value: 'all', label: '全部记录' },
];

const DAY = 86400;

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

/** Unix seconds of local midnight at the start of `date`'s day. */
function startOfLocalDay(date: Date): number {
  return Math.floor(new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime() / 1000);
}

/** "YYYY-MM-DD" of a date input, as the local day it names; null when empty or malformed. */
function parseLocalDate(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
}

/**
 * The `from`/`to` bounds of a time range. A custom range runs from the start of its start date to
 * the start of the day after its end date (local days); either date may be left empty.
 */
export function rangeBounds(
  range: RangeId,
  custom: { start: string; end: string },
  now: Date = new Date(),
): { from?: number; to?: number } {
  const seconds = Math.floor(now.getTime() / 1000);
  switch (range) {
    case 'all':
      return {};
    case 'today':
      return { from: startOfLocalDay(now) };
    case 'week':
      return { from: seconds - 7 * DAY };
    case 'month':
      return { from: seconds - 30 * DAY };
    case 'custom': {
      const start = parseLocalDate(custom.start);
      const end = parseLocalDate(custom.end);
      const out: { from?: number; to?: number } = {};
      if (start) out.from = startOfLocalDay(start);
      if (end) {
        const next = new Date(end.getFullYear(), end.getMonth(), end.getDate() + 1);
        out.to = startOfLocalDay(next);
      }
      return out;
    }
  }
}

/** The number of the last page: ceil(total / size), at least 1. */
export function lastPage(total: number, size: number): number {
  return Math.max(1, Math.ceil(total / size));
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

/** Local "YYYY-MM-DD HH:mm" of Unix seconds. */
export function formatVisitTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The side panel's short time: "HH:mm" for a visit of today, "MM-DD" for an earlier one. */
export function formatPanelTime(seconds: number, now: Date = new Date()): string {
  const d = new Date(seconds * 1000);
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (today) return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (d.getFullYear() === now.getFullYear()) return `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}`;
}

/** What a row shows as its title: the title, or the URL when there is none. */
export function displayTitle(entry: HistoryEntry): string {
  return entry.title === '' ? entry.url : entry.title;
}

export const historyApi = {
  query: (filter: HistoryFilter, limit: number, offset: number) =>
    invoke('history_query', { ...filter, limit, offset }),
  list: (limit: number) => invoke('history_list', { limit }),
  search: (keyword: string, limit: number) =>
    invoke('history_search', { keyword, limit }),
  deleteOne: (id: number) => invoke('history_delete', { id }),
  deleteMany: (ids: number[]) => invoke('history_delete_many', { ids }),
  deleteQuery: (filter: HistoryFilter) => invoke('history_delete_query', { ...filter }),
  clear: (before?: number) => invoke('history_clear', { before }),
  /** Opens the URL in a new active tab of this window; a script address is never opened. */
  open: async (url: string) => {
    if (isScriptUrl(url)) return null;
    return invoke('create_tab', { winId: windowLabel(), url, active: true });
  },
};
