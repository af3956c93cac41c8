import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { FolderPage } from '../src/pages/folder/FolderPage';
import { NEED_PASSWORD } from '../src/pages/folder/archiveMenu';
import { parentOf, sortedEntries, sizeText } from '../src/pages/folder/model';
import { ContentRegion } from '../src/chrome/ContentRegion';
import type { TabInfo } from '../src/chrome/tabs';
import { PluginPage } from '../src/pages/plugin/PluginPage';
import { applyEvent, documentUrlOf, EMPTY_VIEW, fileUrlOf, pluginPathOf } from '../src/pages/plugin/model';
import { deferred, mockBridge } from './mockBridge';
import { loadStylesheets } from './stylesheet';

const tab = (url: string, extra: Record<string, unknown> = {}) => ({ id: 'tab-2', title: 't', url, ...extra });

describe('plug-in viewer', () => {
  it('names the file of its address and follows the document through render events', () => {
    expect(pluginPathOf('plugin:demo//tmp/x/a b.demo')).toBe('/tmp/x/a b.demo');
    expect(fileUrlOf('/tmp/x/a b#.demo')).toBe('file:///tmp/x/a%20b%23.demo');
    expect(documentUrlOf('s 1', 2)).toBe('plugin-cache://localhost/s%201/?r=2');
    let v = applyEvent(EMPTY_VIEW, { kind: 'render', payload: { session_id: 's', html: '<p>a</p>', mode: 'replace', done: false } });
    v = applyEvent(v, { kind: 'render', payload: { session_id: 's', html: '<p>b</p>', mode: 'append', done: false, events: [] } });
    expect(v).toEqual({ revision: 2, interactive: false, done: false, ended: null, errors: [] });
    v = applyEvent(v, { kind: 'render', payload: { session_id: 's', html: 'c', mode: 'replace', done: false, events: ['click'] } });
    v = applyEvent(v, { kind: 'render', payload: { session_id: 's', html: '', mode: 'append', done: true } });
    expect(v).toEqual({ revision: 3, interactive: true, done: true, ended: null, errors: [] });
    expect(applyEvent(v, { kind: 'exited', payload: { session_id: 's', message: '解析超时，已终止' } }).errors).toEqual([
      '解析超时，已终止',
    ]);
  });

  it('holds events that come before its session id, keeps only its own, and ends the session when left', async () => {
    const opened = deferred<unknown>();
    const bridge = mockBridge('win-1', { plugin_open: () => opened.promise, plugin_abort: () => null });
    const { unmount } = render(
      <PluginPage url="file:///tmp/a.demo" tab={tab('file:///tmp/a.demo', { plugin_id: 'demo', inner_url: 'plugin:demo//tmp/a.demo' })} />,
    );
    await waitFor(() => expect(bridge.argsOf('plugin_open')).toEqual([{ pluginId: 'demo', fileUrl: 'file:///tmp/a.demo' }]));
    bridge.emit('plugin://render', { session_id: 'other', html: '<b>not mine</b>', mode: 'replace', done: false });
    bridge.emit('plugin://render', { session_id: 's1', html: '<b>mine</b>', mode: 'replace', done: false });
    bridge.emit('plugin://exited', { session_id: 's1', message: '解析进程意外退出', plugin_id: 'demo' });
    opened.resolve({ session_id: 's1', plugin_id: 'demo', plugin_name: 'Demo', file_name: 'a.demo', file_path: '/tmp/a.demo' });
    await waitFor(() =>
      expect(document.querySelector('#plugin-frame')?.getAttribute('src')).toBe('plugin-cache://localhost/s1/?r=1'),
    );
    expect(document.querySelector('#plugin-frame')?.getAttribute('sandbox')).toBe('');
    expect(screen.getByText('解析进程意外退出')).toBeTruthy();
    unmount();
    expect(bridge.argsOf('plugin_abort')).toEqual([{ sessionId: 's1' }]);
  });

  it('keeps its session while another tab is shown, and ends it when its tab closes or reloads', async () => {
    const bridge = mockBridge('win-1', {
      plugin_open: () => ({ session_id: 's1', plugin_id: 'demo', plugin_name: 'Demo', file_name: 'a.demo', file_path: '/tmp/a.demo' }),
      plugin_abort: () => null,
    });
    const info = (id: string, url: string, extra: Partial<TabInfo> = {}): TabInfo => ({
      id, title: id, url, loading: false, favicon: null, muted: false, pinned: false, zoom: 1,
      tab_history: [], tab_history_index: 0, ...extra,
    });
    const viewer = info('tab-1', 'file:///tmp/a.demo', { page_kind: 'plugin', plugin_id: 'demo' });
    const web = info('tab-2', 'https://example.com/');
    const settings = info('tab-3', 'about:config');
    const region = (tabs: TabInfo[], active: TabInfo | null, generation = 0) => (
      <ContentRegion winId="win-1" tab={active} tabs={tabs} generationOf={() => generation}
        navigate={() => {}} retry={() => {}} openSettings={() => {}} />
    );
    const shown = () => document.querySelector('[data-tab-page="tab-1"]') as HTMLElement | null;
    const { rerender } = render(region([viewer, web, settings], viewer));
    await waitFor(() => expect(document.querySelector('#plugin-page')?.getAttribute('data-session')).toBe('s1'));
    bridge.emit('plugin://render', { session_id: 's1', html: '<b>x</b>', mode: 'replace', done: true });
    await waitFor(() => expect(document.querySelector('#plugin-frame')).toBeTruthy());
    // Rows: a web page's tab, a drawn page's tab, then back to the viewer.
    for (const other of [web, settings]) {
      rerender(region([viewer, web, settings], other));
      expect(shown()?.hidden).toBe(true);
      expect(document.querySelector('#plugin-frame')).toBeTruthy();
    }
    rerender(region([viewer, web, settings], viewer));
    expect(shown()?.hidden).toBe(false);
    expect(bridge.argsOf('plugin_open')).toHaveLength(1);
    expect(bridge.argsOf('plugin_abort')).toEqual([]);
    // A reload builds the page afresh: the old session ends and a new one opens.
    rerender(region([viewer, web, settings], viewer, 1));
    await waitFor(() => expect(bridge.argsOf('plugin_open')).toHaveLength(2));
    await waitFor(() => expect(document.querySelector('#plugin-page')?.getAttribute('data-session')).toBe('s1'));
    bridge.emit('plugin://render', { session_id: 's1', html: '<b>x</b>', mode: 'replace', done: true });
    expect(bridge.argsOf('plugin_abort')).toEqual([{ sessionId: 's1' }]);
    // Closing the hidden viewer's tab ends its session.
    rerender(region([viewer, web], web, 1));
    await waitFor(() => expect(document.querySelector('#plugin-frame')).toBeTruthy());
    rerender(region([web], web, 1));
    expect(shown()).toBeNull();
    expect(bridge.argsOf('plugin_abort')).toHaveLength(2);
  });

  it.each([
    ['a final render', [['render', { html: '<b>x</b>', mode: 'replace', done: true }]], '已完成'],
    ['a thrown script', [['render', { html: '<b>x</b>', mode: 'replace', done: false }], ['error', { message: 'boom' }]], '出错'],
    ['the watchdog', [['exited', { message: '解析超时，已终止' }]], '已结束'],
    ['an error, then the end it brought', [['error', { message: 'boom' }], ['exited', { message: '解析进程意外退出' }]], '出错'],
  ] as const)('the header tells the session ended after %s', async (_what, events, status) => {
    const bridge = mockBridge('win-1', {
      plugin_open: () => ({ session_id: 's1', plugin_id: 'demo', plugin_name: 'Demo', file_name: 'a.demo', file_path: '/tmp/a.demo' }),
      plugin_abort: () => null,
    });
    render(<PluginPage url="plugin:demo//tmp/a.demo" tab={tab('plugin:demo//tmp/a.demo', { plugin_id: 'demo' })} />);
    await waitFor(() => expect(document.getElementById('plugin-status')?.textContent).toBe('解析中…'));
    for (const [kind, payload] of events) bridge.emit(`plugin://${kind}`, { session_id: 's1', ...payload });
    await waitFor(() => expect(document.getElementById('plugin-status')?.textContent).toBe(status));
  });

  it('a hidden viewer is not drawn inside the tab that is shown', async () => {
    const unload = loadStylesheets();
    try {
      mockBridge('win-1', {
        plugin_open: () => ({ session_id: 's1', plugin_id: 'demo', plugin_name: 'Demo', file_name: 'a.demo', file_path: '/tmp/a.demo' }),
        plugin_abort: () => null,
        text_file_read: () => new Promise(() => {}),
      });
      const info = (id: string, url: string, extra: Partial<TabInfo> = {}): TabInfo => ({
        id, title: id, url, loading: false, favicon: null, muted: false, pinned: false, zoom: 1,
        tab_history: [], tab_history_index: 0, ...extra,
      });
      const viewer = info('tab-1', 'file:///tmp/a.demo', { page_kind: 'plugin', plugin_id: 'demo' });
      const settings = info('tab-2', 'about:config');
      const region = (active: TabInfo) => (
        <ContentRegion winId="win-1" tab={active} tabs={[viewer, settings]} generationOf={() => 0}
          navigate={() => {}} retry={() => {}} openSettings={() => {}} />
      );
      const page = (id: string) => document.querySelector(`[data-tab-page="${id}"]`) as HTMLElement;
      const { rerender } = render(region(viewer));
      await waitFor(() => expect(document.querySelector('#plugin-page')?.getAttribute('data-session')).toBe('s1'));
      expect(getComputedStyle(page('tab-1')).display).toBe('flex');
      rerender(region(settings));
      expect(getComputedStyle(page('tab-1')).display).toBe('none');
      expect(getComputedStyle(page('tab-2')).display).toBe('flex');
    } finally {
      unload();
    }
  });

  it('shows a refused open as its text', async () => {
    mockBridge('win-1', { plugin_open: () => Promise.reject('插件「demo」未安装或已被禁用') });
    render(<PluginPage url="plugin:demo//tmp/a.demo" tab={tab('plugin:demo//tmp/a.demo', { plugin_id: 'demo' })} />);
    await waitFor(() => expect(document.querySelector('#plugin-failure')?.textContent).toBe('插件「demo」未安装或已被禁用'));
  });
});

