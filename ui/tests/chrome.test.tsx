import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fireEvent, render, waitFor } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { ChromeView } from '../src/chrome/ChromeView';
import { matchAction, type KeyPress } from '../src/chrome/keys';
import { createSerialRunner, layoutCalls, layoutInset, type Box } from '../src/chrome/layout';
import { isAllowedImageSrc, safeIconSrc, tabsReducer, windowTitle, type TabsState } from '../src/chrome/tabs';
import { resolveRoute } from '../src/router';
import { deferred, mockBridge, type MockBridge } from './mockBridge';
import { fakeTab, installFakeTabs, type FakeTab } from './fakeTabs';

const DEFAULT_SHORTCUTS: Record<string, string> = {
  add_bookmark: 'Ctrl+D',
  close_tab: 'Ctrl+W',
  close_win: 'Shift+Ctrl+W',
  find: 'Ctrl+F',
  focus_url: 'Ctrl+L',
  memo: 'Ctrl+Alt+M',
  new_tab: 'Ctrl+N',
  new_window: 'Shift+Ctrl+N',
  next_tab: 'Ctrl+Tab',
  prev_tab: 'Ctrl+Shift+Tab',
  reload: 'Ctrl+R',
  reload_hard: 'Ctrl+Shift+R',
  reopen_tab: 'Ctrl+Shift+T',
  settings: 'Ctrl+,',
  submit_url_com: 'Ctrl+Enter',
  view_source: 'Ctrl+U',
  zoom_in: 'Ctrl+=',
  zoom_out: 'Ctrl+-',
  zoom_reset: 'Ctrl+0',
};

function chrome(label: string, tabs: FakeTab[] = [], settings: Record<string, unknown> = {}, pending: unknown = null) {
  const mock = mockBridge(label, {
    get_settings: () => ({ ...settings }),
    get_shortcuts: () => ({ ...DEFAULT_SHORTCUTS }),
    set_content_rect: () => null,
    set_address_bar_rect: () => null,
    update_tab_geometry: () => null,
    open_notification_popup: () => null,
  });
  const model = installFakeTabs(mock, label, tabs);
  // Asked for as the page starts, so it is set before.
  mock.handlers.take_pending_win_url = () => pending;
  const view = render(<ChromeView route={resolveRoute(label)} />);
  return { mock, model, ...view };
}

const q = (c: Element, sel: string) => c.querySelector(sel) as HTMLElement;

