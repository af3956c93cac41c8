import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  HistoryClearView,
  HistoryPage,
  HistoryPanel,
  lastPage,
  rangeBounds,
  type HistoryEntry,
} from '../src/pages/history';
import { mockBridge } from './mockBridge';

afterEach(() => {
  vi.restoreAllMocks();
});

function entries(count: number, firstId = 1): HistoryEntry[] {
  return Array.from({ length: count }, (_, i) => ({
    id: firstId + i,
    url: `https://site.test/${firstId + i}`,
    title: `Page ${firstId + i}`,
    kind: 'user',
    created_at: 1_700_000_000 - i,
  }));
}

/** A history of `total()` rows answering history_query by limit and offset. */
function queryBridge(total: () => number, over: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return mockBridge('win-1', {
    history_query: (a) => {
      const limit = a.limit as number;
      const offset = a.offset as number;
      const n = Math.max(0, Math.min(limit, total() - offset));
      return { total: total(), items: entries(n, offset + 1) };
    },
    history_delete_many: (a) => (a.ids as number[]).length,
    history_delete_query: () => total(),
    create_tab: () => ({}),
    ...over,
  });
}

describe('page arithmetic', () => {
  it.each([
    [0, 50, 1],
    [1, 50, 1],
    [50, 50, 1],
    [51, 50, 2],
    [120, 20, 6],
  ])('%i rows at %i a page end on page %i', (total, size, last) => {
    expect(lastPage(total, size)).toBe(last);
  });

  it('a custom range runs from its start day to the start of the day after its end day', () => {
    const b = rangeBounds('custom', { start: '2024-03-01', end: '2024-03-02' });
    expect(b.from).toBe(new Date(2024, 2, 1).getTime() / 1000);
    expect(b.to).toBe(new Date(2024, 2, 3).getTime() / 1000);
    expect(rangeBounds('custom', { start: '', end: '' })).toEqual({});
    const now = new Date(2024, 5, 10, 15, 30);
    expect(rangeBounds('today', { start: '', end: '' }, now)).toEqual({
      from: new Date(2024, 5, 10).getTime() / 1000,
    });
    expect(rangeBounds('week', { start: '', end: '' }, now).from).toBe(now.getTime() / 1000 - 7 * 86400);
  });
});

describe('about:history', () => {
  it('pages through the query and asks again for the last page when past the end', async () => {
    let rows = 120;
    const bridge = queryBridge(() => rows);
    render(<HistoryPage />);
    await screen.findByText('第 1 / 3 页');
    expect(screen.getByText('共 120 条')).toBeTruthy();
    expect(bridge.argsOf('history_query')[0]).toEqual({ limit: 50, offset: 0 });

    fireEvent.click(screen.getByText('下一页'));
    fireEvent.click(await screen.findByText('下一页'));
    await screen.findByText('第 3 / 3 页');
    expect(document.querySelectorAll('#history-rows [data-history-id]').length).toBe(20);

    // Rows vanish elsewhere; the reload lands past the end and the page asks for the new last one.
    rows = 60;
    act(() => bridge.emit('tab://history-changed', null));
    await screen.findByText('第 2 / 2 页');
    const offsets = bridge.argsOf('history_query').map((a) => a.offset);
    expect(offsets.slice(-2)).toEqual([100, 50]);
    expect(document.querySelectorAll('#history-rows [data-history-id]').length).toBe(10);
  });

  it('reloads its current page on tab://history-changed', async () => {
    const bridge = queryBridge(() => 3);
    render(<HistoryPage />);
    await screen.findByText('共 3 条');
    const before = bridge.argsOf('history_query').length;
    act(() => bridge.emit('tab://history-changed', null));
    await waitFor(() => expect(bridge.argsOf('history_query').length).toBe(before + 1));
    expect(bridge.argsOf('history_query').at(-1)).toEqual({ limit: 50, offset: 0 });
  });

  it('sends the filter, deletes rows and renders outside text as text', async () => {
    const hostile: HistoryEntry = {
      id: 9,
      url: 'https://x.test/<img src=x onerror=alert(1)>',
      title: '<b>bold</b>',
      kind: 'user',
      created_at: 0,
    };
    const bridge = queryBridge(() => 1, {
      history_query: () => ({ total: 1, items: [hostile, { ...hostile, id: 10, title: '' }] }),
      'plugin:dialog|message': () => true,
    });
    render(<HistoryPage />);
    await screen.findByText('<b>bold</b>');
    expect(document.querySelector('#history-rows b')).toBeNull();
    expect(document.querySelector('#history-rows img')).toBeNull();
    // An empty title shows the URL in its place.
    expect(screen.getAllByText(hostile.url).length).toBe(3);

    fireEvent.input(screen.getByPlaceholderText('搜索网址或标题'), { target: { value: '50%' } });
    await waitFor(() => expect(bridge.argsOf('history_query').at(-1)).toEqual({ keyword: '50%', limit: 50, offset: 0 }));

    fireEvent.click(document.querySelector('[data-history-id="9"] .history-delete')!);
    await screen.findByText('已删除 1 条记录');
    expect(bridge.argsOf('history_delete_many').at(-1)).toEqual({ ids: [9] });
    fireEvent.click(screen.getByText('删除本页'));
    await screen.findByText('已删除 2 条记录');

    fireEvent.click(screen.getByText('删除全部匹配项'));
    await waitFor(() =>
      expect(bridge.argsOf('plugin:dialog|message').at(-1)?.message).toBe('将删除符合当前条件的 1 条记录，确定吗？'),
    );
    await waitFor(() => expect(bridge.argsOf('history_delete_query')).toEqual([{ keyword: '50%' }]));

    fireEvent.click(document.querySelector('[data-history-id="10"] .history-open')!);
    expect(bridge.argsOf('create_tab')).toEqual([{ winId: 'win-1', url: hostile.url, active: true }]);
  });

  it('says so when there is no history', async () => {
    queryBridge(() => 0);
    render(<HistoryPage />);
    await screen.findByText('没有历史记录');
    expect(screen.getByText('第 1 / 1 页')).toBeTruthy();
  });
});