describe('folder page', () => {
  it('orders folders first, then names, and sizes as text', () => {
    const names = sortedEntries([
      { name: 'b.txt', is_dir: false, size: 1, modified: 0 },
      { name: 'Z', is_dir: true, size: 0, modified: 0 },
      { name: 'a10', is_dir: false, size: 1, modified: 0 },
      { name: 'a9', is_dir: false, size: 1, modified: 0 },
      { name: 'a', is_dir: true, size: 0, modified: 0 },
    ]).map((e) => e.name);
    expect(names).toEqual(['a', 'Z', 'a9', 'a10', 'b.txt']);
    expect(sizeText({ name: 'x', is_dir: false, size: 1536, modified: 0 })).toBe('1.5 KB');
    expect(parentOf('/tmp/x/')).toBe('/tmp');
    expect(parentOf('/tmp')).toBe('/');
    expect(parentOf('/')).toBeNull();
  });

  it('lists the folder, opens an entry in its tab and offers the archive menu on a right click', async () => {
    const bridge = mockBridge('win-1', {
      folder_list: () => ({
        path: '/tmp/f',
        is_dir: true,
        entries: [
          { name: 'pack.zip', is_dir: false, size: 10, modified: 1 },
          { name: 'docs', is_dir: true, size: 0, modified: 1 },
        ],
      }),
      tab_navigate: () => true,
    });
    render(<FolderPage url="file:///tmp/f" tab={tab('file:///tmp/f', { inner_url: 'internal:folder/tmp/f' })} winId="win-1" />);
    await waitFor(() => expect(document.querySelectorAll('.folder-entry').length).toBe(2));
    expect([...document.querySelectorAll('.folder-entry')].map((e) => e.textContent)).toEqual(['docs/', 'pack.zip']);
    fireEvent.click(screen.getByText('docs/'));
    await waitFor(() =>
      expect(bridge.argsOf('tab_navigate')).toEqual([{ winId: 'win-1', id: 'tab-2', url: 'file:///tmp/f/docs', scheme: 'https' }]),
    );
    fireEvent.contextMenu(screen.getByText('pack.zip'));
    await waitFor(() => expect(screen.getByText('解压到此处')).toBeTruthy());
  });

  describe('archive menu', () => {
    const listing = {
      path: '/tmp/f',
      is_dir: true,
      entries: [
        { name: 'docs', is_dir: true, size: 0, modified: 1 },
        { name: 'safe.7z', is_dir: false, size: 10, modified: 1 },
      ],
    };
    const renderPage = (handlers: Record<string, (a: Record<string, unknown>) => unknown>) => {
      const bridge = mockBridge('win-1', { folder_list: () => listing, ...handlers });
      render(<FolderPage url="file:///tmp/f" tab={tab('file:///tmp/f', { inner_url: 'internal:folder/tmp/f' })} winId="win-1" />);
      return bridge;
    };
    const pick = async (name: string, label: string) => {
      await waitFor(() => expect(screen.getByText(name)).toBeTruthy());
      fireEvent.contextMenu(screen.getByText(name));
      fireEvent.click(await screen.findByText(label));
    };
    const typePassword = async (value: string) => {
      await waitFor(() => expect(document.getElementById('archive-password-input')).not.toBeNull());
      const box = document.getElementById('archive-password-input')!;
      fireEvent.input(box, { target: { value } });
      fireEvent.click(document.getElementById('archive-password-ok')!);
    };
    const outcome = () => document.getElementById('archive-outcome')!;

    it('packs with the typed password or none, shows the outcome and lists the folder again', async () => {
      const cases: [string, string, string, string | null][] = [
        ['压缩为 7z', 'sevenz_compress', 'secret', 'secret'],
        ['压缩为 zip', 'zip_compress', 'pw', 'pw'],
        ['压缩为 7z', 'sevenz_compress', '', null],
      ];
      for (const [label, command, typed, sent] of cases) {
        const bridge = renderPage({ [command]: () => ({ path: '/tmp/f/docs.x', entries: 3 }) });
        await pick('docs/', label);
        await typePassword(typed);
        await waitFor(() => expect(outcome().textContent).toBe('/tmp/f/docs.x（3 个文件）'));
        expect(bridge.argsOf(command)).toEqual([{ src: '/tmp/f/docs', destDir: '/tmp/f', password: sent }]);
        await waitFor(() => expect(bridge.argsOf('folder_list').length).toBe(2));
        expect(document.getElementById('archive-password')).toBeNull();
        cleanup();
      }
    });

    it('asks for the password on the encrypted reply, calls again with it and shows the outcome', async () => {
      const bridge = renderPage({
        sevenz_extract: (a) => {
          if (a.password === null) throw NEED_PASSWORD;
          return { path: a.destDir, entries: 2 };
        },
      });
      await pick('safe.7z', '解压到“safe”');
      await typePassword('secret');
      await waitFor(() => expect(outcome().textContent).toBe('/tmp/f/safe（2 个文件）'));
      expect(bridge.argsOf('sevenz_extract')).toEqual([
        { archivePath: '/tmp/f/safe.7z', destDir: '/tmp/f/safe', password: null },
        { archivePath: '/tmp/f/safe.7z', destDir: '/tmp/f/safe', password: 'secret' },
      ]);
      expect(outcome().classList.contains('is-error')).toBe(false);
    });

    it('shows an error reply as it stands, and a cancelled prompt calls nothing and reloads nothing', async () => {
      let bridge = renderPage({
        sevenz_extract: (a) => {
          throw a.password === null ? NEED_PASSWORD : '密码错误：Data Error';
        },
      });
      await pick('safe.7z', '解压到此处');
      await typePassword('wrong');
      await waitFor(() => expect(outcome().textContent).toBe('密码错误：Data Error'));
      expect(outcome().classList.contains('is-error')).toBe(true);
      expect(bridge.argsOf('folder_list').length).toBe(1);
      cleanup();

      bridge = renderPage({ zip_compress: () => ({ path: '/x', entries: 1 }) });
      await pick('docs/', '压缩为 zip');
      await waitFor(() => expect(document.getElementById('archive-password')).not.toBeNull());
      fireEvent.click(document.getElementById('archive-password-cancel')!);
      await waitFor(() => expect(document.getElementById('archive-password')).toBeNull());
      expect(bridge.argsOf('zip_compress')).toEqual([]);
      expect(outcome().textContent).toBe('');
      // The menu opens again for the next pick.
      fireEvent.contextMenu(screen.getByText('docs/'));
      expect(await screen.findByText('压缩为 7z')).toBeTruthy();
    });
  });
});