describe('tab strip model', () => {
  const t = (id: string, url = 'https://a.test/') => fakeTab(id, url);
  const run = (start: TabsState, events: [string, unknown][]) =>
    events.reduce((s, [event, payload]) => tabsReducer(s, { type: 'event', event, payload }), start);
  const base: TabsState = { tabs: [t('tab-1'), t('tab-2')], activeId: 'tab-1', navLoops: [] };

  it.each<[string, TabsState, [string, unknown][], (s: TabsState) => void]>([
    [
      'active before created gives the same strip as created alone',
      base,
      [
        ['tab://active', { id: 'tab-3' }],
        ['tab://created', { tab: t('tab-3'), active: true }],
      ],
      (s) => {
        expect(s.tabs.map((x) => x.id)).toEqual(['tab-1', 'tab-2', 'tab-3']);
        expect(s.activeId).toBe('tab-3');
      },
    ],
    [
      'a created tab already listed is not added twice; inactive keeps the active id',
      base,
      [['tab://created', { tab: t('tab-2'), active: false }]],
      (s) => {
        expect(s.tabs.map((x) => x.id)).toEqual(['tab-1', 'tab-2']);
        expect(s.activeId).toBe('tab-1');
      },
    ],
    [
      'closing the active tab shows its right neighbour until the native choice arrives',
      { ...base, tabs: [t('tab-1'), t('tab-2'), t('tab-3')] },
      [['tab://closed', { id: 'tab-1' }]],
      (s) => {
        expect(s.tabs.map((x) => x.id)).toEqual(['tab-2', 'tab-3']);
        expect(s.activeId).toBe('tab-2');
      },
    ],
    [
      'unknown ids change nothing',
      base,
      [
        ['tab://title', { id: 'tab-9', title: 'x' }],
        ['tab://active', { id: 'tab-9' }],
        ['tab://closed', { id: 'tab-9' }],
        ['tab://loading', { id: 'tab-9', loading: true }],
      ],
      (s) => expect(s).toEqual(base),
    ],
    [
      'load-failed makes an error page; a later web address clears it',
      base,
      [
        ['tab://loading', { id: 'tab-1', loading: true }],
        [
          'tab://load-failed',
          { id: 'tab-1', url: 'http://x.test/', page_kind: 'error', load_error: { url: 'http://x.test/', reason: 'r', ctime: 5 } },
        ],
      ],
      (s) => {
        expect(s.tabs[0]).toMatchObject({ url: 'http://x.test/', page_kind: 'error', loading: false });
        expect(s.tabs[0].load_error?.reason).toBe('r');
        const after = run(s, [['tab://url', { id: 'tab-1', url: 'http://y.test/' }]]);
        expect(after.tabs[0].page_kind).toBeUndefined();
        expect(after.tabs[0].load_error).toBeUndefined();
      },
    ],
    [
      'url with an empty page kind is a web page; a page kind is kept',
      { ...base, tabs: [fakeTab('tab-1', ''), t('tab-2')] },
      [
        ['tab://url', { id: 'tab-1', url: 'a', page_kind: 'image' }],
        ['tab://url', { id: 'tab-2', url: 'https://b.test/', page_kind: '' }],
      ],
      (s) => {
        expect(s.tabs[0].page_kind).toBe('image');
        expect(s.tabs[1].page_kind).toBeUndefined();
      },
    ],
    [
      'state, favicon and nav-loop patch their fields',
      base,
      [
        ['tab://state', { id: 'tab-2', muted: true, pinned: true, zoom: 1.21 }],
        ['tab://favicon', { id: 'tab-2', favicon: 'https://a.test/i.png', favicon_data: null }],
        ['tab://nav-loop', { id: 'tab-2' }],
        ['tab://nav-loop', { id: 'tab-2' }],
      ],
      (s) => {
        expect(s.tabs[1]).toMatchObject({ muted: true, pinned: true, zoom: 1.21, favicon: 'https://a.test/i.png' });
        expect(s.navLoops).toEqual(['tab-2']);
      },
    ],
    [
      'malformed payloads are ignored',
      base,
      [
        ['tab://created', null],
        ['tab://created', { tab: { title: 'no id' } }],
        ['tab://title', 'tab-1'],
        ['tab://active', { id: 7 }],
      ],
      (s) => expect(s).toEqual(base),
    ],
  ])('%s', (_name, start, events, check) => check(run(start, events)));

  it('reorders the given ids first and the rest in their old order', () => {
    const s = tabsReducer(
      { ...base, tabs: [t('a'), t('b'), t('c'), t('d')] },
      { type: 'reorder', ids: ['c', 'x', 'a', 'c'] },
    );
    expect(s.tabs.map((x) => x.id)).toEqual(['c', 'a', 'b', 'd']);
  });

  it.each([
    [null, '新标签页 - Kestrova'],
    [{ ...fakeTab('t', 'https://a.test/'), title: 'A' }, 'A - Kestrova'],
    [{ ...fakeTab('t', 'https://a.test/'), title: '' }, 'https://a.test/ - Kestrova'],
    [{ ...fakeTab('t', ''), title: '' }, '新标签页 - Kestrova'],
  ])('window title of %j is %s', (tab, title) => expect(windowTitle(tab)).toBe(title));
});

