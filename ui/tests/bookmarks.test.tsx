import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import {
  BookmarkEditView,
  BookmarksPage,
  BookmarksPanel,
  BookmarkStarView,
  chainText,
  iconSource,
  isScriptUrl,
  movePosition,
  parseTags,
  type Bookmark,
} from '../src/pages/bookmarks';
import { OVERSCAN_ROWS } from '../src/components/VirtualRows';
import { StarButton } from '../src/pages/bookmarks/StarButton';
import { fakeTab } from './fakeTabs';
import { deferred, mockBridge, type Handler } from './mockBridge';

function bm(over: Partial<Bookmark> & { id: number }): Bookmark {
  return {
    guid: `g${over.id}`,
    parent_id: 0,
    title: `B${over.id}`,
    url: `https://site.test/${over.id}`,
    tags: [],
    note: '',
    keyword: null,
    icon_id: null,
    icon_uri: null,
    order_pos: over.id * 1000,
    created_at: 0,
    updated_at: 0,
    ...over,
  };
}

/** A bridge over a fixed tree: bookmark_list answers the children of a parent. */
function treeBridge(nodes: Bookmark[], over: Record<string, Handler> = {}) {
  return mockBridge('win-1', {
    bookmark_list: (a) => nodes.filter((n) => n.parent_id === a.parentId),
    bookmark_move: () => null,
    create_tab: () => ({}),
    open_dialog: () => null,
    ...over,
  });
}

/** bookmark_search over `count` hits numbered from 1, answering the asked slice. */
function pagedHits(count: number): Handler {
  const all = Array.from({ length: count }, (_, i) => ({ bm: bm({ id: i + 1 }), chain: [] }));
  return (a) => {
    const offset = Number(a.offset ?? 0);
    return a.limit === undefined ? all.slice(offset) : all.slice(offset, offset + Number(a.limit));
  };
}

/**
 * Replaces IntersectionObserver with one whose `show()` reports every observed element as in
 * view, the way the engine does when a list's end scrolls into sight.
 */
function watchIntersections() {
  const real = globalThis.IntersectionObserver;
  const live = new Set<{ callback: IntersectionObserverCallback; targets: Element[] }>();
  class Fake {
    private entry: { callback: IntersectionObserverCallback; targets: Element[] };
    constructor(callback: IntersectionObserverCallback) {
      this.entry = { callback, targets: [] };
      live.add(this.entry);
    }
    observe(target: Element) {
      this.entry.targets.push(target);
    }
    unobserve() {}
    disconnect() {
      live.delete(this.entry);
    }
    takeRecords() {
      return [];
    }
  }
  globalThis.IntersectionObserver = Fake as unknown as typeof IntersectionObserver;
  return {
    /** How many observers are watching a row on the page. */
    watching: () => [...live].filter((e) => e.targets.some((t) => t.isConnected)).length,
    show() {
      for (const e of [...live]) {
        const entries = e.targets.map((target) => ({ target, isIntersecting: true }));
        e.callback(entries as unknown as IntersectionObserverEntry[], e as unknown as IntersectionObserver);
      }
    },
    restore() {
      globalThis.IntersectionObserver = real;
    },
  };
}

/** Scrolls the box of the manager's rows to `px` from the top, as the engine reports a scroll. */
function scrollRows(px: number) {
  const box = document.getElementById('bookmark-rows')!.parentElement!;
  Object.defineProperty(box, 'scrollTop', { configurable: true, value: px });
  fireEvent.scroll(box);
}

/** How many rows the manager's list holds, drawn or not. */
const listed = () => Number(document.getElementById('bookmark-rows')?.dataset.count ?? -1);

const rowIds = () =>
  Array.from(document.querySelectorAll<HTMLElement>('#bookmark-rows [data-bookmark-id]')).map((r) =>
    Number(r.dataset.bookmarkId),
  );

