// about:clipboard/list: the saved clipboard items, newest first, twenty a page, each with its
// content (text as text, the picture, or the size), copy back to the clipboard and deletion after
// a question; deleting the last item of a page after the first steps back a page.
import { useEffect, useState } from 'preact/hooks';
import { ControlBar } from '../../components/ControlBar';
import { askConfirm } from '../../confirm';
import { formatSize, formatTime } from '../notes/model';
import {
  CATEGORY_LABELS,
  CLIPBOARD_LIST_TITLE,
  NO_PREVIEW,
  clipboardApi,
  pageAfterDelete,
  pageCount,
  pngUrl,
  type ClipItem,
  type ClipItemPage,
} from './model';
import { useCommand } from '../../useCommand';
import { StatusLine, useStatus } from '../../components/StatusLine';
import './clipboard.css';

export function ClipboardListPage() {
  const [page, setPage] = useState(1);
  const listing = useCommand<ClipItemPage>();
  const items: ClipItem[] = listing.value?.items ?? [];
  const total = listing.value?.total ?? 0;
  const error = listing.error;
  // Notices and errors of the buttons, in a line that keeps its room so no row moves.
  const [status, setStatus] = useStatus();

  const load = (p: number) => void listing.run(() => clipboardApi.list(p));

  useEffect(() => load(page), [page]);

  const pages = pageCount(total);

  const copy = (item: ClipItem) =>
    clipboardApi.copy(item.id).then(
      () => setStatus({ text: '已复制到剪贴板' }),
      (e: string) => setStatus({ text: String(e), error: true }),
    );

  const remove = async (item: ClipItem) => {
    const message = `删除这条剪贴板数据（${item.name}）？`;
    if (!(await askConfirm({ title: '删除剪贴板数据', message, action: '删除' }))) return;
    clipboardApi.remove(item.id).then(
      () => {
        const next = pageAfterDelete(page, items.length);
        if (next === page) load(page);
        else setPage(next);
      },
      (e: string) => setStatus({ text: String(e), error: true }),
    );
  };

  return (
    <div class="clipboard-page settings-main">
      <ControlBar title={CLIPBOARD_LIST_TITLE} kind="page" end={<span class="muted">共 {total} 条</span>} />
      <StatusLine id="clip-list-status" status={error ? { text: error, error: true } : status} />
      {items.length === 0 && !error && <div class="muted">还没有保存的剪贴板数据</div>}
      <div class="clip-blocks" id="clip-items">
        {items.map((item) => (
          <section class="settings-group clip-block" key={item.id} data-clip-id={String(item.id)}>
            <div class="clip-block-head">
              <span class="settings-group-title clip-name">{item.name}</span>
              <span class="muted clip-category">{CATEGORY_LABELS[item.category] ?? item.category}</span>
              <span class="muted">{formatTime(item.created_at)}</span>
              <span class="ctlbar-spacer" />
              <button type="button" class="btn clip-copy" onClick={() => void copy(item)}>
                复制
              </button>
              <button type="button" class="btn btn-danger clip-delete" onClick={() => remove(item)}>
                删除
              </button>
            </div>
            {item.text_content !== null && <pre class="clip-text">{item.text_content}</pre>}
            {item.image_png_base64 !== null && (
              <div class="clip-image">
                {item.preview_png_base64 ? (
                  <img src={pngUrl(item.preview_png_base64)} alt={item.name} />
                ) : (
                  <span class="muted clip-no-preview">{NO_PREVIEW}</span>
                )}
                {item.image_width !== null && (
                  <span class="muted">
                    {item.image_width} × {item.image_height}
                  </span>
                )}
              </div>
            )}
            {item.binary_size !== null && <div class="muted clip-size">{formatSize(item.binary_size)}</div>}
          </section>
        ))}
      </div>
      <div class="clip-pager">
        <button type="button" class="btn" id="clip-prev" disabled={page <= 1} onClick={() => setPage(page - 1)}>
          上一页
        </button>
        <span class="muted" id="clip-page-no">
          {page} / {pages}
        </span>
        <button type="button" class="btn" id="clip-next" disabled={page >= pages} onClick={() => setPage(page + 1)}>
          下一页
        </button>
      </div>
    </div>
  );
}

export default ClipboardListPage;
