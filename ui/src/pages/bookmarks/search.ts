// The search of the manager and the side panel: it runs once typing pauses, a newer keyword
// supersedes a search still running, and its hits are drawn a page at a time as the list's end
// scrolls into view, so that a keyword matching every bookmark keeps the page responsive.
import { useEffect, useRef, useState } from 'preact/hooks';
import { bookmarkApi, type BookmarkHit } from './model';

/** How long typing must pause before the store is asked. */
export const SEARCH_PAUSE_MS = 200;
/** Rows drawn at first, and added each time the end of the list comes into view. */
export const HIT_PAGE = 200;

/**
 * The hits of `keyword`, or null when it is blank. A change of `reloads` searches again. The
 * hits of the previous keyword stay until the new ones arrive.
 */
export function useBookmarkSearch(keyword: string, reloads: number) {
  const [hits, setHits] = useState<BookmarkHit[] | null>(null);
  const [error, setError] = useState('');
  const request = useRef(0);
  useEffect(() => {
    const mine = ++request.current;
    if (keyword.trim() === '') {
      setHits(null);
      setError('');
      return;
    }
    const timer = setTimeout(() => {
      bookmarkApi.search(keyword).then(
        (found) => {
          if (mine !== request.current) return;
          setHits(found);
          setError('');
        },
        (e: unknown) => {
          if (mine === request.current) setError(String(e));
        },
      );
    }, SEARCH_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [keyword, reloads]);
  return { hits, error };
}

/**
 * How many of `rows` to draw, and the ref of the row after the last one drawn: when it scrolls
 * into view, another page is drawn. A new list starts again at one page.
 */
export function useRowWindow<T>(rows: readonly T[] | null) {
  const [shown, setShown] = useState(HIT_PAGE);
  const more = useRef<HTMLLIElement>(null);
  useEffect(() => setShown(HIT_PAGE), [rows]);
  useEffect(() => {
    const row = more.current;
    if (!row) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setShown((n) => n + HIT_PAGE);
    });
    observer.observe(row);
    return () => observer.disconnect();
  }, [rows, shown]);
  const total = rows?.length ?? 0;
  return { visible: rows ? rows.slice(0, shown) : [], hasMore: shown < total, more };
}
