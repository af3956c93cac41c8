import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { ChromeView } from '../src/chrome/ChromeView';
import { resolveRoute } from '../src/router';
import { CertView, certRows } from '../src/components/CertView';
import { readLines, saveName, startViewSourceListeners, type SourceMeta } from '../src/pages/viewsource';
import { fakeTab, installFakeTabs } from './fakeTabs';
import { mockBridge, type Handler } from './mockBridge';

// The native reader over one text: line offsets and slices cut back to a character boundary.
function reader(text: string, sliceCut = 0): Record<string, Handler> {
  const bytes = new TextEncoder().encode(text);
  const starts = [0];
  bytes.forEach((b, i) => b === 0x0a && starts.push(i + 1));
  return {
    view_source_line_offset: (a) => {
      const line = Number(a.line);
      return line >= starts.length ? bytes.length : starts[line];
    },
    view_source_slice: (a) => {
      const start = Number(a.byteStart);
      let end = Math.min(bytes.length, start + Math.min(Number(a.byteLen), sliceCut || Infinity));
      while (end < bytes.length && (bytes[end] & 0xc0) === 0x80) end--;
      return { text: new TextDecoder().decode(bytes.slice(start, end)), byte_end: end };
    },
  };
}

function metaOf(text: string): SourceMeta {
  const n = new TextEncoder().encode(text).length;
  return { url: 'http://a.test/', mode: 'source', byte_len: n, line_count: text.split('\n').length };
}

describe('reading a screen of source lines', () => {
  const cases: { name: string; text: string; first: number; want?: number; cut?: number; lines: string[] }[] = [
    { name: 'CR LF and a last line without a line feed', text: 'ab\n中文\r\nx', first: 0, lines: ['ab', '中文', 'x'] },
    { name: 'from a later line', text: 'ab\n中文\r\nx', first: 1, lines: ['中文', 'x'] },
    { name: 'a closing line feed adds no line', text: 'a\nb\n', first: 0, lines: ['a', 'b'] },
    { name: 'past the end', text: 'a\nb', first: 5, lines: [] },
    { name: 'only as many lines as asked', text: 'a\nb\nc\nd', first: 0, want: 2, lines: ['a', 'b'] },
  ];
  for (const c of cases)
    it(c.name, async () => {
      mockBridge('win-1', reader(c.text, c.cut));
      expect(await readLines('tab-1', metaOf(c.text), c.first, c.want)).toEqual(c.lines);
    });

  it('joins a line that spans slices', async () => {
    const long = 'x'.repeat(1_048_576 + 10);
    const text = `${long}\n中\nend`;
    const mock = mockBridge('win-1', reader(text));
    expect(await readLines('tab-1', metaOf(text), 0)).toEqual([long, '中', 'end']);
    expect(mock.argsOf('view_source_slice').map((a) => a.byteStart)).toEqual([0, 1_048_576]);
  });
});

describe('save names', () => {
  it.each([
    ['https://a.test/p?q', 'a.test.html'],
    ['file:///tmp/s.html', 'view-source.html'],
    ['not an address', 'view-source.html'],
  ])('%s', (url, name) => expect(saveName(url)).toBe(name));
});

describe('the chrome listeners', () => {
  const ctx = { winId: 'win-1', activeTab: () => null };
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('opens a viewer tab once per address', async () => {
    const tabs = [{ url: 'http://a.test/' }];
    const mock = mockBridge('win-1', {
      list_tabs: () => tabs,
      create_tab: (a) => {
        tabs.push({ url: String(a.url) });
        return {};
      },
    });
    const stop = startViewSourceListeners(ctx);
    mock.emit('tab://view-source-ready', { id: 'tab-1', tabId: 'tab-1', url: 'http://a.test/', mode: 'source' });
    await waitFor(() => expect(mock.argsOf('create_tab')).toHaveLength(1));
    expect(mock.argsOf('create_tab')[0]).toEqual({ winId: 'win-1', url: 'view-source:http://a.test/', active: true });
    mock.emit('tab://view-source-ready', { id: 'tab-1', tabId: 'tab-1', url: 'http://a.test/', mode: 'dom' });
    await settle();
    await waitFor(() => expect(mock.argsOf('list_tabs')).toHaveLength(2));
    await settle();
    expect(mock.argsOf('create_tab')).toHaveLength(1);
    stop();
  });

  it.each([
    [true, 1],
    [false, 0],
  ])('a failed capture offers the DOM source (answer %s)', async (answer, calls) => {
    const mock = mockBridge('win-1', {
      'plugin:dialog|message': () => answer,
      tab_view_dom_source: () => null,
    });
    const stop = startViewSourceListeners(ctx);
    mock.emit('tab://view-source-failed', { id: 'tab-3', reason: 'HTTP 404' });
    await waitFor(() => expect(mock.argsOf('plugin:dialog|message')).toHaveLength(1));
    expect(mock.argsOf('plugin:dialog|message')[0]).toMatchObject({
      title: '查看源代码',
      message: '查看源代码失败：HTTP 404\n\n是否改为查看 DOM 源码？',
      okLabel: '查看 DOM 源码',
      cancelLabel: '取消',
    });
    await settle();
    expect(mock.argsOf('tab_view_dom_source')).toEqual(calls ? [{ winId: 'win-1', id: 'tab-3' }] : []);
    stop();
  });
});

