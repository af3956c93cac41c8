import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import type { ComponentChild } from 'preact';
import { describe, expect, it } from 'vitest';
import { askConfirm } from '../src/confirm';
import { ClipboardListPage } from '../src/pages/clipboard/ClipboardListPage';
import { ClipboardPage } from '../src/pages/clipboard/ClipboardPage';
import { HistoryPage } from '../src/pages/history';
import { NotesPage } from '../src/pages/notes/NotesPage';
import { PasswordsPage } from '../src/pages/passwords/PasswordsPage';
import { NoteEditorView } from '../src/views/note/NoteEditorView';
import { deferred, mockBridge, type Handler, type MockBridge } from './mockBridge';

const ASK = 'plugin:dialog|message';

// Lets every settled promise and queued task run: what a page does after an answer has happened.
const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

describe('askConfirm', () => {
  it('asks with the program own buttons and answers only a true reply as yes', async () => {
    const replies: unknown[] = [true, false, null, 'true'];
    const bridge = mockBridge('win-1', { [ASK]: () => replies.shift() });
    const answers = [];
    for (let i = 0; i < 4; i += 1) answers.push(await askConfirm({ title: 'T', message: 'M?', action: '删除' }));
    expect(answers).toEqual([true, false, false, false]);
    expect(bridge.argsOf(ASK)[0]).toEqual({
      title: 'T',
      message: 'M?',
      kind: 'warning',
      buttons: 'OkCancel',
      okLabel: '删除',
      cancelLabel: '取消',
    });
  });

  it('a question that could not be asked answers no', async () => {
    mockBridge('win-1', {
      [ASK]: () => {
        throw 'refused';
      },
    });
    expect(await askConfirm({ message: 'M?', action: '删除' })).toBe(false);
  });

  it('window.confirm refuses to answer at once', () => {
    expect(() => window.confirm('x')).toThrow();
  });
});

const note = (id: number, title: string) => ({ id, title, url: '', tags: '', keywords: '', updatedAt: 0 });
const clip = { id: 4, category: 'text', name: 'text/plain', text_content: 'kept', image_png_base64: null, image_width: null, image_height: null, binary_size: null, created_at: 1 };
const summary = { id: 'p1', origin: 'https://a.test', url: null, username: 'ann', title: null, note: null, otpauth: null, last_used_at: null, created_at: 1, updated_at: 1 };

interface Site {
  name: string;
  label: string;
  handlers: Record<string, Handler>;
  page: () => ComponentChild;
  /** Does what the user does to be asked; runs once per question. */
  ask: (bridge: MockBridge) => Promise<void>;
  question: { title: string; message: string; okLabel: string };
  /** The call that loses the data. */
  action: string;
}

const click = async (find: () => Element | null | undefined) => {
  await waitFor(() => expect(find()).toBeTruthy());
  fireEvent.click(find()!);
};