describe('bookmark rules', () => {
  it.each([
    ['javascript:alert(1)', true],
    ['JavaScript:alert(1)', true],
    ['  \u0001javascript:void(0)', true],
    ['java\tscript:alert(1)', true],
    ['jav\nascript:x', true],
    ['https://javascript.test/', false],
    ['about:blank', false],
    ['', false],
  ])('%j is a script address: %s', (url, expected) => {
    expect(isScriptUrl(url)).toBe(expected);
  });

  it.each([
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['DATA:IMAGE/x-icon;base64,AA', 'DATA:IMAGE/x-icon;base64,AA'],
    ['https://site.test/favicon.ico', null],
    ['data:text/html;base64,PGI+', null],
    [null, null],
  ])('icon %j shows %j', (uri, expected) => {
    expect(iconSource({ icon_uri: uri })).toBe(expected);
  });

  it('a chain reads as its folders, the top level as 书签栏', () => {
    expect(chainText([])).toBe('书签栏');
    expect(chainText(['A', 'B'])).toBe('A › B');
  });

  it.each([
    // Dropped before index i of the shown siblings [1, 2, 3].
    [1, 0, 0],
    [1, 2, 1],
    [1, 3, 2],
    [3, 0, 0],
    [3, 1, 1],
    [2, 2, 1],
    // A node from another folder counts every shown sibling.
    [9, 2, 2],
    [9, 3, 3],
  ])('node %i dropped before %i goes to position %i', (moved, index, expected) => {
    expect(movePosition([{ id: 1 }, { id: 2 }, { id: 3 }], moved, index)).toBe(expected);
  });

  it('tags split at either comma and drop blanks', () => {
    expect(parseTags(' a, b，,c ,')).toEqual(['a', 'b', 'c']);
  });
});