describe('about:history/delete', () => {
  it.each([
    ['3600', { before: 1_700_000_000 - 3600 }],
    ['86400', { before: 1_700_000_000 - 86400 }],
    ['604800', { before: 1_700_000_000 - 604800 }],
    ['2592000', { before: 1_700_000_000 - 2592000 }],
    ['all', {}],
  ])('span %s clears with %o', async (span, args) => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    const bridge = mockBridge('win-1', { history_clear: () => 7 });
    render(<HistoryClearView />);
    fireEvent.click(document.querySelector(`input[name=history-clear-span][value="${span}"]`)!);
    fireEvent.click(screen.getByText('清除'));
    await screen.findByText('已清除 7 条记录');
    expect(bridge.argsOf('history_clear')).toEqual([args]);
  });
});

describe('history side panel', () => {
  it('lists the newest rows, switches to the search while there is text, and follows changes', async () => {
    const bridge = mockBridge('win-1', {
      history_list: () => entries(2),
      history_search: () => entries(1, 7),
      history_delete: () => null,
    });
    render(<HistoryPanel />);
    await waitFor(() => expect(document.querySelectorAll('#history-panel-rows [data-history-id]').length).toBe(2));
    expect(bridge.argsOf('history_list')).toEqual([{ limit: 100 }]);

    const box = screen.getByPlaceholderText('搜索历史');
    fireEvent.input(box, { target: { value: ' abc' } });
    await waitFor(() => expect(document.querySelector('#history-panel-rows [data-history-id="7"]')).not.toBeNull());
    expect(bridge.argsOf('history_search')).toEqual([{ keyword: ' abc', limit: 100 }]);

    act(() => bridge.emit('tab://history-changed', null));
    await waitFor(() => expect(bridge.argsOf('history_search').length).toBe(2));

    fireEvent.click(document.querySelector('[data-history-id="7"] .history-delete')!);
    expect(bridge.argsOf('history_delete')).toEqual([{ id: 7 }]);

    fireEvent.input(box, { target: { value: '' } });
    await waitFor(() => expect(bridge.argsOf('history_list').length).toBe(2));
    await waitFor(() => expect(document.querySelectorAll('#history-panel-rows [data-history-id]').length).toBe(2));
  });

  it('takes the focus when the side panel opens for a search', async () => {
    const bridge = mockBridge('win-1', { history_list: () => [] });
    render(<HistoryPanel />);
    const box = screen.getByPlaceholderText('搜索历史');
    act(() => bridge.emit('tab://sidebar-open', { pane: 'bookmarks', focusSearch: true }));
    expect(document.activeElement).not.toBe(box);
    act(() => bridge.emit('tab://sidebar-open', { panel: 'history', focusSearch: true }));
    expect(document.activeElement).toBe(box);
  });
});