describe('first tab', () => {
  it.each<[string, string, Record<string, unknown>, unknown, string | null]>([
    ['the settings window opens its settings page', 'app-settings', {}, null, 'about:config'],
    ['a waiting address is opened', 'win-1', {}, 'https://w.test/', 'https://w.test/'],
    ['an empty waiting address is still taken', 'win-1', { 'browser.startup.mode': 'homepage' }, '', ''],
    ['new-tab mode opens an empty tab', 'win-1', { 'browser.startup.mode': 'new-tab' }, null, ''],
    [
      'homepage mode opens the home page',
      'win-1',
      { 'browser.startup.mode': 'homepage', 'browser.startup.homepage': 'https://home.test/' },
      null,
      'https://home.test/',
    ],
    ['an empty home page is about:blank', 'win-1', { 'browser.startup.mode': 'homepage', 'browser.startup.homepage': ' ' }, null, 'about:blank'],
  ])('%s', async (_name, label, settings, pending, url) => {
    const { mock } = chrome(label, [], settings, pending);
    await waitFor(() => expect(mock.argsOf('create_tab')).toEqual([{ winId: label, url, active: true }]));
  });

  it.each<[string, unknown, string[]]>([
    ['with no address waiting opens none', null, []],
    ['opens the address waiting for it', 'https://w.test/', ['https://w.test/']],
  ])('a window that has tabs shows them and %s', async (_name, pending, opened) => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', 'https://a.test/'), fakeTab('tab-2', '')], {}, pending);
    await waitFor(() => expect(container.querySelectorAll('.tab')).toHaveLength(2 + opened.length));
    expect(mock.argsOf('create_tab').map((a) => a.url)).toEqual(opened);
    expect(mock.argsOf('take_pending_win_url')).toHaveLength(1);
  });

  it('draws its first frame with the first tab in it, not an empty strip before it', async () => {
    const mock = mockBridge('win-1', { get_settings: () => ({}), get_shortcuts: () => ({}) });
    installFakeTabs(mock, 'win-1');
    const open = mock.handlers.create_tab;
    const drawnWhenAsked: boolean[] = [];
    mock.handlers.create_tab = (args) => {
      drawnWhenAsked.push(document.querySelector('#address-input') !== null);
      return open(args);
    };
    const { container } = render(<ChromeView route={resolveRoute('win-1')} />);
    await waitFor(() => expect(q(container, '#address-input')).toBeTruthy());
    expect(drawnWhenAsked).toEqual([false]);
    expect(container.querySelectorAll('.tab')).toHaveLength(1);
    expect(document.activeElement).toBe(q(container, '#address-input'));
  });

  it('keeps a tab announced before the tab list answered, and opens no other', async () => {
    const list = deferred<unknown>();
    const mock = mockBridge('win-1', { get_settings: () => ({}), get_shortcuts: () => ({}) });
    installFakeTabs(mock, 'win-1');
    mock.handlers.list_tabs = () => list.promise;
    const { container } = render(<ChromeView route={resolveRoute('win-1')} />);
    mock.emit('tab://created', { tab: fakeTab('tab-7', 'https://early.test/'), active: true });
    list.resolve([]);
    await waitFor(() => expect(q(container, '.tab[data-tab-id="tab-7"]')?.dataset.active).toBe('true'));
    expect(mock.argsOf('create_tab')).toEqual([]);
  });

  it('keeps what is typed into the focused address field when the first tab arrives', async () => {
    const opened = deferred<unknown>();
    const mock = mockBridge('win-1', { get_settings: () => ({}), get_shortcuts: () => ({}) });
    installFakeTabs(mock, 'win-1');
    mock.handlers.create_tab = () => opened.promise;
    const { container } = render(<ChromeView route={resolveRoute('win-1')} />);
    await waitFor(() => expect(mock.argsOf('create_tab')).toHaveLength(1));
    // A tab slow to open: the chrome is drawn without it after a moment.
    await waitFor(() => expect(q(container, '#address-input')).toBeTruthy());
    const input = q(container, '#address-input') as HTMLInputElement;
    input.focus();
    fireEvent.input(input, { target: { value: 'http://12' } });
    input.setSelectionRange(9, 9);
    const tab = fakeTab('tab-7', '');
    mock.emit('tab://created', { tab, active: true });
    opened.resolve(tab);
    await waitFor(() => expect(q(container, '.tab[data-tab-id="tab-7"]')?.dataset.active).toBe('true'));
    await new Promise((r) => setTimeout(r, 0));
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe('http://12');
    // The caret stays at the end: the next key adds to the text instead of replacing it.
    expect([input.selectionStart, input.selectionEnd]).toEqual([9, 9]);
  });

  it.each<[string, unknown, string[]]>([
    ['no waiting address: the announced tab is the only one', null, []],
    ['a waiting address is opened all the same', 'https://w.test/', ['https://w.test/']],
  ])('a tab announced while the waiting address is asked for: %s', async (_name, pending, opened) => {
    const asked = deferred<unknown>();
    const mock = mockBridge('win-1', { get_settings: () => ({}), get_shortcuts: () => ({}) });
    installFakeTabs(mock, 'win-1');
    mock.handlers.take_pending_win_url = () => asked.promise;
    const { container } = render(<ChromeView route={resolveRoute('win-1')} />);
    await waitFor(() => expect(mock.argsOf('take_pending_win_url')).toHaveLength(1));
    mock.emit('tab://created', { tab: fakeTab('tab-7', 'https://other.test/'), active: true });
    asked.resolve(pending);
    await waitFor(() => expect(q(container, '.tab[data-tab-id="tab-7"]')).toBeTruthy());
    await waitFor(() => expect(mock.argsOf('create_tab').map((a) => a.url)).toEqual(opened));
  });
});