describe('bookmark manager', () => {
  it('shows titles and addresses as text, never as markup', async () => {
    treeBridge([bm({ id: 1, title: '<b id="injected">x</b>', url: 'https://a.test/<i>' })]);
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    await waitFor(() => expect(rowIds()).toEqual([1]));
    expect(document.getElementById('injected')).toBeNull();
    expect(screen.getByText('<b id="injected">x</b>')).toBeTruthy();
    expect(screen.getByText('https://a.test/<i>')).toBeTruthy();
  });

  it('opens a bookmark in a new tab of its window but never a script address', async () => {
    const bridge = treeBridge([
      bm({ id: 1, title: 'good', url: 'https://good.test/' }),
      bm({ id: 2, title: 'evil', url: ' JAVASCRIPT:alert(1)' }),
    ]);
    render(<BookmarksPage url="about:bookmarks" winId="win-7" />);
    await waitFor(() => expect(rowIds()).toEqual([1, 2]));
    fireEvent.click(screen.getByText('good'));
    fireEvent.click(screen.getByText('evil'));
    await waitFor(() => expect(bridge.argsOf('create_tab')).toHaveLength(1));
    expect(bridge.argsOf('create_tab')[0]).toEqual({ winId: 'win-7', url: 'https://good.test/', active: true });
    expect(screen.getByText('evil').tagName).toBe('SPAN');
  });

  it('a drop sends the position counted without the dragged node', async () => {
    const bridge = treeBridge([bm({ id: 1 }), bm({ id: 2 }), bm({ id: 3 })]);
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    await waitFor(() => expect(rowIds()).toEqual([1, 2, 3]));
    const row = (id: number) => document.querySelector(`#bookmark-rows [data-bookmark-id="${id}"]`)!;
    fireEvent.dragStart(row(1));
    fireEvent.drop(row(3));
    await waitFor(() => expect(bridge.argsOf('bookmark_move')).toEqual([{ id: 1, parentId: 0, position: 1 }]));
    fireEvent.dragStart(row(3));
    fireEvent.drop(document.querySelector('.bookmark-drop-end')!);
    await waitFor(() => expect(bridge.argsOf('bookmark_move')).toHaveLength(2));
    expect(bridge.argsOf('bookmark_move')[1]).toEqual({ id: 3, parentId: 0, position: 2 });
  });

  it('search hits name their folder chain', async () => {
    treeBridge([], {
      bookmark_search: () => [
        { bm: bm({ id: 5, title: 'top' }), chain: [] },
        { bm: bm({ id: 6, title: 'deep', parent_id: 9 }), chain: ['Work', 'Docs'] },
      ],
    });
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    fireEvent.input(document.getElementById('bookmark-search')!, { target: { value: 'x' } });
    await waitFor(() => expect(rowIds()).toEqual([5, 6]));
    const chains = Array.from(document.querySelectorAll('.bookmark-chain')).map((c) => c.textContent);
    expect(chains).toEqual(['书签栏', 'Work › Docs']);
  });

  it('a search waits for a pause in typing, and a keyword matching everything reads a page of hits and draws the rows in view', async () => {
    const bridge = treeBridge([], { bookmark_search: pagedHits(450) });
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    const box = document.getElementById('bookmark-search')!;
    for (const value of ['P', 'Pa', 'Pag', 'Page']) fireEvent.input(box, { target: { value } });
    await waitFor(() => expect(listed()).toBe(200));
    expect(bridge.argsOf('bookmark_search')).toEqual([{ keyword: 'Page', offset: 0, limit: 200 }]);
    // The page has no layout here: the list takes a view of 800 pixels, 29 rows (the last cut),
    // one more for a row cut at the top and a few below.
    expect(rowIds()).toEqual(Array.from({ length: 30 + OVERSCAN_ROWS }, (_, i) => i + 1));
    expect(document.querySelector('.bookmark-more')).toBeTruthy();
  });

  it('the end of the hits coming into view reads the next page, and a short page ends the list', async () => {
    const seen = watchIntersections();
    try {
      const bridge = treeBridge([], { bookmark_search: pagedHits(450) });
      render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
      fireEvent.input(document.getElementById('bookmark-search')!, { target: { value: 'Page' } });
      await waitFor(() => expect(listed()).toBe(200));
      await waitFor(() => expect(seen.watching()).toBeGreaterThan(0));
      act(() => seen.show());
      await waitFor(() => expect(listed()).toBe(400));
      await waitFor(() => expect(seen.watching()).toBeGreaterThan(0));
      act(() => seen.show());
      await waitFor(() => expect(listed()).toBe(450));
      expect(document.querySelector('.bookmark-more')).toBeNull();
      // Scrolled to the end, the list draws the last hits.
      scrollRows(450 * 28);
      await waitFor(() => expect(rowIds().at(-1)).toBe(450));
      expect(bridge.argsOf('bookmark_search').map((a) => [a.offset, a.limit])).toEqual([
        [0, 200],
        [200, 200],
        [400, 200],
      ]);
      // A change reads the list again as far down as it was read, so the view stays where it is.
      act(() => bridge.emit('bookmarks://changed', null));
      await waitFor(() => expect(bridge.argsOf('bookmark_search')).toHaveLength(4));
      expect(bridge.argsOf('bookmark_search')[3]).toEqual({ keyword: 'Page', offset: 0, limit: 600 });
      await waitFor(() => expect(listed()).toBe(450));
    } finally {
      seen.restore();
    }
  });

  it('a newer keyword supersedes an older one: no late page of the old one reaches the list', async () => {
    const seen = watchIntersections();
    try {
      const late = deferred<unknown>();
      const bridge = treeBridge([], {
        bookmark_search: (a) => (a.keyword === 'old' ? pagedHits(450)(a) : late.promise),
      });
      render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
      const box = document.getElementById('bookmark-search')!;
      fireEvent.input(box, { target: { value: 'old' } });
      await waitFor(() => expect(listed()).toBe(200));
      await waitFor(() => expect(seen.watching()).toBeGreaterThan(0));
      // The old rows stay drawn while the new keyword waits for a pause in typing and while its
      // first page is out: their end coming into view asks for nothing.
      fireEvent.input(box, { target: { value: 'new' } });
      await act(async () => seen.show());
      expect(bridge.argsOf('bookmark_search')).toHaveLength(1);
      await waitFor(() => expect(bridge.argsOf('bookmark_search')).toHaveLength(2));
      expect(bridge.argsOf('bookmark_search')[1]).toEqual({ keyword: 'new', offset: 0, limit: 200 });
      await act(async () => seen.show());
      expect(bridge.argsOf('bookmark_search')).toHaveLength(2);
      late.resolve([{ bm: bm({ id: 9001, title: 'new' }), chain: [] }]);
      await waitFor(() => expect(document.querySelector('.bookmark-more')).toBeNull());
      expect(rowIds()).toEqual([9001]);
      expect(bridge.argsOf('bookmark_search')).toHaveLength(2);
    } finally {
      seen.restore();
    }
  });

  it('the duplicate scan uses the page defaults within the chosen folder', async () => {
    const bridge = treeBridge([bm({ id: 4, title: 'F', url: '' })], {
      bookmark_dup_scan: () => [{ key: 'https://dup.test', items: [{ bm: bm({ id: 7 }), chain: [] }] }],
    });
    render(<BookmarksPage url="about:bookmarks/4" winId="win-1" />);
    fireEvent.click(document.getElementById('bookmark-dup-scan')!);
    await waitFor(() => expect(document.querySelector('[data-key="https://dup.test"]')).toBeTruthy());
    expect(bridge.argsOf('bookmark_dup_scan')[0]).toEqual({
      options: {
        ignoreCase: true,
        ignoreTrailingSlash: true,
        ignoreFragment: false,
        ignoreTrackingParams: false,
        scopeParent: 4,
      },
    });
  });

  it('bulk delete reports each node, a missing one as 书签不存在', async () => {
    const bridge = treeBridge([bm({ id: 1 }), bm({ id: 2 })], {
      bookmark_delete_many: (a) =>
        (a.ids as number[]).map((id) => ({
          id,
          title: id === 1 ? 'B1' : '',
          url: '',
          created_at: 0,
          chain: [],
          ok: id === 1,
          error: id === 1 ? null : '书签不存在',
        })),
    });
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    await waitFor(() => expect(rowIds()).toEqual([1, 2]));
    for (const box of document.querySelectorAll<HTMLInputElement>('.bookmark-check')) fireEvent.click(box);
    fireEvent.click(document.getElementById('bookmark-delete-checked')!);
    await waitFor(() => expect(document.getElementById('bookmark-delete-results')).toBeTruthy());
    expect(bridge.argsOf('bookmark_delete_many')[0]).toEqual({ ids: [1, 2] });
    const outcomes = Array.from(document.querySelectorAll('.delete-outcome')).map((o) => o.textContent);
    expect(outcomes).toEqual(['已删除', '书签不存在']);
  });

  it('reloads on bookmarks://changed, all shown folders on null and only the named ones otherwise', async () => {
    const nodes = [bm({ id: 1 })];
    const bridge = treeBridge(nodes);
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    await waitFor(() => expect(rowIds()).toEqual([1]));
    const lists = () => bridge.argsOf('bookmark_list').length;
    const before = lists();
    act(() => bridge.emit('bookmarks://changed', { parents: [42] }));
    await act(async () => {});
    expect(lists()).toBe(before);
    nodes.push(bm({ id: 2 }));
    act(() => bridge.emit('bookmarks://changed', null));
    await waitFor(() => expect(rowIds()).toEqual([1, 2]));
    nodes.push(bm({ id: 3 }));
    act(() => bridge.emit('bookmarks://changed', { parents: [5, 0] }));
    await waitFor(() => expect(rowIds()).toEqual([1, 2, 3]));
  });

  it('rows drawn before redraw when their node, its check or its place changes', async () => {
    const nodes = [bm({ id: 1, title: 'One' }), bm({ id: 2, title: 'Two' })];
    const bridge = treeBridge(nodes);
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    await waitFor(() => expect(rowIds()).toEqual([1, 2]));
    const titles = () => Array.from(document.querySelectorAll('#bookmark-rows .bookmark-title')).map((t) => t.textContent);
    // An edit elsewhere: the store answers a new node for the same id.
    nodes[0] = bm({ id: 1, title: 'Renamed' });
    act(() => bridge.emit('bookmarks://changed', null));
    await waitFor(() => expect(titles()).toEqual(['Renamed', 'Two']));
    const boxes = () => Array.from(document.querySelectorAll<HTMLInputElement>('.bookmark-check'));
    fireEvent.click(boxes()[1]);
    await waitFor(() => expect(boxes().map((b) => b.checked)).toEqual([false, true]));
    expect((document.getElementById('bookmark-delete-checked') as HTMLButtonElement).disabled).toBe(false);
    // A row that moved answers a drop with its new place.
    nodes.reverse();
    act(() => bridge.emit('bookmarks://changed', null));
    await waitFor(() => expect(rowIds()).toEqual([2, 1]));
    const rows = document.querySelectorAll('#bookmark-rows .bookmark-row');
    fireEvent.dragStart(rows[1]);
    fireEvent.drop(rows[0]);
    await waitFor(() => expect(bridge.argsOf('bookmark_move')).toHaveLength(1));
    expect(bridge.argsOf('bookmark_move')[0]).toMatchObject({ id: 1, parentId: 0 });
  });

  it('new and edit go through open_dialog with the dialog payloads', async () => {
    const bridge = treeBridge([bm({ id: 3, title: 'T', tags: ['a'], keyword: 'k', note: 'n' })]);
    render(<BookmarksPage url="about:bookmarks" winId="win-1" />);
    await waitFor(() => expect(rowIds()).toEqual([3]));
    fireEvent.click(document.getElementById('bookmark-new-folder')!);
    fireEvent.click(document.querySelector('.bookmark-edit-button')!);
    await waitFor(() => expect(bridge.argsOf('open_dialog')).toHaveLength(2));
    expect(bridge.argsOf('open_dialog')).toEqual([
      { kind: 'bookmark_edit', payload: { mode: 'new', kind: 'folder', parentId: 0 } },
      {
        kind: 'bookmark_edit',
        payload: {
          mode: 'edit',
          kind: 'bookmark',
          id: 3,
          parentId: 0,
          title: 'T',
          url: 'https://site.test/3',
          tags: ['a'],
          keyword: 'k',
          note: 'n',
        },
      },
    ]);
  });
});

