// about:history: the visits newest first, filtered by keyword and time range, a page at a time,
// with deletion of single rows, of the page shown and of everything the filter matches.
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../../bridge';
import { askConfirm } from '../../confirm';
import {
  DEFAULT_PAGE_SIZE,
  HISTORY_CHANGED,
  PAGE_SIZES,
  RANGES,
  formatVisitTime,
  historyApi,
  lastPage,
  rangeBounds,
  type HistoryEntry,
  type HistoryFilter,
  type RangeId,
} from './model';
import { HistoryRow } from './HistoryRow';
import './history.css';

export const HISTORY_PAGE_URL = 'about:history';
export const HISTORY_PAGE_TITLE = '历史';

export interface HistoryPageProps {
  /** Opens an internal address in this tab; without it the link changes the fragment. */
  onNavigate?: (url: string) => void;
}

export function HistoryPage({ onNavigate }: HistoryPageProps) {
  const [keyword, setKeyword] = useState('');
  const [range, setRange] = useState<RangeId>('all');
  const [custom, setCustom] = useState({ start: '', end: '' });
  const [size, setSize] = useState<number>(DEFAULT_PAGE_SIZE);
  const [page, setPage] = useState(1);
  const [reloads, setReloads] = useState(0);
  const [total, setTotal] = useState(0);
  const [items, setItems] = useState<HistoryEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [notice, setNotice] = useState('');
  // Only the newest request may fill the page: replies can arrive out of order while typing.
  const request = useRef(0);

  const filter = (): HistoryFilter => ({
    ...rangeBounds(range, custom),
    keyword: keyword === '' ? undefined : keyword,
  });

  useEffect(() => listen(HISTORY_CHANGED, () => setReloads((n) => n + 1)), []);

  useEffect(() => {
    const mine = ++request.current;
    historyApi.query(filter(), size, (page - 1) * size).then(
      (reply) => {
        if (mine !== request.current) return;
        const last = lastPage(reply.total, size);
        // Past the end (rows were deleted meanwhile): ask again for the last page.
        if (reply.items.length === 0 && page > last) {
          setPage(last);
          return;
        }
        setTotal(reply.total);
        setItems(reply.items);
        setLoaded(true);
      },
      (error: string) => {
        if (mine === request.current) setNotice(error);
      },
    );
  }, [keyword, range, custom.start, custom.end, size, page, reloads]);

  const startOver = () => setPage(1);

  const report = (work: Promise<number>) =>
    work.then(
      (n) => setNotice(`已删除 ${n} 条记录`),
      (error: string) => setNotice(error),
    );

  const deleteQuery = async () => {
    const message = `将删除符合当前条件的 ${total} 条记录，确定吗？`;
    if (!(await askConfirm({ title: '删除历史记录', message, action: '删除' }))) return;
    report(historyApi.deleteQuery(filter()));
  };

  const pages = lastPage(total, size);

  return (
    <div class="history-page">
      <div class="history-toolbar">
        <h1 class="history-heading">{HISTORY_PAGE_TITLE}</h1>
        <input
          id="history-search"
          type="search"
          placeholder="搜索网址或标题"
          value={keyword}
          onInput={(e) => {
            setKeyword((e.target as HTMLInputElement).value);
            startOver();
          }}
        />
        <select
          id="history-range"
          value={range}
          onChange={(e) => {
            setRange((e.target as HTMLSelectElement).value as RangeId);
            startOver();
          }}
        >
          {RANGES.map((r) => (
            <option key={r.id} value={r.id}>
              {r.label}
            </option>
          ))}
        </select>
        {range === 'custom' && (
          <span class="history-custom-range">
            <label>
              开始日期
              <input
                id="history-range-start"
                type="date"
                value={custom.start}
                onChange={(e) => {
                  setCustom({ ...custom, start: (e.target as HTMLInputElement).value });
                  startOver();
                }}
              />
            </label>
            <label>
              结束日期
              <input
                id="history-range-end"
                type="date"
                value={custom.end}
                onChange={(e) => {
                  setCustom({ ...custom, end: (e.target as HTMLInputElement).value });
                  startOver();
                }}
              />
            </label>
          </span>
        )}
        <select
          id="history-page-size"
          value={String(size)}
          onChange={(e) => {
            setSize(Number((e.target as HTMLSelectElement).value));
            startOver();
          }}
        >
          {PAGE_SIZES.map((s) => (
            <option key={s} value={String(s)}>
              {s}
            </option>
          ))}
        </select>
        <a
          id="history-clear-link"
          href="#about:history/delete"
          onClick={(e) => {
            if (!onNavigate) return;
            e.preventDefault();
            onNavigate('about:history/delete');
          }}
        >
          清除历史记录…
        </a>
      </div>
      <div class="history-actions">
        <span id="history-total">共 {total} 条</span>
        <button
          id="history-delete-page"
          type="button"
          class="btn"
          disabled={items.length === 0}
          onClick={() => report(historyApi.deleteMany(items.map((i) => i.id)))}
        >
          删除本页
        </button>
        <button id="history-delete-query" type="button" class="btn btn-danger" disabled={total === 0} onClick={deleteQuery}>
          删除全部匹配项
        </button>
        <span id="history-notice">{notice}</span>
      </div>
      <div class="history-content">
        {loaded && items.length === 0 ? (
          <div class="history-empty">没有历史记录</div>
        ) : (
          <ul id="history-rows" class="history-list">
            {items.map((entry) => (
              <HistoryRow
                key={entry.id}
                entry={entry}
                lead={<span class="history-time">{formatVisitTime(entry.created_at)}</span>}
                onDelete={() => report(historyApi.deleteMany([entry.id]))}
              />
            ))}
          </ul>
        )}
      </div>
      <div class="history-pager">
        <button id="history-prev" type="button" class="btn" disabled={page <= 1} onClick={() => setPage(page - 1)}>
          上一页
        </button>
        <span id="history-page-number">
          第 {page} / {pages} 页
        </span>
        <button
          id="history-next"
          type="button"
          class="btn"
          disabled={page >= pages}
          onClick={() => setPage(page + 1)}
        >
          下一页
        </button>
      </div>
    </div>
  );
}

export default HistoryPage;
