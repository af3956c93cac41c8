// The text and Markdown viewers' data: which file an address names, its bytes read by the native
// side and decoded here (by a byte-order mark, else UTF-8, else GBK), and Markdown turned into HTML without raw HTML.
import MarkdownIt from 'markdown-it';
import { h, type ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { localPathOf } from '../../urls';

export const TXT_PREFIX = 'internal:txt';
export const MD_PREFIX = 'internal:md';

export interface TextFileContent {
  path: string;
  name: string;
  bytes: number[];
}

/** The file of "internal:txt<path>", "internal:md<path>" or a file: URL. */
export function textPathOf(url: string): string {
  return localPathOf(url, [TXT_PREFIX, MD_PREFIX]);
}

/** The text of the bytes: by their byte-order mark when they start with one, else UTF-8 when they
 * are valid UTF-8, else GBK. */
export function decodeText(bytes: ArrayLike<number>): string {
  const data = Uint8Array.from(bytes as ArrayLike<number>);
  // The UTF-16 decoders drop the mark themselves; a UTF-8 mark is dropped by the UTF-8 decoder.
  if (data[0] === 0xff && data[1] === 0xfe) return new TextDecoder('utf-16le').decode(data);
  if (data[0] === 0xfe && data[1] === 0xff) return new TextDecoder('utf-16be').decode(data);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(data);
  } catch {
    return new TextDecoder('gbk').decode(data);
  }
}

// Raw HTML in a file stays text; links are checked by markdown-it's own rules (no javascript:).
const markdown = new MarkdownIt({ html: false, linkify: true });
type Token = ReturnType<typeof markdown.parse>[number];

// The attributes an element keeps; everything else the parser attached is dropped.
const KEPT_ATTRS = new Set(['href', 'src', 'alt', 'title', 'start']);

interface Open {
  tag: string | null; // null: a hidden element (a tight list's paragraph) whose children move up
  attrs: Record<string, string>;
  children: ComponentChildren[];
}

function keptAttrs(token: Token): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of token.attrs ?? []) if (KEPT_ATTRS.has(name)) out[name] = String(value);
  return out;
}

// The text of inline tokens without their markup, as an image's alt text wants it.
function plainText(tokens: Token[]): string {
  let out = '';
  for (const token of tokens) {
    if (token.type === 'image') out += plainText(token.children ?? []);
    else if (token.type === 'softbreak' || token.type === 'hardbreak') out += '\n';
    else if (token.type === 'text' || token.type === 'code_inline') out += token.content;
  }
  return out;
}

/**
 * A picture a Markdown file links: read by the native side only from the file's own folder or
 * below (never from the network); a picture that cannot be shown gives its alt text instead.
 */
export function MdPicture({ src, alt, title, mdPath }: { src: string; alt: string; title?: string; mdPath: string }) {
  const [data, setData] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let alive = true;
    setData(undefined);
    textApi.picture(mdPath, src).then(
      (url) => alive && setData(url),
      () => alive && setData(null),
    );
    return () => {
      alive = false;
    };
  }, [mdPath, src]);
  if (data === undefined) return h('span', { class: 'md-picture md-picture-loading', 'data-src': src });
  if (data === null) return h('span', { class: 'md-picture md-picture-missing', 'data-src': src, title: title ?? src }, alt || src);
  return h('img', { class: 'md-picture', src: data, alt, title, 'data-src': src, onError: () => setData(null) });
}

function walk(tokens: Token[], stack: Open[], mdPath: string): void {
  for (const token of tokens) {
    const top = stack[stack.length - 1];
    if (token.nesting === 1) {
      stack.push({ tag: token.hidden ? null : token.tag, attrs: keptAttrs(token), children: [] });
    } else if (token.nesting === -1) {
      const done = stack.pop()!;
      const parent = stack[stack.length - 1];
      if (done.tag === null) parent.children.push(...done.children);
      else parent.children.push(h(done.tag, done.attrs, ...done.children));
    } else if (token.type === 'inline') {
      walk(token.children ?? [], stack, mdPath);
    } else if (token.type === 'code_inline') {
      top.children.push(h('code', null, token.content));
    } else if (token.type === 'fence' || token.type === 'code_block') {
      top.children.push(h('pre', null, h('code', null, token.content)));
    } else if (token.type === 'softbreak') {
      top.children.push('\n');
    } else if (token.type === 'hardbreak') {
      top.children.push(h('br', null));
    } else if (token.type === 'hr') {
      top.children.push(h('hr', null));
    } else if (token.type === 'image') {
      const attrs = keptAttrs(token);
      top.children.push(h(MdPicture, { src: attrs.src ?? '', alt: plainText(token.children ?? []), title: attrs.title, mdPath }));
    } else {
      // text, and whatever else carries content: always as text, never as markup.
      top.children.push(token.content);
    }
  }
}

/** The Markdown as page elements; the file's text never becomes markup of its own. */
export function renderMarkdown(text: string, mdPath = ''): ComponentChildren[] {
  const root: Open = { tag: 'div', attrs: {}, children: [] };
  walk(markdown.parse(text, {}), [root], mdPath);
  return root.children;
}

export const textApi = {
  read: (kind: 'txt' | 'md', path: string) =>
    invoke(kind === 'md' ? 'md_read' : 'txt_read', { path }),
  picture: (mdPath: string, src: string) => invoke('md_picture', { mdPath, src }),
};
