// What the chrome hands a built-in page it draws for a tab. Kept apart from the page registry
// (internalPages.tsx), which imports the pages: pages import only this.
import type { ComponentType } from 'preact';

/** The tab a page is drawn for, as far as a page needs to know it. */
export interface PageTab {
  id: string;
  title: string;
  url: string;
  page_kind?: string;
  plugin_id?: string;
}

export interface PageProps {
  url: string;
  /** The tab the page is drawn in; absent when a page is shown outside a tab. */
  tab?: PageTab;
  /** The window label of the chrome that draws the page. */
  winId?: string;
}

export type PageComponent = ComponentType<PageProps>;
