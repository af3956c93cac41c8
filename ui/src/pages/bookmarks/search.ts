// The search of the manager and the side panel: it runs once typing pauses, a newer keyword
// supersedes a search still running, and the store is asked for one page of hits at a time, the
// next when the end of the list scrolls into view, so that a keyword matching every bookmark
// keeps the chrome responsive.
import { useEffect, useRef, useState } from 'preact/hooks';
import { bookmarkApi, type BookmarkHit } from './model';

/** How long typing must pause before the store is asked. */
export const SEARCH_PAUSE_MS = 200;
/** Hits asked for at a time: the first page, and each one after it. */
export const HIT_PAGE = 200;

/**
 * The hits of `keyword` read so far, or null when it is blank. A change of `reloads` searches
 * again, as far down as the list had been read, so that an edit keeps the list where it was. The
 * hits of the previous keyword stay until the new ones arrive. `more` is the ref of the row after
 * the last hit: when it scrolls into view the next page is read. `hasMore` is false once the store
 * answered a page shorter than asked. `shown` is the keyword whose hits are in `hits`.
 */
export function useBookmarkSearch(keyword: string, reloads: number) {
  const [hits, setHits] = useState<BookmarkHit[] | null>(null);
  const [shown, setShown] = useState('');
  const [hasMore, setHasMore] = useState(false);
  const [error, setError] = useState('');
  const more = useRef<HTMLLIElement>(null);
  // The search in force (a newer one drops the answers of older ones), whether its first answer
  // is in, whether a page of it is on its way, and how many hits it has read.
  const current = useRef({ id: 0, keyword: '', answered: false, loading: false, read: 0 });

  const ask = (id: number, text: string, offset: number, limit: number, replace: boolean) => {
    current.current.loading = true;
    bookmarkApi.search(text, offset, limit).then(
      (found) => {
        const c = current.current;
        if (id !== c.id) return;
        c.answered = true;
        c.loading = false;
        c.read = offset + found.length;
        setHits((before) => (replace || before === null ? found : [...before, ...found]));
        setShown(text);
        setHasMore(found.length >= limit);
        setError('');
      },
      (e: unknown) => {
        const c = current.current;
        if (id !== c.id) return;
        c.loading = false;
        setError(String(e));
      },
    );
  };

  useEffect(() => {
    const c = current.current;
    // A reload of the same keyword reads again as many pages as were read.
    const pages = c.keyword === keyword ? Math.max(1, Math.ceil(c.read / HIT_PAGE)) : 1;
    const id = ++c.id;
    c.keyword = keyword;
    c.answered = false;
    c.loading = false;
    c.read = 0;
    if (keyword.trim() === '') {
      setHits(null);
      setShown('');
      setHasMore(false);
      setError('');
      return;
    }
    const timer = setTimeout(() => ask(id, keyword, 0, pages * HIT_PAGE, true), SEARCH_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [keyword, reloads]);

  useEffect(() => {
    const row = more.current;
    if (!row || !hasMore) return;
    // A new observer reports at once whether the row is in view, so a page that does not fill
    // the list is followed by the next.
    const observer = new IntersectionObserver((entries) => {
      const c = current.current;
      // Until the first page of a new search is in, the rows on screen are the old keyword's.
      if (!entries.some((e) => e.isIntersecting) || !c.answered || c.loading) return;
      ask(c.id, c.keyword, c.read, HIT_PAGE, false);
    });
    observer.observe(row);
    return () => observer.disconnect();
  }, [hits, hasMore]);

  return { hits, shown, error, hasMore, more };
}
