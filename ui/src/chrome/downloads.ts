// Downloads the native side wants confirmed: a save dialog when the user asked to be asked, a
// yes/no question for downloads started from a local file page.
import { invoke } from '../bridge';

export interface DownloadRequest {
  id: string;
  url: string;
  filename: string;
  ask: boolean;
}

export function readDownloadRequest(v: unknown): DownloadRequest | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== 'string' || typeof r.url !== 'string') return null;
  return { id: r.id, url: r.url, filename: typeof r.filename === 'string' ? r.filename : '', ask: r.ask === true };
}

/** Asks the user; a yes becomes `download_confirm`. Rejects with the failing call's error text. */
export async function confirmDownload(req: DownloadRequest): Promise<void> {
  if (req.ask) {
    const path = await invoke('plugin:dialog|save', {
      options: { title: '保存下载文件', defaultPath: req.filename },
    });
    if (typeof path !== 'string' || !path) return;
    await invoke('download_confirm', { id: req.id, url: req.url, path });
    return;
  }
  const yes = await invoke('plugin:dialog|message', {
    title: '下载文件？',
    message: req.filename,
    buttons: 'OkCancel',
    okLabel: '保存',
    cancelLabel: '取消',
  });
  if (yes === true) await invoke('download_confirm', { id: req.id, url: req.url });
}
