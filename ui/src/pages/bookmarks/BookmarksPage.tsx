// The bookmark manager (about:bookmarks): the folder tree beside the chosen folder's children,
// search, the duplicate and empty-folder scans, bulk deletion with a report per node, and
// drag and drop. Every change of the store reloads what is shown.
import type { ComponentChildren, VNode } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { VirtualRows } from '../../components/VirtualRows';
import type { PageProps } from '../pageProps';
import {
  BOOKMARK_ROW_PX,
  BookmarkIcon,
  BookmarkLink,
  FolderTree,
  useFolderCache,
  useLatest,
} from './BookmarkItems';
import { LinkCheckPanel } from './LinkCheckPanel';
import { useBookmarkSearch } from './search';
import {
  bookmarkApi,
  chainText,
  DEFAULT_DUP_OPTIONS,
  displayTitle,
  isFolder,
  MANAGER_URL,
  movePosition,
  onBookmarksChanged,
  ROOT_ID,
  type Bookmark,
  type BookmarkHit,
  type DeleteResult,
  type DupGroup,
} from './model';
import { exportBookmarks, importBookmarks, type TransferOutcome } from './transfer';
import './bookmarks.css';

export const MANAGER_TITLE = '书签管理器';
export const MISSING_TEXT = '书签不存在';

type View =
  | { kind: 'folder' }
  | { kind: 'search'; keyword: string }
  | { kind: 'dups'; groups: DupGroup[] }
  | { kind: 'empty'; hits: BookmarkHit[] }
  | { kind: 'deleted'; results: DeleteResult[] };

/** The folder an address of the manager opens: `about:bookmarks/<id>`, else the top level. */
export function folderOfUrl(url: string): number {
  const rest = url.startsWith(`${MANAGER_URL}/`) ? url.slice(MANAGER_URL.length + 1) : '';
  return /^-?\d+$/.test(rest) ? Number(rest) : ROOT_ID;
}

/** The payload of the edit dialog for an existing node. */
export function editPayload(bm: Bookmark): Record<string, unknown> {
  return {
    mode: 'edit',
    kind: isFolder(bm) ? 'folder' : 'bookmark',
    id: bm.id,
    parentId: bm.parent_id,
    title: bm.title,
    url: bm.url,
    tags: bm.tags,
    keyword: bm.keyword,
    note: bm.note,
  };
}

/** What a row asks of the page; one object for every row, so that rows drawn before stay as drawn. */
interface RowActions {
  check: (id: number, on: boolean) => void;
  edit: (bm: Bookmark) => void;
  dragStart: (id: number) => void;
  dropBefore: (index: number) => void;
}

interface RowProps {
  bm: Bookmark;
  /** The row's place in the list, from 0. */
  index: number;
  winId: string;
  chain?: string[];
  checked: boolean;
  actions: RowActions;
  /** The row's place among the folder's children, when it can be dragged. */
  dragIndex?: number;
}

function RowView({ bm, index, winId, chain, checked, actions, dragIndex }: RowProps) {
  const drag = dragIndex !== undefined;
  return (
    <li
      class="bookmark-row"
      data-bookmark-id={String(bm.id)}
      aria-posinset={index + 1}
      draggable={drag}
      onDragStart={(e) => {
        e.dataTransfer?.setData('text/plain', String(bm.id));
        if (drag) actions.dragStart(bm.id);
      }}
      onDragOver={(e) => drag && e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        if (drag) actions.dropBefore(dragIndex);
      }}
    >
      <input
        type="checkbox"
        class="bookmark-check"
        checked={checked}
        onChange={(e) => actions.check(bm.id, (e.currentTarget as HTMLInputElement).checked)}
      />
      <BookmarkIcon bm={bm} />
      {isFolder(bm) ? (
        <span class="bookmark-title">{displayTitle(bm)}</span>
      ) : (
        <BookmarkLink bm={bm} winId={winId} />
      )}
      {!isFolder(bm) && <span class="bookmark-url">{bm.url}</span>}
      {chain !== undefined && <span class="bookmark-chain">{chainText(chain)}</span>}
      <button type="button" class="bookmark-edit-button" onClick={() => actions.edit(bm)}>
        编辑
      </button>
    </li>
  );
}

// Rows scrolled into view draw only themselves, not the rows that stay.
const Row = memo(
  RowView,
  (a, b) =>
    a.bm === b.bm &&
    a.index === b.index &&
    a.chain === b.chain &&
    a.checked === b.checked &&
    a.winId === b.winId &&
    a.dragIndex === b.dragIndex &&
    a.actions === b.actions,
);