const SITES: Site[] = [
  {
    name: 'about:notes delete',
    label: 'win-1',
    handlers: { note_list: () => ({ items: [note(7, '旅行')], hasMore: false }), note_delete: () => null },
    page: () => <NotesPage />,
    ask: () => click(() => document.querySelector('.note-delete')),
    question: { title: '删除笔记', message: '删除笔记「旅行」？', okLabel: '删除' },
    action: 'note_delete',
  },
  {
    name: 'the clipboard list delete',
    label: 'win-1',
    handlers: { clip_item_list: () => ({ items: [clip], total: 1, page: 1, page_size: 20 }), clip_item_delete: () => null },
    page: () => <ClipboardListPage />,
    ask: () => click(() => document.querySelector('.clip-delete')),
    question: { title: '删除剪贴板数据', message: '删除这条剪贴板数据（text/plain）？', okLabel: '删除' },
    action: 'clip_item_delete',
  },
  {
    name: '清空剪切板',
    label: 'win-1',
    handlers: { clipboard_read: () => ({ formats: [] }), clipboard_clear: () => null },
    page: () => <ClipboardPage />,
    ask: () => click(() => document.getElementById('clipboard-clear')),
    question: { title: '清空剪切板', message: '清空系统剪切板中的全部内容？', okLabel: '清空' },
    action: 'clipboard_clear',
  },
  {
    name: 'about:passwords delete',
    label: 'win-1',
    handlers: {
      vault_status: () => 'unlocked',
      password_list: () => [summary],
      password_list_never: () => [],
      password_wizard_pending: () => null,
      password_delete: () => null,
    },
    page: () => <PasswordsPage />,
    ask: async () => {
      if (!document.getElementById('password-delete'))
        await click(() => document.querySelector('[data-row="p1"] input[type="checkbox"]'));
      await click(() => document.getElementById('password-delete'));
    },
    question: { title: '删除密码', message: '删除 https://a.test 的密码（ann）？', okLabel: '删除' },
    action: 'password_delete',
  },
  {
    name: 'about:history 删除全部匹配项',
    label: 'win-1',
    handlers: {
      history_query: () => ({ total: 20, items: [{ id: 1, url: 'https://h.test/', title: 'H', kind: 'user', created_at: 1 }] }),
      history_delete_query: () => 20,
    },
    page: () => <HistoryPage />,
    ask: async () => {
      await screen.findByText('共 20 条');
      fireEvent.click(screen.getByText('删除全部匹配项'));
    },
    question: { title: '删除历史记录', message: '将删除符合当前条件的 20 条记录，确定吗？', okLabel: '删除' },
    action: 'history_delete_query',
  },
  {
    name: 'the note editor attachment delete',
    label: 'app-note',
    handlers: {
      note_take_payload: () => ({ op: 'edit', id: 3 }),
      note_load: () => ({ id: 3, url: '', title: 'N', note: 'x', keywords: '', tags: '', meta: '', createdAt: 0, updatedAt: 0 }),
      note_asset_list: () => [{ id: 11, name: 'a.txt', mime: 'text/plain', size: 3 }],
      note_asset_delete: () => null,
    },
    page: () => <NoteEditorView />,
    ask: () => click(() => document.querySelector('[data-asset-id="11"] button')),
    question: { title: '删除附件', message: '删除附件「a.txt」？', okLabel: '删除' },
    action: 'note_asset_delete',
  },
  {
    name: 'the note editor opening another note over unsaved text',
    label: 'app-note',
    handlers: {
      note_take_payload: () => ({ op: 'new', url: 'https://n.test/', title: 'N', id: null }),
      note_asset_list: () => [],
    },
    page: () => <NoteEditorView />,
    ask: async (bridge) => {
      const text = () => document.getElementById('note-text') as HTMLTextAreaElement | null;
      await waitFor(() => expect((document.getElementById('note-url') as HTMLInputElement).value).not.toBe(''));
      fireEvent.input(text()!, { target: { value: 'draft' } });
      let taken = 0;
      bridge.handlers.note_take_payload = () => ({ op: 'new', url: `https://other${++taken}.test/`, title: 'O', id: null });
      bridge.emit('note://open', null);
    },
    question: { title: '放弃修改', message: '当前笔记有未保存的修改，放弃这些修改并打开新的笔记？', okLabel: '放弃' },
    // Opening the other note is what drops the draft.
    action: 'open:note-url',
  },
];

// What the answer decided: for the note editor's draft, whether the other note replaced it.
function acted(site: Site, bridge: MockBridge): boolean {
  if (site.action === 'open:note-url') {
    const url = (document.getElementById('note-url') as HTMLInputElement).value;
    return url.startsWith('https://other');
  }
  return bridge.argsOf(site.action).length > 0;
}

describe('every question that can lose data waits for its answer', () => {
  it.each(SITES.map((s) => [s.name, s] as const))('%s', async (_name, site) => {
    const answers: ReturnType<typeof deferred<boolean>>[] = [];
    const bridge = mockBridge(site.label, {
      ...site.handlers,
      [ASK]: () => {
        const d = deferred<boolean>();
        answers.push(d);
        return d.promise;
      },
    });
    render(site.page());

    await site.ask(bridge);
    await waitFor(() => expect(answers).toHaveLength(1));
    expect(bridge.argsOf(ASK)[0]).toMatchObject({ ...site.question, buttons: 'OkCancel', cancelLabel: '取消' });
    // The box is open: nothing is lost yet.
    await settle();
    expect(acted(site, bridge)).toBe(false);
    answers[0].resolve(false);
    await settle();
    expect(acted(site, bridge)).toBe(false);
    if (site.action === 'open:note-url') expect((document.getElementById('note-text') as HTMLTextAreaElement).value).toBe('draft');

    await site.ask(bridge);
    await waitFor(() => expect(answers).toHaveLength(2));
    answers[1].resolve(true);
    await waitFor(() => expect(acted(site, bridge)).toBe(true));
  });
});