describe('chrome page', () => {
  it('follows tab events and names the window after the active tab', async () => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', '')]);
    await waitFor(() => expect(mock.argsOf('plugin:window|set_title').at(-1)?.value).toBe('新标签页 - Kestrova'));
    mock.emit('tab://title', { id: 'tab-1', title: 'A' });
    await waitFor(() => expect(mock.argsOf('plugin:window|set_title').at(-1)?.value).toBe('A - Kestrova'));
    mock.emit('tab://loading', { id: 'tab-1', loading: true });
    await waitFor(() => expect(q(container, '.tab').dataset.loading).toBe('true'));
    expect(q(container, '#nav-reload').title).toBe('停止');
  });

  it('the downloads button toggles the popup and is drawn pressed while the popup is open', async () => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', '')]);
    let open = false;
    mock.handlers.download_popup_toggle = () => (open = !open);
    const button = () => q(container, '#nav-downloads');
    await waitFor(() => expect(button()).toBeTruthy());
    expect(button().getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(button());
    await waitFor(() => expect(button().getAttribute('aria-pressed')).toBe('true'));
    expect(mock.argsOf('download_popup_toggle')).toEqual([{ winId: 'win-1' }]);
    // The popup closed by itself (Escape, its frame): the host is told and the button follows.
    mock.emit('tab://download-popup-visibility', { open: false });
    await waitFor(() => expect(button().getAttribute('aria-pressed')).toBe('false'));
    // A download opened it.
    mock.emit('tab://download-popup-visibility', { open: true });
    await waitFor(() => expect(button().getAttribute('aria-pressed')).toBe('true'));
  });

  it('the settings window has no downloads button', async () => {
    const { container } = chrome('app-settings', [fakeTab('tab-1', 'about:config')]);
    await waitFor(() => expect(q(container, '#toolbar')).toBeTruthy());
    expect(q(container, '#nav-downloads')).toBeNull();
  });

  it('types an address into the active tab and shows a refusal until edited', async () => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', '')], { 'address_bar.scheme': 'http' });
    await waitFor(() => expect(container.querySelectorAll('.tab').length).toBeGreaterThan(0));
    const input = q(container, '#address-input') as HTMLInputElement;
    await waitFor(() => expect(document.activeElement).toBe(input));
    fireEvent.input(input, { target: { value: 'a.test' } });
    fireEvent.keyDown(input, { key: 'Enter', code: 'Enter' });
    await waitFor(() =>
      expect(mock.argsOf('tab_navigate')).toEqual([{ winId: 'win-1', id: 'tab-1', url: 'a.test', scheme: 'http' }]),
    );
    await waitFor(() => expect(input.value).toBe('a.test'));
    expect(document.activeElement).not.toBe(input);

    fireEvent.input(input, { target: { value: 'not an address' } });
    fireEvent.keyDown(input, { key: 'Enter', code: 'Enter' });
    await waitFor(() => expect(input.getAttribute('aria-invalid')).toBe('true'));
    expect(input.title).toBe('不是有效的网址');
    // The tab's events never overwrite what the user typed.
    mock.emit('tab://url', { id: 'tab-1', url: 'https://elsewhere.test/' });
    await waitFor(() => expect(container.querySelector('#scheme-icon')?.getAttribute('data-scheme')).toBe('https'));
    expect(input.value).toBe('not an address');
    fireEvent.input(input, { target: { value: 'not an address!' } });
    expect(input.getAttribute('aria-invalid')).toBeNull();
    fireEvent.keyDown(input, { key: 'Escape', code: 'Escape' });
    await waitFor(() => expect(input.value).toBe('https://elsewhere.test/'));
  });

  it.each([
    ['abc', 'www.abc.com'],
    ['www.abc', 'www.abc.com'],
    ['abc.com', 'www.abc.com'],
    ['www.abc.com', 'www.abc.com'],
  ])('Ctrl+Enter on %s navigates to %s', async (typed, url) => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', '')]);
    await waitFor(() => expect(container.querySelectorAll('.tab').length).toBeGreaterThan(0));
    const input = q(container, '#address-input') as HTMLInputElement;
    await waitFor(() => expect(mock.argsOf('get_shortcuts')).toHaveLength(1));
    fireEvent.input(input, { target: { value: typed } });
    fireEvent.keyDown(input, { key: 'Enter', code: 'Enter', ctrlKey: true });
    await waitFor(() => expect(mock.argsOf('tab_navigate').map((a) => a.url)).toEqual([url]));
  });

  it('Alt+Enter opens the text in a new tab', async () => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', '')]);
    await waitFor(() => expect(container.querySelectorAll('.tab').length).toBeGreaterThan(0));
    const input = q(container, '#address-input') as HTMLInputElement;
    fireEvent.input(input, { target: { value: 'b.test' } });
    fireEvent.keyDown(input, { key: 'Enter', code: 'Enter', altKey: true });
    await waitFor(() => expect(mock.argsOf('create_tab')).toEqual([{ winId: 'win-1', url: 'b.test', active: true }]));
    expect(mock.argsOf('tab_navigate')).toEqual([]);
  });

  it('shows a failed call as a notification over its own viewport', async () => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', 'https://a.test/')]);
    mock.handlers.close_tab = () => {
      throw '命令尚未实现: close_tab';
    };
    await waitFor(() => expect(container.querySelector('.tab-close')).toBeTruthy());
    fireEvent.click(q(container, '.tab-close'));
    await waitFor(() => expect(mock.argsOf('open_notification_popup')).toHaveLength(1));
    const { winId, options } = mock.argsOf('open_notification_popup')[0] as { winId: string; options: Record<string, unknown> };
    expect(winId).toBe('win-1');
    expect(options).toMatchObject({
      title: '操作失败',
      message: '命令尚未实现: close_tab',
      type: 'error',
      durationMs: 5000,
      showClose: true,
      position: 'bottom-right',
      offset: 10,
      anchor: { x: 0, y: 0, w: window.innerWidth, h: window.innerHeight },
      innerH: window.innerHeight,
    });
    expect(typeof options.id).toBe('number');
  });

  it('reports its layout: content rectangle, address bar, then the tab geometry', async () => {
    const { mock } = chrome('win-1', [fakeTab('tab-1', '')]);
    mock.handlers['plugin:window|inner_size'] = () => ({ width: 1600, height: (window.innerHeight + 30) * 2 });
    mock.handlers['plugin:window|scale_factor'] = () => 2;
    await waitFor(() => expect(mock.argsOf('update_tab_geometry')).toEqual([{ winId: 'win-1' }]));
    const order = mock.calls.map((c) => c.cmd).filter((c) => /rect|geometry/.test(c));
    expect(order).toEqual(['set_content_rect', 'set_address_bar_rect', 'update_tab_geometry']);
    expect(mock.argsOf('set_content_rect')[0]).toMatchObject({ winId: 'win-1', inset: 30 });
  });
});

