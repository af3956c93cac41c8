// Pieces shared by the bookmark manager and the side panel: the icon, a row's title that opens
// its address, and the folder tree that reads each folder when it is opened.
import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bookmarkApi, displayTitle, iconSource, isFolder, isScriptUrl, ROOT_ID, ROOT_TITLE, type Bookmark } from './model';

/** The height of a row in the lists of bookmarks, which draw only the rows in view. */
export const BOOKMARK_ROW_PX = 28;

export function BookmarkIcon({ bm }: { bm: Bookmark }) {
  if (isFolder(bm)) return <span class="bookmark-icon bookmark-icon-folder" aria-hidden="true" />;
  const src = iconSource(bm);
  if (src) return <img class="bookmark-icon" src={src} alt="" />;
  return <span class="bookmark-icon bookmark-icon-generic" aria-hidden="true" />;
}

/** A bookmark's title, as a link that opens it in a new tab; a script address is only text. */
export function BookmarkLink({ bm, winId }: { bm: Bookmark; winId: string }) {
  const title = displayTitle(bm);
  if (isScriptUrl(bm.url))
    return (
      <span class="bookmark-title bookmark-inert" title={bm.url}>
        {title}
      </span>
    );
  return (
    <button
      type="button"
      class="bookmark-title bookmark-open"
      title={bm.url}
      onClick={() => void bookmarkApi.open(winId, bm.url)}
    >
      {title}
    </button>
  );
}

/**
 * A function that stays the same across renders and calls the latest `fn`, for handlers handed
 * to parts that draw again only when their props change.
 */
export function useLatest<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const latest = useRef(fn);
  latest.current = fn;
  const [stable] = useState(() => (...args: A) => latest.current(...args));
  return stable;
}

/** The children of every folder read so far, re-read on demand. */
export function useFolderCache() {
  const [children, setChildren] = useState<Map<number, Bookmark[]>>(new Map());
  const [error, setError] = useState('');
  const wanted = useRef(new Set<number>());
  const load = (ids: Iterable<number>) => {
    for (const id of ids) {
      wanted.current.add(id);
      bookmarkApi.list(id).then(
        (rows) => {
          setChildren((prev) => new Map(prev).set(id, rows));
          setError('');
        },
        (e: string) => setError(e),
      );
    }
  };
  const reload = (parents: number[] | null) =>
    load(parents === null ? [...wanted.current] : parents.filter((p) => wanted.current.has(p)));
  return { children, error, load, reload };
}

export type FolderCache = ReturnType<typeof useFolderCache>;

interface TreeProps {
  cache: FolderCache;
  /** Folders only (the manager), or bookmarks too (the side panel). */
  foldersOnly: boolean;
  selected?: number;
  onSelect?: (id: number) => void;
  onDropOn?: (folderId: number) => void;
  winId: string;
}

function TreeLevel(props: TreeProps & { parentId: number; path: Set<number> }) {
  const rows = props.cache.children.get(props.parentId) ?? [];
  return (
    <ul class="bookmark-tree-level">
      {rows
        .filter((bm) => !props.foldersOnly || isFolder(bm))
        .map((bm) => (isFolder(bm) ? <TreeFolder key={bm.id} {...props} bm={bm} /> : (
          <li key={bm.id} class="bookmark-tree-item" data-bookmark-id={String(bm.id)}>
            <BookmarkIcon bm={bm} />
            <BookmarkLink bm={bm} winId={props.winId} />
          </li>
        )))}
    </ul>
  );
}

function TreeFolder(props: TreeProps & { parentId: number; path: Set<number>; bm: Bookmark }) {
  const { bm, cache } = props;
  const [open, setOpen] = useState(false);
  // A folder that turns up among its own ancestors (a damaged file) is not opened again.
  const looped = props.path.has(bm.id);
  const toggle = () => {
    if (!open && !cache.children.has(bm.id)) cache.load([bm.id]);
    setOpen(!open);
  };
  return (
    <li class="bookmark-tree-folder" data-folder-id={String(bm.id)}>
      <div
        class={props.selected === bm.id ? 'bookmark-tree-row selected' : 'bookmark-tree-row'}
        onDragOver={(e) => props.onDropOn && e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          props.onDropOn?.(bm.id);
        }}
      >
        <button type="button" class="bookmark-tree-toggle" aria-expanded={open} disabled={looped} onClick={toggle}>
          {open ? '▾' : '▸'}
        </button>
        <button
          type="button"
          class="bookmark-tree-name"
          onClick={() => (props.onSelect ? props.onSelect(bm.id) : toggle())}
        >
          {displayTitle(bm)}
        </button>
      </div>
      {open && !looped && <TreeLevel {...props} parentId={bm.id} path={new Set(props.path).add(bm.id)} />}
    </li>
  );
}

function FolderTreeView(props: TreeProps) {
  useEffect(() => {
    if (!props.cache.children.has(ROOT_ID)) props.cache.load([ROOT_ID]);
  }, []);
  return (
    <div class="bookmark-tree">
      {props.foldersOnly && (
        <div
          class={props.selected === ROOT_ID ? 'bookmark-tree-row selected' : 'bookmark-tree-row'}
          data-folder-id={String(ROOT_ID)}
          onDragOver={(e) => props.onDropOn && e.preventDefault()}
          onDrop={(e) => {
            e.preventDefault();
            props.onDropOn?.(ROOT_ID);
          }}
        >
          <button type="button" class="bookmark-tree-name" onClick={() => props.onSelect?.(ROOT_ID)}>
            {ROOT_TITLE}
          </button>
        </div>
      )}
      <TreeLevel {...props} parentId={ROOT_ID} path={new Set([ROOT_ID])} />
    </div>
  );
}

/** The tree draws again only when a folder was read or its props change, not with the page's every state. */
export const FolderTree = memo(
  FolderTreeView,
  (a, b) =>
    a.cache.children === b.cache.children &&
    a.foldersOnly === b.foldersOnly &&
    a.selected === b.selected &&
    a.winId === b.winId &&
    a.onSelect === b.onSelect &&
    a.onDropOn === b.onDropOn,
);
