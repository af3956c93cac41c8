// The bookmarks side panel: the tree with its bookmarks, or the hits of its search, each opening
// in a new tab of the panel's window.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { SidePanelProps } from '../../chrome/registry';
import { BookmarkIcon, BookmarkLink, FolderTree, useFolderCache } from './BookmarkItems';
import { bookmarkApi, chainText, onBookmarksChanged, type BookmarkHit } from './model';
import './bookmarks.css';

export function BookmarksPanel({ winId, focusSearch }: SidePanelProps) {
  const cache = useFolderCache();
  const [keyword, setKeyword] = useState('');
  const [hits, setHits] = useState<BookmarkHit[] | null>(null);
  const [error, setError] = useState('');
  const [reloads, setReloads] = useState(0);
  const search = useRef<HTMLInputElement>(null);
  const request = useRef(0);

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

  useEffect(() => {
    const mine = ++request.current;
    if (keyword.trim() === '') {
      setHits(null);
      return;
    }
    bookmarkApi.search(keyword).then(
      (found) => {
        if (mine !== request.current) return;
        setHits(found);
        setError('');
      },
      (e: string) => mine === request.current && setError(e),
    );
  }, [keyword, reloads]);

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
        </ul>
      )}
    </div>
  );
}

export default BookmarksPanel;
