// The region under the toolbar. A web page's tab web view covers it; the pages the chrome draws
// itself (new tab, error, built-in and registered pages) are drawn inside it.
import { InternalPage } from '../internalPages';
import { ErrorPage, NewTabPage } from './pages';
import { isChromeDrawn, type TabInfo } from './tabs';

export interface ContentRegionProps {
  winId: string;
  tab: TabInfo | null;
  /** Every tab of the window: pages that keep a session stay mounted while their tab is hidden. */
  tabs: readonly TabInfo[];
  /** A tab's count of reloads: a change mounts its drawn page afresh. */
  generationOf: (tabId: string) => number;
  navigate: (url: string) => void;
  retry: () => void;
  openSettings: () => void;
}

/** The settings pages, listed beside each of them; a pick navigates the tab. */
export const SETTINGS_NAV: readonly { url: string; title: string }[] = [
  { url: 'about:config', title: '常用' },
  { url: 'about:appearance', title: '外观' },
  { url: 'about:advanced', title: '高级' },
  { url: 'about:themes', title: '主题' },
  { url: 'about:shortcuts', title: '快捷键' },
];

const SETTINGS_URLS = new Set(SETTINGS_NAV.map((item) => item.url));

function SettingsFrame({ url, navigate, children }: { url: string; navigate: (url: string) => void; children: preact.ComponentChildren }) {
  return (
    <div class="settings" data-page={url}>
      <ul class="settings-nav" id="settings-nav">
        {SETTINGS_NAV.map((item) => (
          <li key={item.url}>
            <button
              type="button"
              data-url={item.url}
              class={item.url === url ? 'active' : undefined}
              onClick={() => navigate(item.url)}
            >
              {item.title}
            </button>
          </li>
        ))}
      </ul>
      <div class="settings-content">{children}</div>
    </div>
  );
}

function DrawnPage(props: ContentRegionProps & { tab: TabInfo }) {
  const { tab } = props;
  const kind = tab.page_kind ?? '';
  if (kind === 'blank') return <NewTabPage navigate={props.navigate} openSettings={props.openSettings} />;
  if (kind === 'error') return <ErrorPage winId={props.winId} error={tab.load_error} url={tab.url} retry={props.retry} />;
  const page = <InternalPage url={tab.url} pageKind={kind} tab={tab} winId={props.winId} />;
  if (!kind && SETTINGS_URLS.has(tab.url)) {
    return (
      <SettingsFrame url={tab.url} navigate={props.navigate}>
        {page}
      </SettingsFrame>
    );
  }
  return page;
}

/**
 * A plug-in viewer holds a parser session that only its tab's closing or navigating ends, so it
 * stays mounted (hidden) while another tab is shown; other drawn pages are built when shown.
 */
export function keepsMountedWhenHidden(tab: TabInfo): boolean {
  return tab.page_kind === 'plugin';
}

export function ContentRegion(props: ContentRegionProps) {
  const { tab } = props;
  const drawn = tab !== null && isChromeDrawn(tab);
  // One keyed list in the strip's order, so a page keeps its instance as tabs switch.
  const mounted = props.tabs.filter((t) => t.id !== tab?.id && keepsMountedWhenHidden(t));
  if (drawn && tab) mounted.push(tab);
  const order = new Map(props.tabs.map((t, i) => [t.id, i]));
  mounted.sort((a, b) => (order.get(a.id) ?? -1) - (order.get(b.id) ?? -1));
  return (
    <div id="content-region" class={`content-region${drawn ? ' drawn' : ''}`} data-content-region>
      {mounted.map((t) => (
        <div
          key={`${t.id}:${props.generationOf(t.id)}`}
          class="drawn-page"
          data-tab-page={t.id}
          hidden={!(drawn && t.id === tab?.id)}
        >
          <DrawnPage {...props} tab={t} />
        </div>
      ))}
    </div>
  );
}
