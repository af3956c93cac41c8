import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { STATUS_CLEAR_MS } from '../src/components/StatusLine';
import { ClipboardListPage } from '../src/pages/clipboard/ClipboardListPage';
import { ClipboardPage } from '../src/pages/clipboard/ClipboardPage';
import { pageAfterDelete, pageCount, saveRequest, type ClipFormat } from '../src/pages/clipboard/model';
import { Markdown, safeHref } from '../src/pages/notes/markdown';
import { assetRefs, insertOnOwnLines, newAssetKey } from '../src/pages/notes/model';
import { NoteEditorView } from '../src/views/note/NoteEditorView';
import { mockBridge } from './mockBridge';
import { useRealStyles } from './realStyles';

describe('note rules', () => {
  it('attachment keys never run into a longer key and references are found once each', () => {
    const taken = new Set<string>();
    for (let i = 0; i < 20; i += 1) {
      const key = newAssetKey(taken);
      expect(key).toMatch(/^[A-Za-z0-9]+$/);
      expect(taken.has(key)).toBe(false);
      taken.add(key);
    }
    expect(assetRefs('![a](asset:3) [b](asset:12) ![c](asset:3)')).toEqual([3, 12]);
  });

  it('puts attachment references on lines of their own', () => {
    const ref = '[b.txt](tmp:k)';
    const cases: [string, number, string, number][] = [
      ['', 0, ref, ref.length],
      ['![a.png](tmp:j)', 15, `![a.png](tmp:j)\n${ref}`, 16 + ref.length],
      ['ab', 1, `a\n${ref}\nb`, 2 + ref.length],
      ['a\n\nb', 2, `a\n${ref}\nb`, 2 + ref.length],
      ['text', 0, `${ref}\ntext`, ref.length],
    ];
    for (const [text, at, out, caret] of cases) expect(insertOnOwnLines(text, at, ref), text).toEqual({ text: out, caret });
  });

  it('the editor adds a second attachment below the first', async () => {
    mockBridge('app-note', {
      note_take_payload: () => ({ op: 'new', url: 'https://p.example/', title: 'P', id: null }),
      note_asset_list: () => [],
    });
    render(<NoteEditorView />);
    await waitFor(() => expect((document.getElementById('note-url') as HTMLInputElement).value).toBe('https://p.example/'));
    const text = document.getElementById('note-text') as HTMLTextAreaElement;
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    for (const file of [new File(['png'], 'pic.png', { type: 'image/png' }), new File(['t'], 'attach.txt', { type: 'text/plain' })]) {
      const lines = text.value.split('\n').length;
      Object.defineProperty(input, 'files', { configurable: true, value: [file] });
      fireEvent.change(input);
      await waitFor(() => expect(text.value.split('\n').length).toBeGreaterThan(lines - (text.value ? 0 : 1)));
      await new Promise((r) => requestAnimationFrame(r));
    }
    expect(text.value).toMatch(/^!\[pic\.png\]\(tmp:\w+\)\n\[attach\.txt\]\(tmp:\w+\)$/);
  });

  it('the preview builds elements, never markup, and opens only web and file links', () => {
    const { container } = render(
      <Markdown
        text={'# <i>t</i>\n<script>alert(1)</script> [ok](https://a.example/) [bad](javascript:alert(1)) ![p](asset:1) ![f](asset:2)'}
        lookup={(ref) =>
          ref === 'asset:1'
            ? { name: 'p.png', mime: 'image/png', size: 3, url: 'data:image/png;base64,YWJj' }
            : { name: 'f.zip', mime: 'application/zip', size: 4096 }
        }
      />,
    );
    expect(container.querySelector('h1')?.textContent).toBe('<i>t</i>');
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('i')).toBeNull();
    const links = Array.from(container.querySelectorAll('a')).map((a) => a.getAttribute('href'));
    expect(links).toEqual(['https://a.example/']);
    expect(container.querySelectorAll('img')).toHaveLength(1);
    expect(container.textContent).toContain('f.zip（4 KB）');
    expect(safeHref('file:///tmp/x')).toBe('file:///tmp/x');
    expect(safeHref('data:text/html,x')).toBeUndefined();
  });

  it('the preview keeps text, a picture and an attachment on lines of their own', () => {
    const { container } = render(
      <Markdown
        text={'before\n![p](asset:1)\n[f](asset:2)\nafter'}
        lookup={(ref) =>
          ref === 'asset:1'
            ? { name: 'p.png', mime: 'image/png', size: 3, url: 'data:image/png;base64,YWJj' }
            : { name: 'f.zip', mime: 'application/zip', size: 4096 }
        }
      />,
    );
    const p = container.querySelector('p') as HTMLElement;
    const parts = [...p.childNodes].map((n) => (n.nodeName === 'BR' ? '|' : n.nodeName === 'IMG' ? 'IMG' : n.textContent));
    expect(parts).toEqual(['before', '|', 'IMG', '|', '附件：f.zip（4 KB）', '|', 'after']);
  });

  it('the editor takes its request, saves with Ctrl+S and shows the stored text', async () => {
    const mock = mockBridge('app-note', {
      note_take_payload: () => ({ op: 'new', url: 'https://p.example/', title: 'P', id: null }),
      note_save: (a) => ({ id: 5, note: String((a.req as { note: string }).note).replace('tmp:', 'asset:') }),
      note_asset_list: () => [],
      note_asset_get: () => ({ name: 'x', mime: 'image/png', dataB64: 'YWJj' }),
    });
    render(<NoteEditorView />);
    await waitFor(() => expect((document.getElementById('note-url') as HTMLInputElement).value).toBe('https://p.example/'));
    const text = document.getElementById('note-text') as HTMLTextAreaElement;
    fireEvent.input(text, { target: { value: 'hello' } });
    expect(window.__KES_UNSAVED__?.()).toMatchObject({ id: null, note: 'hello', title: 'P' });
    fireEvent.keyDown(text, { key: 's', ctrlKey: true });
    await waitFor(() => expect(document.getElementById('note-saved')).not.toBeNull());
    expect(mock.argsOf('note_save')[0]?.req).toMatchObject({ id: null, note: 'hello', assets: [] });
    expect(window.__KES_UNSAVED__?.()).toBeNull();
  });
});