describe('function bar', () => {
  // The commands of the native catalogue; the shell's own modules ("plugin:...") are not in it.
  const catalogue = new Set(
    readFileSync(resolve(__dirname, '../../src/commands/catalogue.tsv'), 'utf8')
      .split('\n')
      .filter((line) => line && !line.startsWith('#'))
      .map((line) => line.split('\t')[0]),
  );

  it('calls only commands the native side has, from every button', async () => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', 'https://a.test/')]);
    await waitFor(() => expect(q(container, '.tab[data-active="true"]')).toBeTruthy());
    await waitFor(() => expect(container.querySelectorAll('#func-bar button').length).toBeGreaterThan(4));
    const before = mock.calls.length;
    const buttons = [...container.querySelectorAll<HTMLButtonElement>('#func-bar button')];
    for (const button of buttons) if (button.isConnected) fireEvent.click(button);
    await waitFor(() => expect(mock.argsOf('anchor_request').length).toBe(2));
    const called = [...new Set(mock.calls.slice(before).map((c) => c.cmd))].filter((c) => !c.startsWith('plugin:'));
    expect(called.length).toBeGreaterThan(2);
    expect(called.filter((c) => !catalogue.has(c))).toEqual([]);
  });
});

describe('layout', () => {
  const box = (left: number, top: number, width: number, height: number): Box => ({
    left,
    top,
    width,
    height,
    right: left + width,
    bottom: top + height,
  });

  it.each([
    [830, 1, 800, 30],
    [1660, 2, 800, 30],
    [790, 1, 800, 0],
    [null, 1, 800, 0],
    [830, null, 800, 30],
    [830, 0, 800, 30],
  ])('inner height %s at scale %s over a %s px page gives inset %s', (inner, scale, viewport, inset) => {
    expect(layoutInset(inner, scale, viewport)).toBe(inset);
  });

  it('shifts the region by the inset and sends the address bar edges', () => {
    const calls = layoutCalls('win-2', {
      innerPhysicalHeight: 1660,
      scale: 2,
      viewportHeight: 800,
      region: box(0, 76, 1000, 696),
      addressBar: box(100, 40, 500, 30),
    });
    expect(calls).toEqual([
      { cmd: 'set_content_rect', args: { winId: 'win-2', left: 0, top: 106, width: 1000, height: 696, inset: 30 } },
      { cmd: 'set_address_bar_rect', args: { winId: 'win-2', right: 600, bottom: 70 } },
      { cmd: 'update_tab_geometry', args: { winId: 'win-2' } },
    ]);
    expect(
      layoutCalls('win-2', { innerPhysicalHeight: null, scale: null, viewportHeight: 1, region: box(0, 0, 1, 1), addressBar: null }).map(
        (c) => c.cmd,
      ),
    ).toEqual(['set_content_rect', 'update_tab_geometry']);
  });

  it('folds the asks made while a report runs into one more report', async () => {
    const gates: ReturnType<typeof deferred<void>>[] = [];
    const send = vi.fn(() => {
      const d = deferred<void>();
      gates.push(d);
      return d.promise;
    });
    const runner = createSerialRunner(send);
    runner.request();
    runner.request();
    runner.request();
    expect(send).toHaveBeenCalledTimes(1);
    gates[0].resolve();
    await waitFor(() => expect(send).toHaveBeenCalledTimes(2));
    gates[1].resolve();
    await new Promise((r) => setTimeout(r, 10));
    expect(send).toHaveBeenCalledTimes(2);
  });
});

