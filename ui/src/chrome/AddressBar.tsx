// The address field with its scheme mark, the zoom badge and the registered end items.
import { useEffect, useRef, useState } from 'preact/hooks';
import { matchAction, type ShortcutMap } from './keys';
import { listAddressBarItems, type ChromeContext } from './registry';
import type { TabInfo } from './tabs';

export const INVALID_URL_TITLE = '不是有效的网址';

/** Ctrl+Enter's completion: a bare word becomes "www.{}.com" without doubling either end. */
export function completeDomain(text: string): string {
  const word = text.trim();
  if (!word || /[\s/:?#]/.test(word)) return word;
  const withWww = word.toLowerCase().startsWith('www.') ? word : `www.${word}`;
  return withWww.toLowerCase().endsWith('.com') ? withWww : `${withWww}.com`;
}

export type SchemeMark = { kind: 'https' | 'http'; title: string } | { kind: 'internal' | 'file'; title: string };

export function schemeMark(url: string): SchemeMark {
  const lower = url.toLowerCase();
  if (lower.startsWith('https://')) return { kind: 'https', title: '当前页面：HTTPS（点击查看连接信息）' };
  if (lower.startsWith('http://')) return { kind: 'http', title: '当前页面：HTTP（点击查看连接信息）' };
  if (lower.startsWith('file:')) return { kind: 'file', title: '本地文件' };
  return { kind: 'internal', title: '内置页面' };
}

export interface AddressBarProps {
  ctx: ChromeContext;
  tab: TabInfo | null;
  shortcuts: ShortcutMap;
  /** Navigates the active tab; resolves false when the text is no address. */
  navigate: (text: string) => Promise<boolean>;
  openInNewTab: (text: string) => void;
  openConnectionInfo: (url: string, scheme: 'http' | 'https') => void;
  resetZoom: () => void;
}

export function AddressBar(props: AddressBarProps) {
  const { tab } = props;
  const url = tab?.url ?? '';
  // What the user has typed; null while the bar shows the tab's own address.
  const [typed, setTyped] = useState<string | null>(null);
  const text = typed ?? url;
  const [invalid, setInvalid] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  // Another tab drops what was typed for the last one. The first tab is no change: what the user
  // typed before it arrived (the bar takes keys from the first frame on) stays.
  const shownTab = useRef(tab?.id);
  useEffect(() => {
    if (shownTab.current === tab?.id) return;
    const first = shownTab.current === undefined;
    shownTab.current = tab?.id;
    if (first) return;
    setTyped(null);
    setInvalid(false);
  }, [tab?.id]);

  const submit = async (value: string) => {
    setTyped(null);
    input.current?.blur();
    const ok = await props.navigate(value);
    if (!ok) {
      setTyped(value);
      setInvalid(true);
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const value = (e.currentTarget as HTMLInputElement).value;
    if (e.key === 'Escape') {
      e.preventDefault();
      setTyped(null);
      setInvalid(false);
      input.current?.select();
      return;
    }
    if (e.key !== 'Enter') return;
    e.preventDefault();
    if (matchAction(e, props.shortcuts, true) === 'submit_url_com') {
      void submit(completeDomain(value));
      return;
    }
    if (e.altKey) {
      setTyped(null);
      input.current?.blur();
      props.openInNewTab(value);
      return;
    }
    if (e.ctrlKey || e.metaKey) return;
    void submit(value);
  };

  const mark = schemeMark(url);
  const zoom = tab?.zoom ?? 1;
  return (
    <div class="address-bar" data-address-bar>
      {mark.kind === 'https' || mark.kind === 'http' ? (
        <button
          type="button"
          id="scheme-icon"
          class={`scheme-icon scheme-${mark.kind}`}
          data-scheme={mark.kind}
          title={mark.title}
          aria-label={mark.title}
          onClick={() => props.openConnectionInfo(url, mark.kind as 'http' | 'https')}
        />
      ) : (
        <span id="scheme-icon" class={`scheme-icon scheme-${mark.kind}`} data-scheme={mark.kind} title={mark.title} />
      )}
      <input
        id="address-input"
        class="address-input"
        type="text"
        placeholder="输入网址"
        spellcheck={false}
        autocomplete="off"
        value={text}
        data-edited={typed !== null ? 'true' : undefined}
        aria-invalid={invalid ? 'true' : undefined}
        title={invalid ? INVALID_URL_TITLE : undefined}
        onFocus={(e) => (e.currentTarget as HTMLInputElement).select()}
        onInput={(e) => {
          setTyped((e.currentTarget as HTMLInputElement).value);
          setInvalid(false);
        }}
        onKeyDown={onKeyDown}
      />
      {zoom !== 1 && (
        <button type="button" id="zoom-badge" class="zoom-badge" title="重置缩放" onClick={props.resetZoom}>
          {`${Math.round(zoom * 100)}%`}
        </button>
      )}
      {listAddressBarItems().map((item) => (
        <item.component key={item.id} ctx={props.ctx} tab={tab} />
      ))}
    </div>
  );
}
