// The history side panel: the newest visits, or the matches of its search, with deletion of one
// row; it follows every change of the history.
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../../bridge';
import { failureText, useCommand } from '../../useCommand';
import { HistoryRow } from './HistoryRow';
import {
  HISTORY_CHANGED,
  PANEL_LIMIT,
  SIDEBAR_OPEN,
  formatPanelTime,
  formatVisitTime,
  historyApi,
  type HistoryEntry,
} from './model';
import './history.css';

/** How the side-panel frame names this panel. */
export const HISTORY_PANEL = { id: 'history', title: '历史' } as const;

interface SidebarOpen {
  pane?: string;
  panel?: string;
  focusSearch?: boolean;
}

export function HistoryPanel() {
  const [keyword, setKeyword] = useState('');
  const found = useCommand<HistoryEntry[]>([]);
  const rows = found.value ?? [];
  const [reloads, setReloads] = useState(0);
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => listen(HISTORY_CHANGED, () => setReloads((n) => n + 1)), []);
  useEffect(
    () =>
      listen<SidebarOpen | null>(SIDEBAR_OPEN, (payload) => {
        const pane = payload?.pane ?? payload?.panel;
        if (pane === HISTORY_PANEL.id && payload?.focusSearch) search.current?.focus();
      }),
    [],
  );

  useEffect(() => {
    void found.run(() => (keyword === '' ? historyApi.list(PANEL_LIMIT) : historyApi.search(keyword, PANEL_LIMIT)));
  }, [keyword, reloads]);

  return (
    <div class="history-panel">
      <input
        id="history-panel-search"
        ref={search}
        type="search"
        placeholder="搜索历史"
        value={keyword}
        onInput={(e) => setKeyword((e.target as HTMLInputElement).value)}
      />
      {found.error && <div class="error-text">{found.error}</div>}
      <ul id="history-panel-rows" class="history-list">
        {rows.map((entry) => (
          <HistoryRow
            key={entry.id}
            entry={entry}
            lead={
              <span class="history-time history-time-short" data-tip={formatVisitTime(entry.created_at)}>
                {formatPanelTime(entry.created_at)}
              </span>
            }
            onDelete={() => historyApi.deleteOne(entry.id).catch((e: unknown) => found.fail(failureText(e)))}
          />
        ))}
      </ul>
    </div>
  );
}

export default HistoryPanel;
