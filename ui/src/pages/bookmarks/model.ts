// The bookmark records as the native side sends them, the commands behind the bookmark views and
// the small rules they share: how a folder chain reads, which addresses may be opened, which icons
// may be shown, and where a dragged node lands.
import { invoke, listen, type Unlisten } from '../../bridge';
import { isScriptUrl } from '../../urls';

export interface Bookmark {
  id: number;
  guid: string;
  parent_id: number;
  title: string;
  /** Empty for a folder. */
  url: string;
  tags: string[];
  note: string;
  keyword: string | null;
  icon_id: number | null;
  icon_uri: string | null;
  order_pos: number;
  created_at: number;
  updated_at: number;
}

export interface BookmarkHit {
  bm: Bookmark;
  /** Folder titles, outermost first; empty for the top level. */
  chain: string[];
}

export interface DupGroup {
  key: string;
  items: BookmarkHit[];
}

export interface DeleteResult {
  id: number;
  title: string;
  url: string;
  created_at: number;
  chain: string[];
  ok: boolean;
  error: string | null;
}

export interface DupOptions {
  ignoreCase: boolean;
  ignoreTrailingSlash: boolean;
  ignoreFragment: boolean;
  ignoreTrackingParams: boolean;
  scopeParent: number | null;
}

/** What the edit dialog and the star popup are opened with. */
export interface EditPayload {
  mode?: unknown;
  kind?: unknown;
  source?: unknown;
  id?: unknown;
  parentId?: unknown;
  title?: unknown;
  url?: unknown;
  tags?: unknown;
  keyword?: unknown;
  note?: unknown;
}

export const BOOKMARKS_CHANGED = 'bookmarks://changed';
export const ROOT_ID = 0;
export const ROOT_TITLE = '书签栏';
export const UNTITLED_FOLDER = '未命名文件夹';
export const MANAGER_URL = 'about:bookmarks';

export const DEFAULT_DUP_OPTIONS: Omit<DupOptions, 'scopeParent'> = {
  ignoreCase: true,
  ignoreTrailingSlash: true,
  ignoreFragment: false,
  ignoreTrackingParams: false,
};

export function isFolder(bm: Pick<Bookmark, 'url'>): boolean {
  return bm.url === '';
}

/** The folder a hit lives in, as a line of text. */
export function chainText(chain: readonly string[]): string {
  return chain.length === 0 ? ROOT_TITLE : chain.join(' › ');
}

/** What a row shows as its title: the title, else the address, else the folder placeholder. */
export function displayTitle(bm: Pick<Bookmark, 'title' | 'url'>): string {
  if (bm.title !== '') return bm.title;
  return bm.url !== '' ? bm.url : UNTITLED_FOLDER;
}

export { isScriptUrl };

/** The icon source a row may show: only an inline image; any other address is never requested. */
export function iconSource(bm: Pick<Bookmark, 'icon_uri'>): string | null {
  const uri = bm.icon_uri ?? '';
  return uri.slice(0, 11).toLowerCase() === 'data:image/' ? uri : null;
}

/**
 * The `position` of bookmark_move for a node dropped before `dropIndex` of `siblings` (the target
 * folder's children as shown): positions count the target's children without the moved node.
 */
export function movePosition(siblings: readonly { id: number }[], movedId: number, dropIndex: number): number {
  const index = Math.max(0, Math.min(dropIndex, siblings.length));
  const from = siblings.findIndex((s) => s.id === movedId);
  return from >= 0 && from < index ? index - 1 : index;
}

/** Tags typed as one line: separated by commas (either width), blanks dropped. */
export function parseTags(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

export function tagsText(tags: readonly string[]): string {
  return tags.join(', ');
}

export interface FolderOption {
  id: number;
  title: string;
  depth: number;
}

export const bookmarkApi = {
  list: (parentId: number) => invoke('bookmark_list', { parentId }),
  findByUrl: (url: string) => invoke('bookmark_find_by_url', { url }),
  create: (a: { parentId: number; title: string; url: string; tags: string[]; keyword?: string | null }) =>
    invoke('bookmark_create', { ...a, keyword: a.keyword ?? undefined }),
  update: (a: {
    id: number;
    title: string;
    url: string;
    tags: string[];
    keyword: string | null;
    note: string | null;
  }) =>
    invoke('bookmark_update', {
      ...a,
      keyword: a.keyword ?? undefined,
      note: a.note ?? undefined,
    }),
  remove: (id: number) => invoke('bookmark_delete', { id }),
  removeMany: (ids: number[]) => invoke('bookmark_delete_many', { ids }),
  move: (id: number, parentId: number, position: number) =>
    invoke('bookmark_move', { id, parentId, position }),
  /** The hits of `keyword` from `offset` on, at most `limit` of them. */
  search: (keyword: string, offset: number, limit: number) =>
    invoke('bookmark_search', { keyword, offset, limit }),
  dupScan: (options: DupOptions) => invoke('bookmark_dup_scan', { options }),
  emptyScan: (scopeParent: number | null) =>
    invoke('bookmark_empty_scan', { scopeParent: scopeParent ?? undefined }),
  rememberFolder: (folderId: number) => invoke('bookmark_remember_folder', { folderId }),
  editPayload: () => invoke('get_bookmark_edit_payload'),
  starPayload: () => invoke('get_bookmark_star_payload'),
  openEditDialog: (payload: Record<string, unknown>) =>
    invoke('open_dialog', { kind: 'bookmark_edit', payload }),
  /** Opens `url` in a new active tab of `winId`; a script address is never opened. */
  open: async (winId: string, url: string) => {
    if (isScriptUrl(url)) return null;
    return invoke('create_tab', { winId, url, active: true });
  },
  /** Moves a node to the end of `parentId`. */
  moveToEnd: async (id: number, parentId: number) => {
    const children = await invoke('bookmark_list', { parentId });
    const position = children.filter((c) => c.id !== id).length;
    return invoke('bookmark_move', { id, parentId, position });
  },
};

/**
 * Every folder, depth first from the top level, for the folder pickers. A damaged tree that
 * leads back to a folder already listed is not walked again.
 */
export async function listFolders(): Promise<FolderOption[]> {
  const out: FolderOption[] = [{ id: ROOT_ID, title: ROOT_TITLE, depth: 0 }];
  const met = new Set<number>([ROOT_ID]);
  const walk = async (parentId: number, depth: number): Promise<void> => {
    const children = await bookmarkApi.list(parentId);
    for (const child of children) {
      if (!isFolder(child) || met.has(child.id)) continue;
      met.add(child.id);
      out.push({ id: child.id, title: displayTitle(child), depth });
      await walk(child.id, depth + 1);
    }
  };
  await walk(ROOT_ID, 1);
  return out;
}

/** The folders a bookmarks://changed payload names; null when everything may have changed. */
export function changedParents(payload: unknown): number[] | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const parents = (payload as { parents?: unknown }).parents;
  if (!Array.isArray(parents)) return null;
  return parents.filter((p): p is number => typeof p === 'number');
}

export function onBookmarksChanged(handler: (parents: number[] | null) => void): Unlisten {
  return listen(BOOKMARKS_CHANGED, (payload) => handler(changedParents(payload)));
}
