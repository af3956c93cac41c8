// The memo editor's rules: the name of a new memo, switching its extension, and the autosave
// interval read from the settings.
import { invoke } from '../../bridge';

export interface MemoFile {
  path: string;
  name: string;
  content: string;
  ext: string;
}

export const MEMO_EXTENSIONS = ['txt', 'md', 'html'] as const;
export type MemoExtension = (typeof MEMO_EXTENSIONS)[number];

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

/** memo_YYYYMMDD_HHMMSS.txt from the local date and time. */
export function defaultMemoName(d: Date): string {
  const date = `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}`;
  const time = `${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
  return `memo_${date}_${time}.txt`;
}

/** The name with its extension replaced (or added when it has none). */
export function withExtension(name: string, ext: string): string {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${stem}.${ext}`;
}

export function isMemoExtension(ext: string): ext is MemoExtension {
  return (MEMO_EXTENSIONS as readonly string[]).includes(ext);
}

/** Minutes between autosaves from the setting's text; null turns autosave off. */
export function autosaveMinutes(value: unknown): number | null {
  const text = typeof value === 'string' ? value.trim() : typeof value === 'number' ? String(value) : '';
  if (text === '') return null;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export const DEFAULT_AUTOSAVE = '3';

export const memoApi = {
  pick: () => invoke('memo_pick'),
  save: (name: string, content: string, path: string | null) =>
    invoke('memo_save', { name, content, path }),
  saveTmp: (name: string, content: string, path: string | null) =>
    invoke('memo_save_tmp', { name, content, path }),
  settings: () => invoke('get_settings'),
  /** The newest text closed without a save, as its memo (path, name, the side file's text). */
  unsaved: () => invoke('memo_unsaved'),
  discardUnsaved: (path: string) => invoke('memo_unsaved_discard', { path }),
};
