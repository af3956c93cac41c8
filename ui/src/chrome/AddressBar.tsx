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
  const [text, setText] = useState(url);
  const [dirty, setDirty] = useState(false);
  const [invalid, setInvalid] = useState(false);
  const input = useRef<HTMLInputElement>(null);


  // The shown address follows the tab unless the user is typing.
  useEffect(() => {
    if (!dirty) setText(url);
  }, [url, dirty]);
  useEffect(() => {
    setDirty(false);
    setInvalid(false);
  }, [tab?.id]);

  const submit = async (value: string) => {
    setDirty(false);
    input.current?.blur();
    const ok = await props.navigate(value);
    if (!ok) {
      setText(value);
      setDirty(true);
      setInvalid(true);
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const value = (e.currentTarget as HTMLInputElement).value;
    if (e.key === 'Escape') {
      e.preventDefault();
      setText(url);
      setDirty(false);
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
      setDirty(false);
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
        aria-invalid={invalid ? 'true' : undefined}
        title={invalid ? INVALID_URL_TITLE : undefined}
        onFocus={(e) => (e.currentTarget as HTMLInputElement).select()}
        onInput={(e) => {
          setText((e.currentTarget as HTMLInputElement).value);
          setDirty(true);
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
