// Moving the whole bookmark tree in and out through files: the shell's file dialog, then the
// import or export command. An import sends no change event, so the caller reloads its own view.
import { dialog, invoke } from '../../bridge';

export const IMPORT_FILTERS = [
  { name: 'HTML', extensions: ['html', 'htm'] },
  { name: 'JSON', extensions: ['json'] },
];

export type TransferOutcome = { kind: 'cancelled' } | { kind: 'done'; text: string } | { kind: 'failed'; text: string };

function firstPath(chosen: string | string[] | null): string | null {
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen;
}

export async function importBookmarks(): Promise<TransferOutcome> {
  let path: string | null;
  try {
    path = firstPath(await dialog.open({ title: '导入书签', filters: IMPORT_FILTERS }));
  } catch (e) {
    return { kind: 'failed', text: String(e) };
  }
  if (path === null) return { kind: 'cancelled' };
  try {
    const count = await invoke('bookmark_import', { path });
    return { kind: 'done', text: `已导入 ${count} 个书签` };
  } catch (e) {
    return { kind: 'failed', text: String(e) };
  }
}

export async function exportBookmarks(format: 'html' | 'json'): Promise<TransferOutcome> {
  const html = format === 'html';
  let path: string | null;
  try {
    path = await dialog.save({
      title: html ? '导出HTML书签' : '导出JSON书签',
      defaultPath: html ? '书签.html' : '书签.json',
      filters: [html ? { name: 'HTML', extensions: ['html'] } : { name: 'JSON', extensions: ['json'] }],
    });
  } catch (e) {
    return { kind: 'failed', text: String(e) };
  }
  if (path === null) return { kind: 'cancelled' };
  try {
    await invoke(html ? 'bookmark_export' : 'bookmark_export_json', { path });
    return { kind: 'done', text: `已导出到 ${path}` };
  } catch (e) {
    return { kind: 'failed', text: String(e) };
  }
}
