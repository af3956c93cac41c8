// The built-in pages the chrome draws in place of a tab's web view: by exact address, by address
// prefix (`about:bookmarks/`, `about:history/`), by the tab's page kind (folder, sqlite, image,
// txt, md, plugin) and the page-source view (`view-source:`). Pages in the main module resolve at
// once; the others load their module on first use. An address nothing claims shows a placeholder.
import { useEffect, useState } from 'preact/hooks';
import { SettingsPage } from './pages/settings/SettingsPage';
import { ShortcutsPage } from './pages/shortcuts/ShortcutsPage';
import type { PageComponent, PageTab } from './pages/pageProps';

export type PageLoader = () => Promise<PageComponent>;

const pages = new Map<string, PageLoader>();
const prefixes = new Map<string, PageLoader>();
const pageKinds = new Map<string, PageLoader>();
let viewSource: PageLoader | null = null;

export const VIEW_SOURCE_PREFIX = 'view-source:';

export function registerInternalPage(url: string, loader: PageLoader): void {
  pages.set(url, loader);
}

/** Pages for every address that begins with the prefix (the longest prefix wins). */
export function registerInternalPrefix(prefix: string, loader: PageLoader): void {
  prefixes.set(prefix, loader);
}

/** The page of a tab whose page kind is `kind` ("folder", "sqlite", "image", "txt", "md", "plugin"). */
export function registerPageKind(kind: string, loader: PageLoader): void {
  pageKinds.set(kind, loader);
}

/** The page of every `view-source:` address. */
export function registerViewSource(loader: PageLoader): void {
  viewSource = loader;
}

export function internalPageLoader(url: string): PageLoader | undefined {
  return pages.get(url);
}

export function hasInternalPage(url: string): boolean {
  return pages.has(url);
}

function prefixLoader(url: string): PageLoader | undefined {
  let best: { prefix: string; loader: PageLoader } | undefined;
  for (const [prefix, loader] of prefixes) {
    if (url.startsWith(prefix) && (!best || prefix.length > best.prefix.length)) best = { prefix, loader };
  }
  return best?.loader;
}

/**
 * The loader for what a tab shows: its page kind first, then the page-source view, the exact
 * address and the address prefixes; undefined when nothing is registered for it.
 */
export function pageLoaderFor(url: string, pageKind = ''): PageLoader | undefined {
  if (pageKind) return pageKinds.get(pageKind);
  if (url.startsWith(VIEW_SOURCE_PREFIX)) return viewSource ?? undefined;
  return pages.get(url) ?? prefixLoader(url);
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
const bookmarkManager: PageLoader = () => import('./pages/bookmarks').then((m) => m.BookmarksPage);
registerInternalPage('about:bookmarks', bookmarkManager);
registerInternalPrefix('about:bookmarks/', bookmarkManager);
registerInternalPage('about:history/delete', () =>
  import('./pages/history/HistoryClearView').then((m) => m.default),
);
registerInternalPage('about:passwords', () =>
  import('./pages/passwords/PasswordsPage').then((m) => () => <m.PasswordsPage />),
);
registerInternalPage('about:todos', () =>
  import('./pages/todos/TodosPage').then((m) => () => <m.TodosPage />),
);
registerPageKind('image', () => import('./pages/image/ImageViewerPage').then((m) => m.default));
registerInternalPage('about:notes', () =>
  import('./pages/notes/NotesPage').then((m) => () => <m.NotesPage />),
);
registerInternalPage('about:clipboard', () =>
  import('./pages/clipboard/ClipboardPage').then((m) => () => <m.ClipboardPage />),
);
registerInternalPage('about:clipboard/list', () =>
  import('./pages/clipboard/ClipboardListPage').then((m) => () => <m.ClipboardListPage />),
);
registerPageKind('sqlite', () => import('./pages/sqlite/SqlitePage').then((m) => m.default));
registerPageKind('folder', () => import('./pages/folder/FolderPage').then((m) => m.default));
registerPageKind('plugin', () => import('./pages/plugin/PluginPage').then((m) => m.default));
registerPageKind('txt', () => import('./pages/text/TextPage').then((m) => m.TxtPage));
registerPageKind('md', () => import('./pages/text/TextPage').then((m) => m.MdPage));
registerViewSource(() => import('./pages/viewsource/ViewSourcePage').then((m) => m.default));

/** What a tab shows when no page is registered for it. */
export function PagePlaceholder({ url, title }: { url: string; title: string }) {
  return (
    <div id="page-placeholder" class="page-placeholder">
      <h2 class="page-placeholder-title">{title}</h2>
      <p>此页面暂不可用</p>
      <p class="page-placeholder-url">{url}</p>
    </div>
  );
}

/** Shows the page of an address (or of a tab's page kind), loading its module when needed. */
export function InternalPage({
  url,
  pageKind = '',
  tab,
  winId,
}: {
  url: string;
  pageKind?: string;
  tab?: PageTab;
  winId?: string;
}) {
  const key = `${pageKind}\n${url}`;
  const [loaded, setLoaded] = useState<{ key: string; Page: PageComponent } | null>(null);
  const [error, setError] = useState('');
  const loader = pageLoaderFor(url, pageKind);

  useEffect(() => {
    let alive = true;
    setError('');
    if (!loader) return;
    loader().then(
      (Page) => alive && setLoaded({ key, Page }),
      (e) => alive && setError(String(e)),
    );
    return () => {
      alive = false;
    };
  }, [key, loader]);

  if (!loader) return <PagePlaceholder url={url} title={tab?.title ?? url} />;
  if (error) return <div class="placeholder-view error-text">{error}</div>;
  if (!loaded || loaded.key !== key) return null;
  const { Page } = loaded;
  return <Page url={url} tab={tab} winId={winId} />;
}