describe('keys', () => {
  const press = (code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
    code,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });
  const ctrl = { ctrlKey: true };

  it.each<[string, KeyPress, Record<string, string>, boolean, string | null]>([
    ['Shift+Ctrl+W closes the window', press('KeyW', { ctrlKey: true, shiftKey: true }), DEFAULT_SHORTCUTS, false, 'close_win'],
    ['Ctrl+W closes the tab', press('KeyW', ctrl), DEFAULT_SHORTCUTS, false, 'close_tab'],
    ['Ctrl+= zooms in', press('Equal', ctrl), DEFAULT_SHORTCUTS, false, 'zoom_in'],
    ['Ctrl++ in a map is Shift and the = key', press('Equal', { ctrlKey: true, shiftKey: true }), { zoom_in: 'Ctrl++' }, false, 'zoom_in'],
    ['Ctrl++ in a map is the keypad plus', press('NumpadAdd', ctrl), { zoom_in: 'Ctrl++' }, false, 'zoom_in'],
    ['Ctrl+Shift+Tab is the previous tab', press('Tab', { ctrlKey: true, shiftKey: true }), DEFAULT_SHORTCUTS, false, 'prev_tab'],
    ['Ctrl+, is the menu bar\'s', press('Comma', ctrl), DEFAULT_SHORTCUTS, false, null],
    ['Ctrl+Enter outside the address bar does nothing', press('Enter', ctrl), DEFAULT_SHORTCUTS, false, null],
    ['Ctrl+Enter in the address bar completes the address', press('Enter', ctrl), DEFAULT_SHORTCUTS, true, 'submit_url_com'],
    ['Ctrl+T is a new tab beside Ctrl+N', press('KeyT', ctrl), DEFAULT_SHORTCUTS, false, 'new_tab'],
    ['a map giving Ctrl+T to close_tab wins', press('KeyT', ctrl), { ...DEFAULT_SHORTCUTS, close_tab: 'Ctrl+T' }, false, 'close_tab'],
    ['a chord the map gives to settings is no alias', press('F5'), { settings: 'F5' }, false, null],
    ['F5 reloads', press('F5'), DEFAULT_SHORTCUTS, false, 'reload'],
    ['Shift+F5 reloads hard', press('F5', { shiftKey: true }), DEFAULT_SHORTCUTS, false, 'reload_hard'],
    ['Ctrl+PageDown is the next tab', press('PageDown', ctrl), DEFAULT_SHORTCUTS, false, 'next_tab'],
    ['Alt+D is the address bar', press('KeyD', { altKey: true }), DEFAULT_SHORTCUTS, false, 'focus_url'],
    ['Alt+Left goes back', press('ArrowLeft', { altKey: true }), DEFAULT_SHORTCUTS, false, 'back'],
    ['Ctrl+KP_0 resets the zoom', press('Numpad0', ctrl), DEFAULT_SHORTCUTS, false, 'zoom_reset'],
    ['Ctrl+3 is the third tab', press('Digit3', ctrl), DEFAULT_SHORTCUTS, false, 'tab_3'],
    ['Ctrl+9 is the last tab', press('Digit9', ctrl), DEFAULT_SHORTCUTS, false, 'tab_last'],
    ['an empty map entry has no chord', press('KeyW', ctrl), { close_tab: '' }, false, null],
    ['the Super key makes no chord', press('KeyW', { ctrlKey: true, metaKey: true }), DEFAULT_SHORTCUTS, false, null],
  ])('%s', (_name, p, map, inAddressBar, action) => {
    expect(matchAction(p, map, inAddressBar)).toBe(action);
  });

  it('names the window after the chosen tab before the switch answers; a refused switch takes the name back', async () => {
    const { mock, container } = chrome('win-1', [
      fakeTab('tab-1', 'https://a.test/', { title: 'A' }),
      fakeTab('tab-2', 'https://b.test/', { title: 'B' }),
    ]);
    await waitFor(() => expect(container.querySelectorAll('.tab')).toHaveLength(2));
    await waitFor(() => expect(mock.argsOf('get_shortcuts')).toHaveLength(1));
    const titles = () => mock.argsOf('plugin:window|set_title').map((a) => a.value);
    const answer = deferred();
    mock.handlers.set_active_tab = () => answer.promise;
    fireEvent.keyDown(window, { key: '2', code: 'Digit2', ctrlKey: true });
    await waitFor(() => expect(mock.argsOf('set_active_tab')).toHaveLength(1));
    expect(titles().at(-1)).toBe('B - Kestrova');
    answer.reject('标签页不存在');
    await waitFor(() => expect(titles().at(-1)).toBe('A - Kestrova'));
  });

  it('runs the body on window, skipping presses a handler already took', async () => {
    const { mock, container } = chrome('win-1', [fakeTab('tab-1', 'https://a.test/'), fakeTab('tab-2', 'https://b.test/')]);
    await waitFor(() => expect(container.querySelectorAll('.tab')).toHaveLength(2));
    await waitFor(() => expect(mock.argsOf('get_shortcuts')).toHaveLength(1));
    fireEvent.keyDown(window, { key: 'Tab', code: 'Tab', ctrlKey: true, shiftKey: true });
    // The previous of the first tab wraps to the last.
    await waitFor(() => expect(mock.argsOf('set_active_tab')).toEqual([{ winId: 'win-1', id: 'tab-2' }]));
    const taken = new KeyboardEvent('keydown', { key: 't', code: 'KeyT', ctrlKey: true, bubbles: true, cancelable: true });
    taken.preventDefault();
    window.dispatchEvent(taken);
    fireEvent.keyDown(window, { key: 'l', code: 'KeyL', ctrlKey: true });
    await waitFor(() => expect(document.activeElement?.id).toBe('address-input'));
    expect(mock.argsOf('create_tab')).toEqual([]);
    mock.emit('win://shortcut', { action: 'new_tab' });
    await waitFor(() => expect(mock.argsOf('create_tab')).toEqual([{ winId: 'win-1', url: '', active: true }]));
  });
});

