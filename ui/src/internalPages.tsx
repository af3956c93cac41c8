// The built-in pages the chrome draws in place of a tab's web view, keyed by their address.
// Pages in the main module resolve at once; the others load their module on first use.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { SettingsPage } from './pages/settings/SettingsPage';
import { ShortcutsPage } from './pages/shortcuts/ShortcutsPage';

export type PageComponent = ComponentType<{ url: string }>;
export type PageLoader = () => Promise<PageComponent>;

const pages = new Map<string, PageLoader>();

export function registerInternalPage(url: string, loader: PageLoader): void {
  pages.set(url, loader);
}

export function internalPageLoader(url: string): PageLoader | undefined {
  return pages.get(url);
}

export function hasInternalPage(url: string): boolean {
  return pages.has(url);
}

registerInternalPage('about:config', async () => () => <SettingsPage section="general" />);
registerInternalPage('about:appearance', async () => () => <SettingsPage section="appearance" />);
registerInternalPage('about:advanced', async () => () => <SettingsPage section="advanced" />);
registerInternalPage('about:shortcuts', async () => ShortcutsPage);
registerInternalPage('about:themes', () => import('./pages/themes/ThemesPage').then((m) => m.default));
registerInternalPage('about:history', () =>
  import('./pages/history/HistoryPage').then((m) => () => <m.HistoryPage />),
);
registerInternalPage('about:downloads', () =>
  import('./pages/downloads/DownloadsPage').then((m) => () => <m.DownloadsPage />),
);
registerInternalPage('about:history/delete', () =>
  import('./pages/history/HistoryClearView').then((m) => m.default),
);

/** Shows the internal page of an address, loading its module when needed. */
export function InternalPage({ url }: { url: string }) {
  const [loaded, setLoaded] = useState<{ url: string; Page: PageComponent } | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let alive = true;
    setError('');
    const loader = pages.get(url);
    if (!loader) return;
    loader().then(
      (Page) => alive && setLoaded({ url, Page }),
      (e) => alive && setError(String(e)),
    );
    return () => {
      alive = false;
    };
  }, [url]);

  if (!pages.has(url)) return <div class="placeholder-view">{url}</div>;
  if (error) return <div class="placeholder-view error-text">{error}</div>;
  if (!loaded || loaded.url !== url) return null;
  const { Page } = loaded;
  return <Page url={url} />;
}