describe('bookmarks side panel', () => {
  it('lists the tree and opens bookmarks in its window', async () => {
    const bridge = treeBridge([bm({ id: 1, title: 'F', url: '' }), bm({ id: 2, title: 'inner', parent_id: 1 })]);
    render(<BookmarksPanel winId="win-3" focusSearch={false} close={() => {}} />);
    await waitFor(() => expect(screen.getByText('F')).toBeTruthy());
    fireEvent.click(screen.getByText('F'));
    await waitFor(() => expect(screen.getByText('inner')).toBeTruthy());
    fireEvent.click(screen.getByText('inner'));
    await waitFor(() => expect(bridge.argsOf('create_tab')[0]).toEqual({ winId: 'win-3', url: 'https://site.test/2', active: true }));
  });
});

function payloadBridge(command: string, payload: unknown, over: Record<string, Handler> = {}) {
  return mockBridge('dialog-1', {
    [command]: () => payload,
    bookmark_list: () => [],
    bookmark_create: (a) => bm({ id: 50, parent_id: a.parentId as number, title: a.title as string, url: a.url as string }),
    bookmark_update: (a) => bm({ id: a.id as number }),
    bookmark_move: () => null,
    bookmark_remember_folder: () => null,
    bookmark_delete: () => null,
    ...over,
  });
}