describe('the certificate view', () => {
  it('shows every field, "无" for empty ones and hides a zero key size', () => {
    const rows = new Map(certRows({ subject: 'a.test', version: 3, keySize: 0, sanDns: [], isCa: false, pathLen: null }));
    expect(rows.get('使用者')).toEqual(['a.test']);
    expect(rows.get('版本')).toEqual(['v3']);
    expect(rows.get('颁发者')).toEqual(['无']);
    expect(rows.get('DNS 名称')).toEqual(['无']);
    expect(rows.get('是否为 CA')).toEqual(['否']);
    expect(rows.get('路径长度约束')).toEqual(['无']);
    expect(rows.has('密钥长度')).toBe(false);
    expect(rows.size).toBe(26);
    const full = new Map(certRows({ keySize: 2048, pathLen: 0, isCa: true }));
    expect(full.size).toBe(27);
    expect(full.get('密钥长度')).toEqual(['2048 位']);
    expect(full.get('路径长度约束')).toEqual(['0']);
    expect(full.get('是否为 CA')).toEqual(['是']);
  });

  it('renders lists one per line and server text never as markup', () => {
    render(<CertView cert={{ sanUri: ['<a href="x">link</a>', 'https://b.test/'], subject: '<b>s</b>' }} />);
    expect(screen.getByText('<a href="x">link</a>')).toBeTruthy();
    expect(screen.getByText('https://b.test/')).toBeTruthy();
    expect(screen.getByText('<b>s</b>')).toBeTruthy();
    expect(document.querySelector('#cert-view a, #cert-view b')).toBeNull();
  });
});

describe('the function-bar page-source buttons', () => {
  const fails = () => {
    throw '标签页不存在';
  };
  const cases: {
    name: string;
    button: string;
    url: string;
    handlers: Record<string, Handler>;
    calls: Record<string, unknown>[];
    message?: { message: string; title: string };
  }[] = [
    {
      name: 'the source button captures the active web page',
      button: '#fb-view-source',
      url: 'https://a.test/',
      handlers: { tab_view_source: () => null },
      calls: [{ cmd: 'tab_view_source', args: { winId: 'win-1', id: 'tab-2' } }],
    },
    {
      name: 'the source button leaves a page-source tab alone',
      button: '#fb-view-source',
      url: 'view-source:https://a.test/',
      handlers: { tab_view_source: () => null },
      calls: [],
    },
    {
      name: 'a failed source capture is shown with its own title',
      button: '#fb-view-source',
      url: 'https://a.test/',
      handlers: { tab_view_source: fails },
      calls: [{ cmd: 'tab_view_source', args: { winId: 'win-1', id: 'tab-2' } }],
      message: { message: '查看源代码失败：标签页不存在', title: '查看源代码' },
    },
    {
      name: 'the DOM button captures the active tab',
      button: '#fb-view-dom-source',
      url: 'https://a.test/',
      handlers: { tab_view_dom_source: () => null },
      calls: [{ cmd: 'tab_view_dom_source', args: { winId: 'win-1', id: 'tab-2' } }],
    },
    {
      name: 'a failed DOM capture is shown with its own title',
      button: '#fb-view-dom-source',
      url: 'https://a.test/',
      handlers: { tab_view_dom_source: fails },
      calls: [{ cmd: 'tab_view_dom_source', args: { winId: 'win-1', id: 'tab-2' } }],
      message: { message: '查看 DOM 源码失败：标签页不存在', title: '查看 DOM 源码' },
    },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const mock = mockBridge('win-1', {
        get_settings: () => ({}),
        get_shortcuts: () => ({}),
        set_content_rect: () => null,
        set_address_bar_rect: () => null,
        update_tab_geometry: () => null,
        open_notification_popup: () => null,
        'plugin:dialog|message': () => null,
        ...c.handlers,
      });
      installFakeTabs(mock, 'win-1', [fakeTab('tab-2', c.url), fakeTab('tab-1', 'https://b.test/')]);
      const view = render(<ChromeView route={resolveRoute('win-1')} />);
      // The button acts on the active tab: wait until the strip shows it.
      await waitFor(() => expect(view.container.querySelector('.tab[data-active="true"]')).toBeTruthy());
      const button = await waitFor(() => {
        const b = view.container.querySelector(c.button) as HTMLElement | null;
        expect(b).toBeTruthy();
        return b as HTMLElement;
      });
      fireEvent.click(button);
      const capture = (cmd: string) => cmd === 'tab_view_source' || cmd === 'tab_view_dom_source';
      if (c.message) await waitFor(() => expect(mock.argsOf('plugin:dialog|message')).toHaveLength(1));
      else await new Promise((r) => setTimeout(r, 0));
      expect(mock.calls.filter((x) => capture(x.cmd))).toEqual(c.calls);
      if (c.message) expect(mock.argsOf('plugin:dialog|message')[0]).toMatchObject(c.message);
      view.unmount();
    });

  it('stand on the bar in order, titled after their actions', async () => {
    mockBridge('win-1', { get_settings: () => ({}), get_shortcuts: () => ({}) });
    const view = render(<ChromeView route={resolveRoute('win-1')} />);
    await waitFor(() => expect(view.container.querySelector('#fb-view-dom-source')).toBeTruthy());
    const ids = [...view.container.querySelectorAll('#func-bar button')].map((b) => b.id);
    expect(ids.indexOf('fb-view-source')).toBe(ids.indexOf('fb-view-dom-source') - 1);
    expect(view.container.querySelector('#fb-view-source')?.getAttribute('title')).toBe('查看源代码');
    expect(view.container.querySelector('#fb-view-dom-source')?.getAttribute('title')).toBe('查看 DOM 源码');
    view.unmount();
  });
});