describe('text and Markdown viewers', () => {
  it('decodes UTF-8, else GBK, and renders Markdown without raw HTML', async () => {
    const { decodeText } = await import('../src/pages/text/model');
    const { MdPage } = await import('../src/pages/text/TextPage');
    expect(decodeText([0xe4, 0xb8, 0xad])).toBe('中');
    expect(decodeText([0xd6, 0xd0, 0xce, 0xc4])).toBe('中文');
    // A byte-order mark decides before the UTF-8 check: these are not valid UTF-8 and would read as GBK.
    const marked: [number[], string][] = [
      [[0xff, 0xfe, 0x2d, 0x4e, 0x41, 0x00], '中A'],
      [[0xfe, 0xff, 0x4e, 0x2d, 0x00, 0x41], '中A'],
      [[0xef, 0xbb, 0xbf, 0xe4, 0xb8, 0xad], '中'],
    ];
    for (const [bytes, text] of marked) expect(decodeText(bytes)).toBe(text);
    const md = '# 标题\n\n- a\n- `b`\n\n<script>alert(1)</script> [x](javascript:alert(1)) [y](https://e.com)';
    mockBridge('win-1', { md_read: () => ({ path: '/a.md', name: 'a.md', bytes: [...new TextEncoder().encode(md)] }) });
    render(<MdPage url="internal:md/a.md" tab={tab('internal:md/a.md')} />);
    await waitFor(() => expect(document.querySelector('#text-body h1')?.textContent).toBe('标题'));
    const body = document.querySelector('#text-body')!;
    expect(body.querySelectorAll('li').length).toBe(2);
    expect(body.querySelector('li code')?.textContent).toBe('b');
    expect(body.querySelector('script')).toBeNull();
    expect(body.textContent).toContain('<script>alert(1)</script>');
    expect([...body.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://e.com']);
  });

  it('gives an image the plain text of its description as alt text', async () => {
    const { MdPage } = await import('../src/pages/text/TextPage');
    const md = '![foo *bar* `c`][]\n\n[foo *bar* `c`]: shots/a.png\n\n![**x** ![y](https://e.com/y.png)](x.png)';
    const pictures: Record<string, string | null> = { 'shots/a.png': 'data:image/png;base64,AAAA', 'x.png': 'data:image/png;base64,BBBB' };
    const bridge = mockBridge('win-1', {
      md_read: () => ({ path: '/d/a.md', name: 'a.md', bytes: [...new TextEncoder().encode(md)] }),
      md_picture: (a) => pictures[String(a.src)] ?? null,
    });
    render(<MdPage url="internal:md/d/a.md" tab={tab('internal:md/d/a.md')} />);
    await waitFor(() => expect(document.querySelectorAll('#text-body img').length).toBe(2));
    const imgs = [...document.querySelectorAll('#text-body img')];
    expect(imgs.map((i) => i.getAttribute('alt'))).toEqual(['foo bar c', 'x y']);
    // The page never points an element at the link itself: the picture comes from the native side.
    expect(imgs.map((i) => i.getAttribute('src'))).toEqual(['data:image/png;base64,AAAA', 'data:image/png;base64,BBBB']);
    expect(bridge.argsOf('md_picture')).toContainEqual({ mdPath: '/d/a.md', src: 'shots/a.png' });
  });

  it('shows the alt text of a picture it cannot show, and fetches nothing from the network', async () => {
    const { MdPage } = await import('../src/pages/text/TextPage');
    const md = '![猫](cat.png) ![远处](https://e.com/far.png) ![](gone.png)';
    mockBridge('win-1', {
      md_read: () => ({ path: '/d/a.md', name: 'a.md', bytes: [...new TextEncoder().encode(md)] }),
      md_picture: (a) => (a.src === 'cat.png' ? 'data:image/png;base64,AAAA' : null),
    });
    render(<MdPage url="internal:md/d/a.md" tab={tab('internal:md/d/a.md')} />);
    await waitFor(() => expect(document.querySelectorAll('#text-body .md-picture-missing').length).toBe(2));
    const missing = [...document.querySelectorAll('#text-body .md-picture-missing')].map((e) => e.textContent);
    expect(missing).toEqual(['远处', 'gone.png']);
    expect([...document.querySelectorAll('#text-body img')].map((i) => i.getAttribute('src'))).toEqual(['data:image/png;base64,AAAA']);
    expect(document.querySelector('#text-body [src^="http"]')).toBeNull();
  });

  it('shows the read failure as text', async () => {
    const { MdPage } = await import('../src/pages/text/TextPage');
    mockBridge('win-1', { md_read: () => Promise.reject('文件过大（2.0MB），请在外部编辑器打开') });
    render(<MdPage url="internal:md/tmp/a.md" tab={tab('internal:md/tmp/a.md')} />);
    await waitFor(() => expect(document.querySelector('#text-error')?.textContent).toBe('文件过大（2.0MB），请在外部编辑器打开'));
  });
});