const input = (id: string, value: string) =>
  fireEvent.input(document.getElementById(id)!, { target: { value } });
const destroyed = (bridge: ReturnType<typeof mockBridge>) => bridge.argsOf('plugin:window|destroy').length > 0;
const bookmarkCalls = (bridge: ReturnType<typeof mockBridge>) =>
  bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('bookmark_') && c !== 'bookmark_list');

describe('bookmark edit dialog', () => {
  it.each([
    [{ mode: 'new', kind: 'folder', parentId: 0 }, '新建文件夹', '请填写标题'],
    [{ mode: 'new', kind: 'bookmark', parentId: 0 }, '新建书签', '请填写标题和网址'],
  ])('%j titled %s refuses an empty form with %s', async (payload, title, complaint) => {
    const bridge = payloadBridge('get_bookmark_edit_payload', payload);
    render(<BookmarkEditView />);
    await waitFor(() => expect(screen.getByText(title)).toBeTruthy());
    fireEvent.click(document.getElementById('bookmark-save')!);
    await waitFor(() => expect(document.getElementById('bookmark-error')?.textContent).toBe(complaint));
    expect(bookmarkCalls(bridge)).toEqual([]);
    expect(destroyed(bridge)).toBe(false);
  });

  it('a bookmark with a title but no address is refused', async () => {
    const bridge = payloadBridge('get_bookmark_edit_payload', { mode: 'new', kind: 'bookmark', parentId: 0 });
    render(<BookmarkEditView />);
    await waitFor(() => expect(document.getElementById('bookmark-title')).toBeTruthy());
    input('bookmark-title', 'Only a title');
    fireEvent.click(document.getElementById('bookmark-save')!);
    await waitFor(() => expect(document.getElementById('bookmark-error')?.textContent).toBe('请填写标题和网址'));
    expect(bookmarkCalls(bridge)).toEqual([]);
  });

  it('a null payload closes the window', async () => {
    const bridge = payloadBridge('get_bookmark_edit_payload', null);
    render(<BookmarkEditView />);
    await waitFor(() => expect(destroyed(bridge)).toBe(true));
  });

  it('a new bookmark with a note is created, then updated, and its folder remembered', async () => {
    const bridge = payloadBridge('get_bookmark_edit_payload', { mode: 'new', kind: 'bookmark', parentId: 7 });
    render(<BookmarkEditView />);
    await waitFor(() => expect(document.getElementById('bookmark-title')).toBeTruthy());
    input('bookmark-title', 'T');
    input('bookmark-url', 'https://n.test/');
    input('bookmark-tags', 'x, y');
    input('bookmark-note', 'remember');
    fireEvent.click(document.getElementById('bookmark-save')!);
    await waitFor(() => expect(destroyed(bridge)).toBe(true));
    expect(bookmarkCalls(bridge)).toEqual(['bookmark_create', 'bookmark_update', 'bookmark_remember_folder']);
    expect(bridge.argsOf('bookmark_create')[0]).toEqual({ parentId: 7, title: 'T', url: 'https://n.test/', tags: ['x', 'y'] });
    expect(bridge.argsOf('bookmark_update')[0]).toMatchObject({ id: 50, note: 'remember' });
    expect(bridge.argsOf('bookmark_remember_folder')[0]).toEqual({ folderId: 7 });
  });

  it('an edited bookmark moved to another folder goes to its end', async () => {
    const bridge = payloadBridge(
      'get_bookmark_edit_payload',
      { mode: 'edit', kind: 'bookmark', id: 3, parentId: 0, title: 'T', url: 'https://e.test/', tags: [], keyword: null, note: '' },
      {
        bookmark_list: (a) => (a.parentId === 0 ? [bm({ id: 8, title: 'Dest', url: '' })] : [bm({ id: 11, parent_id: 8 }), bm({ id: 12, parent_id: 8 })]),
      },
    );
    render(<BookmarkEditView />);
    await waitFor(() => expect(document.querySelector('#bookmark-folder option[value="8"]')).toBeTruthy());
    fireEvent.change(document.getElementById('bookmark-folder')!, { target: { value: '8' } });
    fireEvent.click(document.getElementById('bookmark-save')!);
    await waitFor(() => expect(destroyed(bridge)).toBe(true));
    expect(bridge.argsOf('bookmark_move')).toEqual([{ id: 3, parentId: 8, position: 2 }]);
    expect(bridge.argsOf('bookmark_remember_folder')).toEqual([{ folderId: 8 }]);
  });

  it('移除书签 asks before it deletes', async () => {
    const bridge = payloadBridge('get_bookmark_edit_payload', {
      mode: 'edit', kind: 'bookmark', id: 3, parentId: 0, title: 'T', url: 'https://e.test/', tags: [], keyword: null, note: '',
    });
    render(<BookmarkEditView />);
    await waitFor(() => expect(document.getElementById('bookmark-remove')).toBeTruthy());
    fireEvent.click(document.getElementById('bookmark-remove')!);
    expect(bridge.argsOf('bookmark_delete')).toEqual([]);
    fireEvent.click(document.getElementById('bookmark-remove-yes')!);
    await waitFor(() => expect(destroyed(bridge)).toBe(true));
    expect(bridge.argsOf('bookmark_delete')).toEqual([{ id: 3 }]);
  });
});