export function BookmarksPage({ url, winId = '' }: PageProps) {
  const cache = useFolderCache();
  const [folder, setFolder] = useState(() => folderOfUrl(url));
  const [view, setView] = useState<View>({ kind: 'folder' });
  const [keyword, setKeyword] = useState('');
  const [checked, setChecked] = useState<Set<number>>(new Set());
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [linkCheck, setLinkCheck] = useState(false);
  const [searches, setSearches] = useState(0);
  const dragged = useRef<number | null>(null);
  const latest = useRef({ folder, view });
  latest.current = { folder, view };

  const fail = (e: unknown) => setError(String(e));

  useEffect(() => {
    cache.load([folder]);
    setChecked(new Set());
  }, [folder]);

  const search = useBookmarkSearch(view.kind === 'search' ? view.keyword : '', searches);

  const rerunScan = (v: View) => {
    if (v.kind === 'search') setSearches((n) => n + 1);
    else if (v.kind === 'dups') void runDups();
    else if (v.kind === 'empty') void runEmpty();
  };

  useEffect(
    () =>
      onBookmarksChanged((parents) => {
        cache.reload(parents);
        rerunScan(latest.current.view);
      }),
    [],
  );

  const runSearch = (text: string) => {
    setView(text.trim() === '' ? { kind: 'folder' } : { kind: 'search', keyword: text });
  };
  const runDups = async () => {
    try {
      const scopeParent = latest.current.folder === ROOT_ID ? null : latest.current.folder;
      setView({ kind: 'dups', groups: await bookmarkApi.dupScan({ ...DEFAULT_DUP_OPTIONS, scopeParent }) });
      setError('');
    } catch (e) {
      fail(e);
    }
  };
  const runEmpty = async () => {
    try {
      const scope = latest.current.folder === ROOT_ID ? null : latest.current.folder;
      setView({ kind: 'empty', hits: await bookmarkApi.emptyScan(scope) });
      setError('');
    } catch (e) {
      fail(e);
    }
  };
  const deleteChecked = async () => {
    const ids = [...checked];
    if (ids.length === 0) return;
    try {
      const results = await bookmarkApi.removeMany(ids);
      setChecked(new Set());
      setView({ kind: 'deleted', results });
      setError('');
    } catch (e) {
      fail(e);
    }
  };

  const report = (outcome: TransferOutcome) => {
    if (outcome.kind === 'cancelled') return;
    setNotice(outcome.kind === 'done' ? outcome.text : '');
    setError(outcome.kind === 'failed' ? outcome.text : '');
  };
  const runImport = async () => {
    const outcome = await importBookmarks();
    report(outcome);
    // No change event follows an import: the page reads the tree again itself.
    if (outcome.kind === 'done') {
      cache.reload(null);
      rerunScan(latest.current.view);
    }
  };

  const edit = (bm: Bookmark) => bookmarkApi.openEditDialog(editPayload(bm)).catch(fail);
  const create = (kind: 'bookmark' | 'folder') =>
    bookmarkApi.openEditDialog({ mode: 'new', kind, parentId: folder }).catch(fail);

  const check = (id: number) => (on: boolean) =>
    setChecked((prev) => {
      const next = new Set(prev);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const children = cache.children.get(folder) ?? [];
  const dropBefore = (index: number) => {
    const id = dragged.current;
    dragged.current = null;
    if (id === null) return;
    bookmarkApi.move(id, folder, movePosition(children, id, index)).catch(fail);
  };
  const dropOnFolder = (target: number) => {
    const id = dragged.current;
    dragged.current = null;
    if (id === null || id === target) return;
    bookmarkApi.moveToEnd(id, target).catch(fail);
  };

  // The rows call the page through one object whose functions always reach its latest state.
  const rowCheck = useLatest((id: number, on: boolean) => check(id)(on));
  const rowEdit = useLatest((bm: Bookmark) => void edit(bm));
  const rowDragStart = useLatest((id: number) => {
    dragged.current = id;
  });
  const rowDrop = useLatest(dropBefore);
  const [actions] = useState<RowActions>(() => ({
    check: rowCheck,
    edit: rowEdit,
    dragStart: rowDragStart,
    dropBefore: rowDrop,
  }));
  const selectFolder = useLatest((id: number) => {
    setFolder(id);
    setKeyword('');
    setView({ kind: 'folder' });
  });
  const dropOnTree = useLatest(dropOnFolder);

  const row = (bm: Bookmark, index: number, chain?: string[], dragIndex?: number) => (
    <Row
      key={bm.id}
      bm={bm}
      index={index}
      winId={winId}
      chain={chain}
      checked={checked.has(bm.id)}
      actions={actions}
      dragIndex={dragIndex}
    />
  );
  const hitRow = (hit: BookmarkHit, index: number) => row(hit.bm, index, hit.chain);

  // Every list of the manager is one list of rows under one id; each folder and each keyword's
  // hits open at their top.
  const rowList = <T,>(
    scrollKey: string,
    items: readonly T[],
    draw: (item: T, index: number) => VNode,
    empty?: ComponentChildren,
    after?: ComponentChildren,
  ) => (
    <VirtualRows
      scrollKey={scrollKey}
      id="bookmark-rows"
      class="bookmark-rows"
      items={items}
      rowHeight={BOOKMARK_ROW_PX}
      row={draw}
      empty={empty}
      after={after}
    />
  );
  const folderBody = () =>
    rowList(
      `folder:${folder}`,
      children,
      (bm, i) => row(bm, i, undefined, i),
      undefined,
      <li
        class="bookmark-drop-end"
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          dropBefore(children.length);
        }}
      />,
    );

  let body;
  switch (view.kind) {
    case 'folder':
      body = folderBody();
      break;
    case 'search':
      // Until the first hits of a search arrive, the folder stays in view.
      body =
        search.hits === null
          ? folderBody()
          : rowList(
              `search:${search.shown}`,
              search.hits,
              hitRow,
              <li class="bookmark-empty">没有找到书签</li>,
              search.hasMore && (
                <li ref={search.more} class="bookmark-empty bookmark-more">
                  正在加载更多…
                </li>
              ),
            );
      break;
    case 'empty':
      body = rowList('empty', view.hits, hitRow, <li class="bookmark-empty">没有空文件夹</li>);
      break;
    case 'dups':
      body = (
        <div id="bookmark-dups">
          {view.groups.length === 0 && <p class="bookmark-empty">没有重复的书签</p>}
          {view.groups.map((group) => (
            <section class="bookmark-dup-group" key={group.key} data-key={group.key}>
              <h3 class="bookmark-dup-key">{group.key}</h3>
              <ul class="bookmark-rows">{group.items.map(hitRow)}</ul>
            </section>
          ))}
        </div>
      );
      break;
    case 'deleted':
      body = (
        <ul id="bookmark-delete-results" class="bookmark-rows">
          {view.results.map((r) => (
            <li key={r.id} class={r.ok ? 'delete-result ok' : 'delete-result failed'} data-bookmark-id={String(r.id)}>
              <span class="bookmark-title">{r.title || r.url || `#${r.id}`}</span>
              <span class="bookmark-chain">{chainText(r.chain)}</span>
              <span class="delete-outcome">{r.ok ? '已删除' : (r.error ?? MISSING_TEXT)}</span>
            </li>
          ))}
        </ul>
      );
      break;
  }

  return (
    <div id="bookmarks-page" class="bookmarks-page">
      <div class="bookmarks-toolbar">
        <h1 class="bookmarks-heading">{MANAGER_TITLE}</h1>
        <input
          id="bookmark-search"
          type="search"
          placeholder="搜索书签"
          value={keyword}
          onInput={(e) => {
            const text = (e.currentTarget as HTMLInputElement).value;
            setKeyword(text);
            runSearch(text);
          }}
        />
        <button type="button" id="bookmark-new" onClick={() => void create('bookmark')}>
          新建书签
        </button>
        <button type="button" id="bookmark-new-folder" onClick={() => void create('folder')}>
          新建文件夹
        </button>
        <button type="button" id="bookmark-dup-scan" onClick={() => void runDups()}>
          查找重复
        </button>
        <button type="button" id="bookmark-empty-scan" onClick={() => void runEmpty()}>
          空文件夹
        </button>
        <button type="button" id="bookmark-delete-checked" disabled={checked.size === 0} onClick={() => void deleteChecked()}>
          删除所选
        </button>
        <button type="button" id="bookmark-import" onClick={() => void runImport()}>
          导入书签
        </button>
        <button type="button" id="bookmark-export-html" onClick={() => void exportBookmarks('html').then(report)}>
          导出HTML
        </button>
        <button type="button" id="bookmark-export-json" onClick={() => void exportBookmarks('json').then(report)}>
          导出JSON
        </button>
        <button type="button" id="bookmark-link-check" aria-pressed={linkCheck} onClick={() => setLinkCheck(!linkCheck)}>
          检查失效链接
        </button>
      </div>
      {(error || search.error || cache.error) && (
        <div class="error-text">{error || search.error || cache.error}</div>
      )}
      {notice && <div class="bookmarks-notice">{notice}</div>}
      {linkCheck && <LinkCheckPanel winId={winId} scopeParent={folder === ROOT_ID ? null : folder} />}
      <div class="bookmarks-main">
        <nav class="bookmarks-side">
          <FolderTree
            cache={cache}
            foldersOnly
            selected={folder}
            winId={winId}
            onSelect={selectFolder}
            onDropOn={dropOnTree}
          />
        </nav>
        <section class="bookmarks-content">{body}</section>
      </div>
    </div>
  );
}

export default BookmarksPage;