describe('outside strings', () => {
  const hostile = [
    '<img src=x onerror=alert(1)>',
    '<b>x</b>',
    '&lt;b&gt;x&lt;/b&gt;',
    '"><script>alert(1)</script>',
    'javascript:alert(1)',
  ];

  it.each([
    ['javascript:alert(1)', false],
    ['JaVaScRiPt:alert(1)', false],
    ['file:///etc/passwd', false],
    ['data:text/html,<script>1</script>', false],
    ['DATA:IMAGE/png;base64,AAAA', true],
    ['HTTPS://a.test/i.png', true],
    ['http://a.test/i.png', true],
  ])('icon %s allowed: %s', (src, allowed) => {
    expect(isAllowedImageSrc(src)).toBe(allowed);
  });

  it('prefers the page\'s icon data and falls back to the default icon', () => {
    expect(safeIconSrc({ favicon: 'https://a.test/i.png', favicon_data: 'data:image/png;base64,AA' })).toBe('data:image/png;base64,AA');
    expect(safeIconSrc({ favicon: 'javascript:alert(1)', favicon_data: 'data:text/html,x' })).toBeNull();
  });

  it.each(hostile)('a tab titled and addressed %s shows the text, no link and no foreign image', async (text) => {
    const { mock, container } = chrome('win-1', [
      fakeTab('tab-1', text, { title: text, favicon: 'javascript:alert(1)' }),
      fakeTab('tab-2', 'https://a.test/', { title: text, favicon: 'data:text/html,<b>' }),
    ]);
    await waitFor(() => expect(container.querySelectorAll('.tab')).toHaveLength(2));
    mock.emit('tab://href-hint', { id: 'tab-1', href: text });
    await waitFor(() => expect(q(container, '#link-hint').textContent).toBe(text));
    for (const title of container.querySelectorAll('.tab-title')) expect(title.textContent).toBe(text);
    expect((q(container, '#address-input') as HTMLInputElement).value).toBe(text);
    expect(container.querySelectorAll('[href]')).toHaveLength(0);
    expect(container.querySelectorAll('script, b')).toHaveLength(0);
    for (const img of container.querySelectorAll('img')) expect(isAllowedImageSrc(img.getAttribute('src') ?? '')).toBe(true);
    await waitFor(() => expect(mock.argsOf('plugin:window|set_title').at(-1)?.value).toBe(`${text} - Kestrova`));
    // The page changing takes its link status away.
    mock.emit('tab://url', { id: 'tab-1', url: 'https://b.test/' });
    await waitFor(() => expect(container.querySelector('#link-hint')?.textContent ?? '').toBe(''));
  });
});

export type { MockBridge };
