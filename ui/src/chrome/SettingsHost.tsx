// The settings window's pages until the browser chrome embeds them in its tabs: a side list of
// the settings pages, the page chosen by the address's fragment ("#about:themes").
import { useEffect, useState } from 'preact/hooks';
import { InternalPage, hasInternalPage } from '../internalPages';

export const SETTINGS_NAV: readonly { url: string; title: string }[] = [
  { url: 'about:config', title: '常用' },
  { url: 'about:appearance', title: '外观' },
  { url: 'about:advanced', title: '高级' },
  { url: 'about:themes', title: '主题' },
  { url: 'about:shortcuts', title: '快捷键' },
];

export const DEFAULT_SETTINGS_URL = 'about:config';

/** The internal page named by a fragment; the settings page when it names none. */
export function pageFromHash(hash: string): string {
  let url = hash.startsWith('#') ? hash.slice(1) : hash;
  try {
    url = decodeURIComponent(url);
  } catch {
    return DEFAULT_SETTINGS_URL;
  }
  return hasInternalPage(url) ? url : DEFAULT_SETTINGS_URL;
}

export function SettingsHost() {
  const [url, setUrl] = useState(() => pageFromHash(location.hash));

  useEffect(() => {
    const onHash = () => setUrl(pageFromHash(location.hash));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  return (
    <div class="settings" data-page={url}>
      <ul class="settings-nav" id="settings-nav">
        {SETTINGS_NAV.map((item) => (
          <li key={item.url}>
            <a href={`#${item.url}`} data-url={item.url} class={item.url === url ? 'active' : undefined}>
              {item.title}
            </a>
          </li>
        ))}
      </ul>
      <div class="settings-content">
        <InternalPage url={url} />
      </div>
    </div>
  );
}