const starPayload = {
  mode: 'edit',
  kind: 'bookmark',
  source: 'star',
  id: 9,
  parentId: 0,
  title: 'Page',
  url: 'https://p.test/',
  tags: [],
  keyword: null,
  note: '',
};

describe('star popup', () => {
  it('losing the focus saves a change and closes', async () => {
    const bridge = payloadBridge('get_bookmark_star_payload', starPayload);
    render(<BookmarkStarView />);
    await waitFor(() => expect(document.getElementById('bookmark-title')).toBeTruthy());
    input('bookmark-title', 'Renamed');
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    await waitFor(() => expect(destroyed(bridge)).toBe(true));
    expect(bookmarkCalls(bridge)).toEqual(['bookmark_update', 'bookmark_remember_folder']);
    expect(bridge.argsOf('bookmark_update')[0]).toEqual({ id: 9, title: 'Renamed', url: 'https://p.test/', tags: [], note: '' });
  });

  it('closing with nothing changed calls nothing', async () => {
    const bridge = payloadBridge('get_bookmark_star_payload', starPayload);
    render(<BookmarkStarView />);
    await waitFor(() => expect(document.getElementById('bookmark-done')).toBeTruthy());
    fireEvent.click(document.getElementById('bookmark-done')!);
    await waitFor(() => expect(destroyed(bridge)).toBe(true));
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    expect(bookmarkCalls(bridge)).toEqual([]);
  });

  it('the title bar starts a window drag', async () => {
    const bridge = payloadBridge('get_bookmark_star_payload', starPayload);
    render(<BookmarkStarView />);
    await waitFor(() => expect(document.getElementById('bookmark-done')).toBeTruthy());
    fireEvent.mouseDown(document.querySelector('.bookmark-star-head')!, { button: 0 });
    await waitFor(() => expect(bridge.argsOf('plugin:window|start_dragging')).toEqual([{ label: 'dialog-1' }]));
  });
});

describe('star button', () => {
  it('is filled for a bookmarked address, follows changes and opens the popup of its window', async () => {
    let stored = false;
    const bridge = mockBridge('win-2', {
      bookmark_find_by_url: () => (stored ? bm({ id: 1 }) : null),
      bookmark_star_edit: () => null,
    });
    const ctx = { winId: 'win-2', activeTab: () => null };
    render(<StarButton ctx={ctx} tab={fakeTab('t1', 'https://s.test/')} />);
    const button = () => document.getElementById('bookmark-star-button')!;
    await waitFor(() => expect(bridge.argsOf('bookmark_find_by_url')).toEqual([{ url: 'https://s.test/' }]));
    expect(button().dataset.starred).toBe('false');
    stored = true;
    act(() => bridge.emit('bookmarks://changed', null));
    await waitFor(() => expect(button().dataset.starred).toBe('true'));
    fireEvent.click(button());
    await waitFor(() => expect(bridge.argsOf('bookmark_star_edit')).toEqual([{ winId: 'win-2' }]));
  });
});
