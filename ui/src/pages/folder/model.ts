// The folder page's data: the folder an address names, its listing ordered for showing, and the
// address that opens an entry.
import { invoke } from '../../bridge';
import { localPathOf } from '../../urls';

export { fileUrlOf } from '../../urls';

export const FOLDER_PREFIX = 'internal:folder';

export interface FolderListingEntry {
  name: string;
  is_dir: boolean;
  size: number;
  modified: number;
}

export interface FolderListing {
  path: string;
  is_dir: boolean;
  entries: FolderListingEntry[];
}

/** The folder of "internal:folder<path>", of a file: URL, or the text itself. */
export function folderPathOf(url: string): string {
  return localPathOf(url, [FOLDER_PREFIX]);
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

/** The folder above, or null at the root. */
export function parentOf(folder: string): string | null {
  const trimmed = folder.length > 1 ? folder.replace(/\/+$/, '') : folder;
  if (trimmed === '/' || trimmed === '') return null;
  const slash = trimmed.lastIndexOf('/');
  return slash <= 0 ? '/' : trimmed.slice(0, slash);
}

const collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' });

/** Folders first, then by name. */
export function compareEntries(a: FolderListingEntry, b: FolderListingEntry): number {
  if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
  return collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
}

export function sortedEntries(entries: FolderListingEntry[]): FolderListingEntry[] {
  return [...entries].sort(compareEntries);
}

/** "1.5 KB"-style sizes; folders show nothing. */
export function sizeText(entry: FolderListingEntry): string {
  if (entry.is_dir) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = entry.size;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

/** The local date and time of a modification time in seconds; nothing for 0. */
export function dateText(seconds: number): string {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export const folderApi = {
  list: (path: string) => invoke('folder_list', { path }),
  open: (winId: string, tabId: string, url: string) =>
    invoke('tab_navigate', { winId, id: tabId, url, scheme: 'https' }),
};
