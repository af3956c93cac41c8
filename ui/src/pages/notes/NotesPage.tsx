// about:notes: the stored notes newest first, twenty a page, a search over title, address, tags,
// keywords and text, a new note, opening a note in the editor and deleting it after a question.
// Every notes://changed reloads the page shown.
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { SortableTable, type Column } from '../../components/SortableTable';
import { askConfirm } from '../../confirm';
import { failureText, useCommand } from '../../useCommand';
import { NOTES_CHANGED, NOTES_PAGE_TITLE, formatTime, notesApi, type NotePage, type NoteSummary } from './model';
import './notes.css';

export function NotesPage() {
  const [page, setPage] = useState(0);
  const [query, setQuery] = useState('');
  const [applied, setApplied] = useState('');
  const list = useCommand<NotePage>();
  const items: NoteSummary[] = list.value?.items ?? [];
  const hasMore = list.value?.hasMore ?? false;
  const error = list.error;
  const shown = useRef({ page, applied });
  shown.current = { page, applied };

  const reload = () => {
    const { page: p, applied: q } = shown.current;
    void list.run(() => notesApi.list(p, q.trim() ? q : null));
  };

  useEffect(reload, [page, applied]);
  useEffect(() => listen(NOTES_CHANGED, reload), []);

  const run = (work: Promise<unknown>) => work.then(reload, (e: unknown) => list.fail(failureText(e)));

  const columns: Column<NoteSummary>[] = [
    {
      key: 'title',
      title: '标题',
      render: (n) => (
        <button
          type="button"
          class="note-open"
          data-note-id={String(n.id)}
          title={n.url}
          onClick={() => void run(notesApi.open({ op: 'edit', id: n.id }))}
        >
          {n.title || n.url || '（无标题）'}
        </button>
      ),
    },
    { key: 'url', title: '网址', render: (n) => <span class="note-url">{n.url}</span> },
    { key: 'tags', title: '标签', render: (n) => n.tags },
    { key: 'updated', title: '更新时间', render: (n) => formatTime(n.updatedAt) },
    {
      key: 'actions',
      title: '',
      render: (n) => (
        <button
          type="button"
          class="btn btn-danger note-delete"
          onClick={async () => {
            const message = `删除笔记「${n.title || n.url || n.id}」？`;
            if (await askConfirm({ title: '删除笔记', message, action: '删除' })) void run(notesApi.remove(n.id));
          }}
        >
          删除
        </button>
      ),
    },
  ];

  return (
    <div class="notes-page settings-main">
      <ControlBar
        title={NOTES_PAGE_TITLE}
        kind="page"
        end={
          <button
            type="button"
            id="note-new"
            class="btn btn-primary"
            onClick={() => void run(notesApi.open({ op: 'new' }))}
          >
            新建笔记
          </button>
        }
      >
        <form
          class="notes-search"
          onSubmit={(e) => {
            e.preventDefault();
            setPage(0);
            setApplied(query);
          }}
        >
          <input
            id="notes-search"
            type="search"
            placeholder="搜索标题、网址、标签、关键词或内容"
            value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="btn">
            搜索
          </button>
        </form>
      </ControlBar>
      {error && <div class="error-text">{error}</div>}
      <SortableTable
        id="notes-table"
        columns={columns}
        rows={items}
        rowKey={(n) => String(n.id)}
        empty={<span class="muted">{applied.trim() ? '没有符合条件的笔记' : '还没有笔记'}</span>}
      />
      <div class="notes-pager">
        <button type="button" class="btn" id="notes-prev" disabled={page === 0} onClick={() => setPage(page - 1)}>
          上一页
        </button>
        <span class="muted" id="notes-page-no">
          第 {page + 1} 页
        </span>
        <button type="button" class="btn" id="notes-next" disabled={!hasMore} onClick={() => setPage(page + 1)}>
          下一页
        </button>
      </div>
    </div>
  );
}

export default NotesPage;
