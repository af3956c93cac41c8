// The dead-link check of the bookmark manager: the options, the run's progress and the faults it
// found (from the one-hour cache when the panel opens), cancel, clearing the cache and deleting
// faulty bookmarks. A run still going when the panel goes away is cancelled.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { failureText, useCommand } from '../../useCommand';
import { bookmarkApi, displayTitle, type Bookmark, type DeleteResult } from './model';

export const LINKCHECK_PROGRESS = 'linkcheck://progress';
export const LINKCHECK_DONE = 'linkcheck://done';

export interface LinkCheckOptions {
  scopeParent: number | null;
  checkHttp: boolean;
  checkFile: boolean;
  checkAbout: boolean;
  checkLocalhost: boolean;
  concurrency: number;
  timeoutSecs: number;
}

export interface LinkCheckFault {
  bm: Bookmark;
  kind: string;
  detail: string;
  status: number | null;
}

export interface LinkCheckSnapshot {
  total: number;
  done: number;
  hits: LinkCheckFault[];
}

export interface LinkCheckSummary {
  total: number;
  done: number;
  abnormal: number;
  cancelled: boolean;
}

export const DEFAULT_LINKCHECK_OPTIONS: Omit<LinkCheckOptions, 'scopeParent'> = {
  checkHttp: true,
  checkFile: true,
  checkAbout: true,
  checkLocalhost: false,
  concurrency: 4,
  timeoutSecs: 10,
};

/** A typed number held to its input's range; anything unreadable falls back to `fallback`. */
export function clampInput(text: string, min: number, max: number, fallback: number): number {
  const n = Math.round(Number(text));
  if (text.trim() === '' || !Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, n));
}

type Flag = 'checkHttp' | 'checkFile' | 'checkAbout' | 'checkLocalhost';
const FLAGS: [Flag, string][] = [
  ['checkHttp', '检查网址 (http/https)'],
  ['checkFile', '检查本地文件 (file)'],
  ['checkAbout', '检查内置页面 (about)'],
  ['checkLocalhost', '包括本机地址'],
];

