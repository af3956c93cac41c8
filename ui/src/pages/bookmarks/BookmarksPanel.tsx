// The bookmarks side panel: the tree with its bookmarks, or the hits of its search, each opening
// in a new tab of the panel's window.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { SidePanelProps } from '../../chrome/registry';
import { VirtualRows } from '../../components/VirtualRows';
import { BOOKMARK_ROW_PX, BookmarkIcon, BookmarkLink, FolderTree, useFolderCache } from './BookmarkItems';
import { chainText, onBookmarksChanged, type BookmarkHit } from './model';
import { useBookmarkSearch } from './search';
import './bookmarks.css';

export function BookmarksPanel({ winId, focusSearch }: SidePanelProps) {
  const cache = useFolderCache();
  const [keyword, setKeyword] = useState('');
  const [reloads, setReloads] = useState(0);
  const search = useRef<HTMLInputElement>(null);
  const { hits, shown, error, hasMore, more } = useBookmarkSearch(keyword, reloads);

  useEffect(() => {
    if (focusSearch) search.current?.focus();
  }, [focusSearch]);

  useEffect(
    () =>
      onBookmarksChanged((parents) => {
        cache.reload(parents);
        setReloads((n) => n + 1);
      }),
    [],
  );

  return (
    <div class="bookmarks-panel">
      <input
        id="bookmarks-panel-search"
        ref={search}
        type="search"
        placeholder="搜索书签"
        value={keyword}
        onInput={(e) => setKeyword((e.currentTarget as HTMLInputElement).value)}
      />
      {(error || cache.error) && <div class="error-text">{error || cache.error}</div>}
      {hits === null ? (
        <FolderTree cache={cache} foldersOnly={false} winId={winId} />
      ) : (
        <VirtualRows
          scrollKey={shown}
          id="bookmarks-panel-hits"
          class="bookmark-rows"
          items={hits}
          rowHeight={BOOKMARK_ROW_PX}
          row={(hit: BookmarkHit, index) => (
            <li key={hit.bm.id} class="bookmark-row" data-bookmark-id={String(hit.bm.id)} aria-posinset={index + 1}>
              <BookmarkIcon bm={hit.bm} />
              <BookmarkLink bm={hit.bm} winId={winId} />
              <span class="bookmark-chain">{chainText(hit.chain)}</span>
            </li>
          )}
          empty={<li class="bookmark-empty">没有找到书签</li>}
          after={
            hasMore && (
              <li ref={more} class="bookmark-empty bookmark-more">
                正在加载更多…
              </li>
            )
          }
        />
      )}
    </div>
  );
}

export default BookmarksPanel;
