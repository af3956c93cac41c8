import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { SortableTable, type Column } from '../../components/SortableTable';
import { useCommand } from '../../useCommand';
import { formatSize, formatTime } from './format';

export interface LogFileEntry {
  path: string;
  category: string;
  date: string;
  modified: number;
  expired: boolean;
}

export interface CleanupFile {
  path: string;
  size: number;
  modified: number;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function parseCleanupList(raw: unknown): { logs: LogFileEntry[]; temp: CleanupFile[] } {
  const r = isRecord(raw) ? raw : {};
  const logs = Array.isArray(r.logs)
    ? r.logs.filter(isRecord).map((e) => ({
        path: str(e.path),
        category: str(e.category),
        date: str(e.date),
        modified: num(e.modified),
        expired: e.expired === true,
      }))
    : [];
  const temp = Array.isArray(r.temp)
    ? r.temp.filter(isRecord).map((e) => ({ path: str(e.path), size: num(e.size), modified: num(e.modified) }))
    : [];
  return { logs: logs.filter((e) => e.path), temp: temp.filter((e) => e.path) };
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

const LOG_COLUMNS: Column<LogFileEntry>[] = [
  { key: 'category', title: '类别', render: (r) => r.category, compare: (a, b) => byText(a.category, b.category) },
  { key: 'date', title: '日期', render: (r) => r.date || '-', compare: (a, b) => byText(a.date, b.date) },
  { key: 'modified', title: '修改时间', render: (r) => formatTime(r.modified), compare: (a, b) => a.modified - b.modified },
  {
    key: 'expired',
    title: '状态',
    render: (r) => (r.expired ? '已过期' : ''),
    compare: (a, b) => Number(a.expired) - Number(b.expired),
  },
  { key: 'path', title: '路径', render: (r) => r.path, compare: (a, b) => byText(a.path, b.path) },
];

const TEMP_COLUMNS: Column<CleanupFile>[] = [
  { key: 'path', title: '路径', render: (r) => r.path, compare: (a, b) => byText(a.path, b.path) },
  { key: 'size', title: '大小', render: (r) => formatSize(r.size), compare: (a, b) => a.size - b.size },
  { key: 'modified', title: '修改时间', render: (r) => formatTime(r.modified), compare: (a, b) => a.modified - b.modified },
];

/** The list of log and temporary files with deletion, and the button that clears all logs. */
export function LogCleanup() {
  const [logs, setLogs] = useState<LogFileEntry[]>([]);
  const [temp, setTemp] = useState<CleanupFile[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const listing = useCommand<null>();
  // A deletion or clearing: its outcome line, or its failure, which the listing read after it
  // does not wipe.
  const action = useCommand<string>();
  const busy = action.pending;
  const notice = action.pending || action.error ? '' : (action.value ?? '');
  const error = action.error || listing.error;

  const reload = () =>
    listing.run(async () => {
      const list = parseCleanupList(await invoke('log_cleanup_list'));
      setLogs(list.logs);
      setTemp(list.temp);
      const present = new Set([...list.logs, ...list.temp].map((e) => e.path));
      setSelected((s) => new Set([...s].filter((p) => present.has(p))));
      return null;
    });

  useEffect(() => {
    void reload();
  }, []);

  const run = (work: () => Promise<string>) =>
    action.run(async () => {
      try {
        return await work();
      } finally {
        await reload();
      }
    });

  const deleteSelected = () =>
    run(async () => {
      const paths = [...selected];
      const count = await invoke('log_cleanup_delete', { paths });
      setSelected(new Set());
      return `已删除 ${typeof count === 'number' ? count : 0} 个文件`;
    });

  const clearLogs = () =>
    run(async () => {
      await invoke('clear_logs');
      return '已清除日志缓冲区和全部日志文件';
    });

  const selectExpired = () => setSelected(new Set(logs.filter((e) => e.expired).map((e) => e.path)));

  return (
    <fieldset class="settings-group log-cleanup" data-group="log-cleanup" id="log-cleanup">
      <legend class="settings-group-title">日志与临时文件</legend>
      <div class="wizard-row status-line">
        <button type="button" class="btn" id="log-refresh" disabled={busy} onClick={() => void run(async () => '')}>
          刷新
        </button>
        <button type="button" class="btn" id="log-select-expired" disabled={busy} onClick={selectExpired}>
          选中已过期
        </button>
        <button
          type="button"
          class="btn btn-danger"
          id="log-delete-selected"
          disabled={busy || selected.size === 0}
          onClick={() => void deleteSelected()}
        >
          删除选中（{selected.size}）
        </button>
        <button type="button" class="btn btn-danger" id="log-clear" disabled={busy} onClick={() => void clearLogs()}>
          清除日志
        </button>
      </div>
      {notice && (
        <div class="hint-text status-line" id="log-notice" role="status">
          {notice}
        </div>
      )}
      {error && (
        <div class="error-text status-line" id="log-error" role="alert">
          {error}
        </div>
      )}
      <h3 class="settings-group-title">日志文件</h3>
      <SortableTable
        id="log-files"
        columns={LOG_COLUMNS}
        rows={logs}
        rowKey={(r) => r.path}
        initialSort={{ key: 'modified', dir: 'desc' }}
        selected={selected}
        onSelectionChange={setSelected}
        empty="没有日志文件"
      />
      <h3 class="settings-group-title">临时文件</h3>
      <SortableTable
        id="temp-files"
        columns={TEMP_COLUMNS}
        rows={temp}
        rowKey={(r) => r.path}
        initialSort={{ key: 'modified', dir: 'desc' }}
        selected={selected}
        onSelectionChange={setSelected}
        empty="没有临时文件"
      />
    </fieldset>
  );
}