describe('clipboard pages', () => {
  const text: ClipFormat = { name: 'text/html', category: 'text', text: '<b>x</b>', image_png_base64: null, image_width: null, image_height: null, size: 0 };
  const bin: ClipFormat = { name: 'x', category: 'binary', text: null, image_png_base64: null, image_width: null, image_height: null, size: 9 };

  it('a block saves only the field of its own category', () => {
    expect(saveRequest(text)).toEqual({ category: 'text', name: 'text/html', textContent: '<b>x</b>', imagePngBase64: null, imageWidth: null, imageHeight: null, binarySize: null });
    expect(saveRequest(bin).binarySize).toBe(9);
    expect(saveRequest(bin).textContent).toBeNull();
  });

  it('pages count up from one and a lone item steps back a page', () => {
    const counts: [number, number][] = [[0, 1], [1, 1], [20, 1], [21, 2], [45, 3]];
    for (const [total, pages] of counts) expect(pageCount(total), String(total)).toBe(pages);
    expect(pageAfterDelete(3, 1)).toBe(2);
    expect(pageAfterDelete(1, 1)).toBe(1);
    expect(pageAfterDelete(3, 2)).toBe(3);
  });

  it('the clipboard page draws a copied HTML text as text', async () => {
    mockBridge('win-1', { clipboard_read: () => ({ formats: [text, bin] }) });
    const { container } = render(<ClipboardPage />);
    await waitFor(() => expect(container.querySelector('.clip-text')?.textContent).toBe('<b>x</b>'));
    expect(container.querySelector('.clip-text b')).toBeNull();
    expect(screen.getByText('9 B')).toBeTruthy();
  });

  it('shows format names as they are and a copy notice in a line that keeps its place', async () => {
    const dropStyles = useRealStyles('pages/clipboard/clipboard.css');
    try {
      mockBridge('win-1', { clipboard_read: () => ({ formats: [text, bin] }) });
      const page = render(<ClipboardPage />);
      await waitFor(() => expect(page.container.querySelector('.clip-name')?.textContent).toBe('text/html'));
      expect(getComputedStyle(page.container.querySelector('.clip-name')!).textTransform).toBe('none');
      page.unmount();

      const item = { id: 1, category: 'text', name: 'n', text_content: 't1', image_png_base64: null, image_width: null, image_height: null, binary_size: null, created_at: 1 };
      mockBridge('win-1', {
        clip_item_list: () => ({ items: [item], total: 1, page: 1, page_size: 20 }),
        clip_item_copy: () => null,
      });
      const { container } = render(<ClipboardListPage />);
      await waitFor(() => expect(screen.getByText('t1')).toBeTruthy());
      const list = container.querySelector('#clip-items')!;
      const before = [...list.parentElement!.children];
      const slot = container.querySelector('#clip-list-status')!;
      expect(getComputedStyle(slot).height).not.toBe('');
      vi.useFakeTimers({ shouldAdvanceTime: true });
      try {
        fireEvent.click(container.querySelector('.clip-copy')!);
        await waitFor(() => expect(slot.textContent).toBe('已复制到剪贴板'));
        // The notice took the kept line: the page holds the same elements in the same order.
        expect([...list.parentElement!.children]).toEqual(before);
        vi.advanceTimersByTime(STATUS_CLEAR_MS + 1);
        await waitFor(() => expect(slot.textContent).toBe(''));
      } finally {
        vi.useRealTimers();
      }
    } finally {
      dropStyles();
    }
  });

  it('deleting the only item of the last page shows the page before', async () => {
    const item = (id: number) => ({ id, category: 'text', name: 'n', text_content: `t${id}`, image_png_base64: null, image_width: null, image_height: null, binary_size: null, created_at: 1 });
    let total = 21;
    const mock = mockBridge('win-1', {
      clip_item_list: (a) =>
        a.page === 2 && total > 20
          ? { items: [item(21)], total, page: 2, page_size: 20 }
          : { items: a.page === 1 ? [item(1)] : [], total, page: a.page, page_size: 20 },
      clip_item_delete: () => {
        total -= 1;
        return null;
      },
      'plugin:dialog|message': () => true,
    });
    render(<ClipboardListPage />);
    await waitFor(() => expect(document.getElementById('clip-page-no')?.textContent).toBe('1 / 2'));
    fireEvent.click(document.getElementById('clip-next')!);
    await waitFor(() => expect(screen.getByText('t21')).toBeTruthy());
    fireEvent.click(document.querySelector('.clip-delete')!);
    await waitFor(() => expect(mock.argsOf('clip_item_list').at(-1)).toEqual({ page: 1 }));
  });
});
