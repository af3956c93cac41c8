// What the main module holds of the bookmark views: loaders of the shared bookmark module and the
// side panel that draws from it once it has loaded.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { SidePanelProps } from '../../chrome/registry';

export const loadBookmarkViews = () => import('./index');

export const BOOKMARKS_PANEL = { id: 'bookmarks', title: '书签' } as const;

export function LazyBookmarksPanel(props: SidePanelProps) {
  const [Panel, setPanel] = useState<ComponentType<SidePanelProps> | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    loadBookmarkViews().then(
      (m) => setPanel(() => m.BookmarksPanel),
      (e) => setError(String(e)),
    );
  }, []);
  if (error) return <div class="error-text">{error}</div>;
  return Panel ? <Panel {...props} /> : null;
}
