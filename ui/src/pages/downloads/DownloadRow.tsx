// One download as both download views show it, and the list state they share: download_list
// followed by tab://download-updated and tab://download-progress.
import type { ComponentChildren } from 'preact';
import './downloads.css';
import { useEffect, useState } from 'preact/hooks';
import { listen } from '../../bridge';
import { useCommand } from '../../useCommand';
import {
  DOWNLOAD_PROGRESS,
  DOWNLOAD_UPDATED,
  STATE_TEXT,
  applyUpdate,
  downloadState,
  downloadsApi,
  formatSize,
  progressText,
  speedText,
  type DownloadItem,
  type DownloadProgress,
  type DownloadUpdate,
} from './model';

export interface DownloadsState {
  items: DownloadItem[];
  progress: Record<string, DownloadProgress>;
  error: string;
}

/**
 * The downloads of one window (`host`), or every download when `host` is undefined. Events that
 * arrive while the list is still loading are applied to it once it is there.
 */
export function useDownloads(host?: string): DownloadsState {
  const [items, setItems] = useState<DownloadItem[] | null>(null);
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  const load = useCommand<null>();

  useEffect(() => {
    let alive = true;
    const early: DownloadUpdate[] = [];
    let loaded = false;
    const mine = (winId: string | null) => host === undefined || winId === host;
    const offUpdate = listen<DownloadUpdate>(DOWNLOAD_UPDATED, (update) => {
      if (update.reason !== 'cleared' && !mine(update.win_id)) return;
      if (update.reason === 'cleared') setProgress({});
      if (!loaded) {
        early.push(update);
        return;
      }
      setItems((list) => applyUpdate(list ?? [], update));
    });
    const offProgress = listen<DownloadProgress>(DOWNLOAD_PROGRESS, (p) => {
      if (!mine(p.win_id)) return;
      setProgress((all) => ({ ...all, [p.id]: p }));
    });
    void load.run(async () => {
      const list = await downloadsApi.list();
      if (alive) {
        loaded = true;
        const own = list.filter((d) => mine(d.win_id));
        setItems(early.reduce(applyUpdate, own));
      }
      return null;
    });
    return () => {
      alive = false;
      offUpdate();
      offProgress();
    };
  }, [host]);

  return { items: items ?? [], progress, error: load.error };
}

export interface DownloadRowProps {
  item: DownloadItem;
  progress?: DownloadProgress;
  children?: ComponentChildren;
}

export function DownloadRow({ item, progress, children }: DownloadRowProps) {
  const state = downloadState(item);
  const bytes = progress?.bytes ?? 0;
  const total = progress?.total ?? null;
  const speed = progress?.speed ?? null;
  return (
    <li class={`download-row download-${state}`} data-download-id={item.id} data-state={state}>
      <div class="download-head">
        <span class="download-name" title={item.filename}>
          {item.filename}
        </span>
        <span class="download-state">{STATE_TEXT[state]}</span>
      </div>
      {state === 'running' && (
        <div class="download-running">
          <progress
            class="download-progress"
            value={total !== null ? bytes : undefined}
            max={total !== null ? total : undefined}
          />
          <span class="download-bytes">{progressText(bytes, total)}</span>
          {speed !== null && <span class="download-speed">{speedText(speed)}</span>}
        </div>
      )}
      {state === 'completed' && item.size !== null && (
        <div class="download-size">{formatSize(item.size)}</div>
      )}
      {children}
    </li>
  );
}
