// The star at the end of the address bar: filled while the active tab's address is bookmarked;
// a press opens the star popup of this window.
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import type { ChromeContext } from '../../chrome/registry';
import type { TabInfo } from '../../chrome/tabs';
import './star.css';

export const STAR_ITEM_ID = 'bookmark-star';

export function StarButton({ ctx, tab }: { ctx: ChromeContext; tab: TabInfo | null }) {
  const url = tab?.url ?? '';
  const [starred, setStarred] = useState(false);
  const [changes, setChanges] = useState(0);

  useEffect(() => listen('bookmarks://changed', () => setChanges((n) => n + 1)), []);

  useEffect(() => {
    let alive = true;
    if (url === '') {
      setStarred(false);
      return;
    }
    invoke('bookmark_find_by_url', { url }).then(
      (found) => alive && setStarred(found !== null && found !== undefined),
      () => alive && setStarred(false),
    );
    return () => {
      alive = false;
    };
  }, [url, changes]);

  if (!tab) return null;
  const label = starred ? '编辑书签' : '添加书签';
  return (
    <button
      type="button"
      id="bookmark-star-button"
      class={starred ? 'bookmark-star-button starred' : 'bookmark-star-button'}
      data-starred={starred ? 'true' : 'false'}
      title={label}
      aria-label={label}
      aria-pressed={starred}
      onClick={() => void invoke('bookmark_star_edit', { winId: ctx.winId }).catch(() => {})}
    >
      {starred ? '★' : '☆'}
    </button>
  );
}
