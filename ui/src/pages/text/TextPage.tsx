// The text and Markdown viewers (page kinds txt and md): the file's bytes decoded, shown as plain
// text or as rendered Markdown. A web link in a Markdown file opens in this tab.
import { useEffect } from 'preact/hooks';
import { invoke } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { useCommand } from '../../useCommand';
import type { PageProps } from '../pageProps';
import { decodeText, renderMarkdown, textApi, textPathOf } from './model';
import './text.css';

function TextViewer({ url, tab, winId, kind }: PageProps & { kind: 'txt' | 'md' }) {
  const inner = (tab as { inner_url?: string } | undefined)?.inner_url;
  const path = textPathOf(inner || url);
  const load = useCommand<{ name: string; text: string }>();
  // The file shown: none while another loads or when it could not be read.
  const shown = load.pending || load.error ? null : load.value;
  const text = shown ? shown.text : null;
  // The name stays until the next file's arrives.
  const name = load.value?.name ?? '';

  useEffect(() => {
    load.clearError();
    void load.run(async () => {
      const content = await textApi.read(kind, path);
      return { name: content.name, text: decodeText(content.bytes) };
    });
  }, [kind, path]);

  const onClick = (e: MouseEvent) => {
    const link = (e.target as Element | null)?.closest?.('a');
    if (!link) return;
    // The chrome page never navigates itself: web links go to the tab, others nowhere.
    e.preventDefault();
    const href = link.getAttribute('href') ?? '';
    if (!/^https?:\/\//i.test(href) || !tab || !winId) return;
    void invoke('tab_navigate', { winId, id: tab.id, url: href, scheme: 'https' }).catch(() => {});
  };

  return (
    <div class="text-page" id="text-page" data-kind={kind}>
      <ControlBar title={name || path} />
      {load.error && (
        <div id="text-error" class="error-text">
          {load.error}
        </div>
      )}
      {text !== null && kind === 'txt' && (
        <pre id="text-body" class="text-body">
          {text}
        </pre>
      )}
      {text !== null && kind === 'md' && (
        <div id="text-body" class="text-body markdown-body" onClick={onClick}>
          {renderMarkdown(text, path)}
        </div>
      )}
    </div>
  );
}

export function TxtPage(props: PageProps) {
  return <TextViewer {...props} kind="txt" />;
}

export function MdPage(props: PageProps) {
  return <TextViewer {...props} kind="md" />;
}
