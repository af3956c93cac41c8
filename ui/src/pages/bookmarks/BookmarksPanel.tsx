// The bookmarks side panel: the tree with its bookmarks, or the hits of its search, each opening
// in a new tab of the panel's window.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { SidePanelProps } from '../../chrome/registry';
import { BookmarkIcon, BookmarkLink, FolderTree, useFolderCache } from './BookmarkItems';
import { chainText, onBookmarksChanged } from './model';
import { useBookmarkSearch } from './search';
import './bookmarks.css';

export function BookmarksPanel({ winId, focusSearch }: SidePanelProps) {
  const cache = useFolderCache();
  const [keyword, setKeyword] = useState('');
  const [reloads, setReloads] = useState(0);
  const search = useRef<HTMLInputElement>(null);
  const { hits, error, hasMore, more } = useBookmarkSearch(keyword, reloads);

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
        <ul id="bookmarks-panel-hits" class="bookmark-rows">
          {hits.length === 0 && <li class="bookmark-empty">没有找到书签</li>}
          {hits.map((hit) => (
            <li key={hit.bm.id} class="bookmark-row" data-bookmark-id={String(hit.bm.id)}>
              <BookmarkIcon bm={hit.bm} />
              <BookmarkLink bm={hit.bm} winId={winId} />
              <span class="bookmark-chain">{chainText(hit.chain)}</span>
            </li>
          ))}
          {hasMore && (
            <li ref={more} class="bookmark-empty bookmark-more">
              正在加载更多…
            </li>
          )}
        </ul>
      )}
    </div>
  );
}

export default BookmarksPanel;
