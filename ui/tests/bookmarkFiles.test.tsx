import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { BookmarksPage, type Bookmark } from '../src/pages/bookmarks';
import { clampInput, LinkCheckPanel, type LinkCheckFault } from '../src/pages/bookmarks/LinkCheckPanel';
import { mockBridge, type Handler } from './mockBridge';

function bm(id: number, over: Partial<Bookmark> = {}): Bookmark {
  return {
    id,
    guid: `g${id}`,
    parent_id: 0,
    title: `B${id}`,
    url: `https://site.test/${id}`,
    tags: [],
    note: '',
    keyword: null,
    icon_id: null,
    icon_uri: null,
    order_pos: id * 1000,
    created_at: 0,
    updated_at: 0,
    ...over,
  };
}

function fault(id: number, over: Partial<LinkCheckFault> = {}): LinkCheckFault {
  return { bm: bm(id), kind: 'HTTP 404', detail: 'Not Found', status: 404, ...over };
}

const DEFAULTS = {
  scopeParent: null,
  checkHttp: true,
  checkFile: true,
  checkAbout: true,
  checkLocalhost: false,
  concurrency: 4,
  timeoutSecs: 10,
};

const faultIds = () =>
  Array.from(document.querySelectorAll<HTMLElement>('#linkcheck-faults [data-bookmark-id]')).map((r) =>
    Number(r.dataset.bookmarkId),
  );

describe('bookmark import and export buttons', () => {
  function page(over: Record<string, Handler>) {
    let tree: Bookmark[] = [];
    const bridge = mockBridge('win-1', {
      bookmark_list: () => tree,
      ...over,
      bookmark_import: (a) => {
        const reply = over.bookmark_import ? over.bookmark_import(a) : 2;
        tree = [bm(1), bm(2)];
        return reply;
      },
    });
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    return bridge;
  }

  it('imports the chosen file, shows the count and reloads the view without an event', async () => {
    const bridge = page({ 'plugin:dialog|open': () => ['/home/u/b.html'] });
    await waitFor(() => expect(bridge.argsOf('bookmark_list').length).toBeGreaterThan(0));
    fireEvent.click(screen.getByText('导入书签'));
    await screen.findByText('已导入 2 个书签');
    expect(bridge.argsOf('plugin:dialog|open')[0]).toEqual({
      options: {
        title: '导入书签',
        filters: [
          { name: 'HTML', extensions: ['html', 'htm'] },
          { name: 'JSON', extensions: ['json'] },
        ],
      },
    });
    expect(bridge.argsOf('bookmark_import')).toEqual([{ path: '/home/u/b.html' }]);
    await waitFor(() => expect(document.querySelectorAll('#bookmark-rows [data-bookmark-id]')).toHaveLength(2));
  });

  it.each([
    ['导出HTML', 'bookmark_export', { title: '导出HTML书签', defaultPath: '书签.html', filters: [{ name: 'HTML', extensions: ['html'] }] }],
    ['导出JSON', 'bookmark_export_json', { title: '导出JSON书签', defaultPath: '书签.json', filters: [{ name: 'JSON', extensions: ['json'] }] }],
  ])('%s proposes its file name and writes through %s', async (button, command, options) => {
    const bridge = page({ 'plugin:dialog|save': () => '/tmp/out', [command]: () => null });
    fireEvent.click(screen.getByText(button));
    await screen.findByText('已导出到 /tmp/out');
    expect(bridge.argsOf('plugin:dialog|save')).toEqual([{ options }]);
    expect(bridge.argsOf(command)).toEqual([{ path: '/tmp/out' }]);
  });

  it('shows a failure as text and does nothing after a cancel', async () => {
    const bridge = page({
      'plugin:dialog|save': () => '/nowhere/b.html',
      'plugin:dialog|open': () => null,
      bookmark_export: () => {
        throw 'No such file or directory (os error 2)';
      },
    });
    fireEvent.click(screen.getByText('导出HTML'));
    await screen.findByText('No such file or directory (os error 2)');
    fireEvent.click(screen.getByText('导入书签'));
    await waitFor(() => expect(bridge.argsOf('plugin:dialog|open')).toHaveLength(1));
    expect(bridge.argsOf('bookmark_import')).toEqual([]);
  });
});