export function LinkCheckPanel({ winId, scopeParent }: { winId: string; scopeParent: number | null }) {
  const [options, setOptions] = useState({ ...DEFAULT_LINKCHECK_OPTIONS });
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [faults, setFaults] = useState<LinkCheckFault[]>([]);
  const [summary, setSummary] = useState<LinkCheckSummary | null>(null);
  const [running, setRunning] = useState(false);
  const [checked, setChecked] = useState<Set<number>>(new Set());
  const [deleted, setDeleted] = useState<DeleteResult[] | null>(null);
  const [message, setMessage] = useState('');
  // The panel's calls share one failure line.
  const calls = useCommand<null>();
  const error = calls.error;
  const runningRef = useRef(false);
  runningRef.current = running;

  const fullOptions = (): LinkCheckOptions => ({ scopeParent, ...options });

  const loadCache = () =>
    calls.run(async () => {
      const snap = await invoke('bookmark_link_check_cache_load', { options: fullOptions() });
      if (snap.done !== 0) {
        setProgress({ done: snap.done, total: snap.total });
        setFaults(snap.hits);
      } else {
        setProgress(null);
        setFaults([]);
      }
      return null;
    });

  useEffect(() => {
    if (!runningRef.current) void loadCache();
  }, [scopeParent]);

  useEffect(() => {
    const offProgress = listen<{ done: number; total: number; hits: LinkCheckFault[] }>(LINKCHECK_PROGRESS, (p) => {
      setProgress({ done: p.done, total: p.total });
      if (p.hits.length > 0) setFaults((prev) => [...prev, ...p.hits]);
    });
    const offDone = listen<LinkCheckSummary>(LINKCHECK_DONE, (s) => {
      setSummary(s);
      setProgress({ done: s.done, total: s.total });
      setRunning(false);
    });
    return () => {
      offProgress();
      offDone();
      if (runningRef.current) void invoke('bookmark_link_check_cancel').catch(() => {});
    };
  }, []);

  const start = async () => {
    setFaults([]);
    setSummary(null);
    setDeleted(null);
    setChecked(new Set());
    setMessage('');
    setProgress({ done: 0, total: 0 });
    setRunning(true);
    const started = await calls.run(() => invoke('bookmark_link_check_start', { winId, options: fullOptions() }));
    if (started === undefined) {
      setRunning(false);
      setProgress(null);
    }
  };
  const cancel = () => invoke('bookmark_link_check_cancel').catch((e: unknown) => calls.fail(failureText(e)));
  const clearCache = () =>
    calls.run(async () => {
      const count = await invoke('bookmark_link_check_cache_clear');
      setMessage(`已清除 ${count} 条缓存`);
      if (!running) {
        setProgress(null);
        setFaults([]);
        setSummary(null);
      }
      return null;
    });
  const deleteChecked = async () => {
    const ids = [...checked];
    if (ids.length === 0) return;
    await calls.run(async () => {
      const results = await bookmarkApi.removeMany(ids);
      const gone = new Set(results.filter((r) => r.ok).map((r) => r.id));
      setFaults((prev) => prev.filter((f) => !gone.has(f.bm.id)));
      setChecked(new Set());
      setDeleted(results);
      return null;
    });
  };
  const toggle = (id: number, on: boolean) =>
    setChecked((prev) => {
      const next = new Set(prev);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  return (
    <section id="linkcheck-panel" class="linkcheck-panel">
      <div class="linkcheck-options">
        {FLAGS.map(([key, label]) => (
          <label key={key}>
            <input
              type="checkbox"
              id={`linkcheck-${key}`}
              checked={options[key]}
              disabled={running}
              onChange={(e) => setOptions({ ...options, [key]: (e.currentTarget as HTMLInputElement).checked })}
            />
            {label}
          </label>
        ))}
        <label>
          线程数
          <input
            type="number"
            id="linkcheck-concurrency"
            min={1}
            max={16}
            value={options.concurrency}
            disabled={running}
            onChange={(e) =>
              setOptions({ ...options, concurrency: clampInput((e.currentTarget as HTMLInputElement).value, 1, 16, 4) })
            }
          />
        </label>
        <label>
          超时（秒）
          <input
            type="number"
            id="linkcheck-timeout"
            min={3}
            max={60}
            value={options.timeoutSecs}
            disabled={running}
            onChange={(e) =>
              setOptions({ ...options, timeoutSecs: clampInput((e.currentTarget as HTMLInputElement).value, 3, 60, 10) })
            }
          />
        </label>
      </div>
      <div class="linkcheck-actions">
        <button type="button" id="linkcheck-start" disabled={running} onClick={() => void start()}>
          开始检查
        </button>
        <button type="button" id="linkcheck-cancel" disabled={!running} onClick={() => void cancel()}>
          取消
        </button>
        <button type="button" id="linkcheck-clear-cache" disabled={running} onClick={() => void clearCache()}>
          清除缓存
        </button>
        <button type="button" id="linkcheck-delete" disabled={checked.size === 0} onClick={() => void deleteChecked()}>
          删除所选
        </button>
      </div>
      {progress && (
        <div id="linkcheck-progress" class="linkcheck-progress">
          {progress.done} / {progress.total}
        </div>
      )}
      {summary && (
        <div id="linkcheck-summary" class="linkcheck-summary">
          {summary.cancelled ? '已取消' : '检查完成'}：共 {summary.total} 个链接，已检查 {summary.done} 个，异常{' '}
          {summary.abnormal} 个
        </div>
      )}
      {message && <div class="linkcheck-message">{message}</div>}
      {error && <div class="error-text">{error}</div>}
      {deleted && (
        <ul id="linkcheck-delete-results" class="bookmark-rows">
          {deleted.map((r) => (
            <li key={r.id} class={r.ok ? 'delete-result ok' : 'delete-result failed'} data-bookmark-id={String(r.id)}>
              <span class="bookmark-title">{r.title || r.url || `#${r.id}`}</span>
              <span class="delete-outcome">{r.ok ? '已删除' : (r.error ?? '书签不存在')}</span>
            </li>
          ))}
        </ul>
      )}
      <ul id="linkcheck-faults" class="bookmark-rows">
        {faults.map((f, i) => (
          <li key={`${f.bm.id}-${i}`} class="linkcheck-fault" data-bookmark-id={String(f.bm.id)}>
            <input
              type="checkbox"
              class="bookmark-check"
              checked={checked.has(f.bm.id)}
              onChange={(e) => toggle(f.bm.id, (e.currentTarget as HTMLInputElement).checked)}
            />
            <span class="bookmark-title">{displayTitle(f.bm)}</span>
            <span class="bookmark-url">{f.bm.url}</span>
            <span class="linkcheck-kind">{f.kind}</span>
            <span class="linkcheck-detail">{f.detail}</span>
            {f.status !== null && <span class="linkcheck-status">{f.status}</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}
