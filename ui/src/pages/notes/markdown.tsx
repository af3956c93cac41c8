// The note preview: a small Markdown reading built straight into elements, never into HTML text,
// so nothing the note holds can become markup. Links open only http, https and file addresses;
// attachments ("asset:ID", "tmp:KEY") resolve through the editor's lookup.
import { Fragment, type ComponentChildren, type VNode } from 'preact';

/** What an attachment reference shows: a picture's data URL, or a name and size. */
export interface AttachmentView {
  name: string;
  mime: string;
  size: number;
  url?: string;
}

export type AttachmentLookup = (ref: string) => AttachmentView | undefined;

const SAFE_LINK = /^(https?:|file:)/i;

export function safeHref(href: string): string | undefined {
  return SAFE_LINK.test(href.trim()) ? href.trim() : undefined;
}

function attachment(ref: string, alt: string, lookup: AttachmentLookup, key: number): VNode {
  const found = lookup(ref);
  if (found?.url && found.mime.startsWith('image/')) {
    return <img key={key} class="note-md-img" src={found.url} alt={alt} title={found.name} />;
  }
  const label = found ? `${found.name}（${Math.max(1, Math.round(found.size / 1024))} KB）` : ref;
  return (
    <span key={key} class="note-md-file">
      附件：{label}
    </span>
  );
}

// Inline: images, links, code, bold and italics; everything else is text.
const INLINE = /!\[([^\]]*)\]\(([^)\s]+)\)|\[([^\]]+)\]\(([^)\s]+)\)|`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*/g;

export function inline(text: string, lookup: AttachmentLookup): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let last = 0;
  let key = 0;
  for (const m of text.matchAll(INLINE)) {
    const at = m.index ?? 0;
    if (at > last) out.push(text.slice(last, at));
    last = at + m[0].length;
    key += 1;
    if (m[2] !== undefined) {
      const src = m[2];
      if (/^(asset|tmp):/.test(src)) out.push(attachment(src, m[1] ?? '', lookup, key));
      else out.push(m[0]);
    } else if (m[4] !== undefined && /^(asset|tmp):/.test(m[4])) {
      // An attachment the editor referred to as a link: its name and size.
      out.push(attachment(m[4], m[3] ?? '', lookup, key));
    } else if (m[4] !== undefined) {
      const href = safeHref(m[4]);
      out.push(
        href ? (
          <a key={key} href={href} target="_blank" rel="noopener noreferrer">
            {m[3]}
          </a>
        ) : (
          m[3]
        ),
      );
    } else if (m[5] !== undefined) {
      out.push(<code key={key}>{m[5]}</code>);
    } else if (m[6] !== undefined) {
      out.push(<strong key={key}>{m[6]}</strong>);
    } else if (m[7] !== undefined) {
      out.push(<em key={key}>{m[7]}</em>);
    }
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

export function Markdown({ text, lookup }: { text: string; lookup: AttachmentLookup }) {
  const blocks: VNode[] = [];
  const lines = text.split(/\r?\n/);
  let i = 0;
  let key = 0;
  while (i < lines.length) {
    const line = lines[i] ?? '';
    key += 1;
    if (line.startsWith('```')) {
      const code: string[] = [];
      i += 1;
      while (i < lines.length && !(lines[i] ?? '').startsWith('```')) code.push(lines[i++] ?? '');
      i += 1;
      blocks.push(
        <pre key={key}>
          <code>{code.join('\n')}</code>
        </pre>,
      );
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    if (heading) {
      const level = Math.min(6, heading[1]!.length);
      const Tag = `h${level}` as 'h1';
      blocks.push(<Tag key={key}>{inline(heading[2] ?? '', lookup)}</Tag>);
      i += 1;
      continue;
    }
    if (/^\s*[-*]\s+/.test(line)) {
      const items: VNode[] = [];
      while (i < lines.length && /^\s*[-*]\s+/.test(lines[i] ?? '')) {
        items.push(<li key={i}>{inline((lines[i] ?? '').replace(/^\s*[-*]\s+/, ''), lookup)}</li>);
        i += 1;
      }
      blocks.push(<ul key={key}>{items}</ul>);
      continue;
    }
    if (line.startsWith('>')) {
      blocks.push(<blockquote key={key}>{inline(line.replace(/^>\s?/, ''), lookup)}</blockquote>);
      i += 1;
      continue;
    }
    if (line.trim() === '') {
      i += 1;
      continue;
    }
    const para: string[] = [];
    while (i < lines.length && (lines[i] ?? '').trim() !== '' && !/^(#{1,6}\s|```|\s*[-*]\s|>)/.test(lines[i] ?? '')) {
      para.push(lines[i++] ?? '');
    }
    // A line feed inside a paragraph stays a line break, as in the editor beside it: a picture or an
    // attachment added on a line of its own stays on its own line.
    const content: ComponentChildren[] = [];
    para.forEach((l, n) => {
      content.push(
        <Fragment key={n}>
          {n > 0 && <br />}
          {inline(l, lookup)}
        </Fragment>,
      );
    });
    blocks.push(<p key={key}>{content}</p>);
  }
  return <div class="note-md">{blocks}</div>;
}