describe('link-check panel', () => {
  function panel(over: Record<string, Handler> = {}, scopeParent: number | null = null) {
    const bridge = mockBridge('win-1', {
      bookmark_link_check_cache_load: () => ({ total: 0, done: 0, hits: [] }),
      bookmark_link_check_start: () => null,
      bookmark_link_check_cancel: () => null,
      ...over,
    });
    const view = render(<LinkCheckPanel winId="win-1" scopeParent={scopeParent} />);
    return { bridge, view };
  }

  it('loads the cache with the default options and shows it only when something was checked', async () => {
    const { bridge } = panel({}, 7);
    await waitFor(() => expect(bridge.argsOf('bookmark_link_check_cache_load')).toHaveLength(1));
    expect(bridge.argsOf('bookmark_link_check_cache_load')[0]).toEqual({ options: { ...DEFAULTS, scopeParent: 7 } });
    expect(document.querySelector('#linkcheck-progress')).toBeNull();

    panel({ bookmark_link_check_cache_load: () => ({ total: 5, done: 3, hits: [fault(4)] }) });
    await waitFor(() => expect(screen.getByText('3 / 5')).toBeTruthy());
    expect(faultIds()).toEqual([4]);
  });

  it('follows a run through its progress and summary', async () => {
    const { bridge } = panel();
    fireEvent.click(screen.getByText('开始检查'));
    await waitFor(() => expect(bridge.argsOf('bookmark_link_check_start')).toEqual([{ winId: 'win-1', options: DEFAULTS }]));
    act(() => bridge.emit('linkcheck://progress', { done: 1, hits: [fault(4, { bm: bm(4, { title: '<b>x</b>' }) })], total: 3 }));
    act(() => bridge.emit('linkcheck://progress', { done: 2, hits: [fault(5, { kind: '超时', detail: '请求超时', status: null })], total: 3 }));
    expect(screen.getByText('2 / 3')).toBeTruthy();
    expect(faultIds()).toEqual([4, 5]);
    // Titles are text, never markup.
    expect(screen.getByText('<b>x</b>')).toBeTruthy();
    expect(document.querySelectorAll('#linkcheck-faults .linkcheck-status')).toHaveLength(1);
    expect((screen.getByText('开始检查') as HTMLButtonElement).disabled).toBe(true);
    act(() => bridge.emit('linkcheck://done', { abnormal: 2, cancelled: false, done: 3, total: 3 }));
    expect(screen.getByText(/检查完成：共 3 个链接，已检查 3 个，异常 2 个/)).toBeTruthy();
    expect((screen.getByText('开始检查') as HTMLButtonElement).disabled).toBe(false);
  });

  it('cancels on the button and when the panel goes away during a run, not after it', async () => {
    const { bridge, view } = panel();
    fireEvent.click(screen.getByText('开始检查'));
    await waitFor(() => expect(bridge.argsOf('bookmark_link_check_start')).toHaveLength(1));
    fireEvent.click(screen.getByText('取消'));
    await waitFor(() => expect(bridge.argsOf('bookmark_link_check_cancel')).toHaveLength(1));
    view.unmount();
    expect(bridge.argsOf('bookmark_link_check_cancel')).toHaveLength(2);

    const second = panel();
    fireEvent.click(screen.getByText('开始检查'));
    await waitFor(() => expect(second.bridge.argsOf('bookmark_link_check_start')).toHaveLength(1));
    act(() => second.bridge.emit('linkcheck://done', { abnormal: 0, cancelled: true, done: 0, total: 4 }));
    expect(screen.getByText(/已取消/)).toBeTruthy();
    second.view.unmount();
    expect(second.bridge.argsOf('bookmark_link_check_cancel')).toHaveLength(0);
  });

  it('sends the options as typed, held to their ranges', async () => {
    const { bridge } = panel();
    fireEvent.click(screen.getByLabelText('包括本机地址'));
    fireEvent.change(document.querySelector('#linkcheck-concurrency')!, { target: { value: '40' } });
    fireEvent.change(document.querySelector('#linkcheck-timeout')!, { target: { value: '1' } });
    fireEvent.click(screen.getByText('开始检查'));
    await waitFor(() => expect(bridge.argsOf('bookmark_link_check_start')).toHaveLength(1));
    expect(bridge.argsOf('bookmark_link_check_start')[0].options).toEqual({
      ...DEFAULTS,
      checkLocalhost: true,
      concurrency: 16,
      timeoutSecs: 3,
    });
    expect([clampInput('', 1, 16, 4), clampInput('abc', 1, 16, 4), clampInput('0', 1, 16, 4), clampInput('7.4', 1, 16, 4)]).toEqual([
      4, 4, 1, 7,
    ]);
  });

  it('shows a refused start, clears the cache with its count and deletes chosen faults', async () => {
    const { bridge } = panel({
      bookmark_link_check_cache_load: () => ({ total: 3, done: 3, hits: [fault(4), fault(5), fault(6)] }),
      bookmark_link_check_cache_clear: () => 12,
      bookmark_delete_many: (a) =>
        (a.ids as number[]).map((id) => ({
          id,
          title: `B${id}`,
          url: '',
          created_at: 0,
          chain: [],
          ok: id !== 6,
          error: id === 6 ? '书签不存在' : null,
        })),
    });
    await waitFor(() => expect(faultIds()).toEqual([4, 5, 6]));
    const boxes = document.querySelectorAll<HTMLInputElement>('#linkcheck-faults .bookmark-check');
    fireEvent.click(boxes[0]);
    fireEvent.click(boxes[2]);
    fireEvent.click(screen.getByText('删除所选'));
    await waitFor(() => expect(faultIds()).toEqual([5, 6]));
    expect(bridge.argsOf('bookmark_delete_many')).toEqual([{ ids: [4, 6] }]);
    expect(screen.getByText('已删除')).toBeTruthy();
    expect(screen.getByText('书签不存在')).toBeTruthy();

    fireEvent.click(screen.getByText('清除缓存'));
    await screen.findByText('已清除 12 条缓存');
    expect(faultIds()).toEqual([]);

    bridge.handlers.bookmark_link_check_start = () => {
      throw '链接检查已在进行中';
    };
    fireEvent.click(screen.getByText('开始检查'));
    await screen.findByText('链接检查已在进行中');
    expect((screen.getByText('开始检查') as HTMLButtonElement).disabled).toBe(false);
  });
});
