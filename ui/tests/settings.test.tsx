import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { controlKind, groupDefs, normalizeDefs, sectionOf } from '../src/pages/settings/model';
import { SettingsPage } from '../src/pages/settings/SettingsPage';
import { CLEAR_CACHE_NOTICE_MS } from '../src/pages/settings/ClearCacheButton';
import { SCHEMA, SETTINGS } from './fixtures';
import { deferred, mockBridge } from './mockBridge';

afterEach(() => {
  vi.useRealTimers();
});

/** Lets pending promise callbacks run (the timers may be fake). */
async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

function settingsBridge(over: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return mockBridge('app-settings', {
    get_settings_schema: () => SCHEMA,
    get_settings: () => ({ ...SETTINGS }),
    set_settings: () => null,
    log_cleanup_list: () => ({ logs: [], temp: [] }),
    ...over,
  });
}

describe('schema model', () => {
  it.each([
    ['general', 'general'],
    ['appearance', 'appearance'],
    ['advanced', 'advanced'],
    ['misc', 'general'],
    ['', 'general'],
  ])('category %s belongs to %s', (category, section) => {
    expect(sectionOf({ key: 'a.b', label: 'x', type: 'input', category, platform: '' })).toBe(section);
  });

  it.each([
    ['toggle', 'toggle'],
    ['checkbox', 'checkbox'],
    ['radio', 'radio'],
    ['select', 'select'],
    ['textarea', 'textarea'],
    ['input', 'input'],
    ['colour', 'input'],
  ])('type %s is drawn as %s', (type, kind) => {
    expect(controlKind(type)).toBe(kind);
  });

  it('groups a page under the first dotted part of the keys, in schema order', () => {
    const defs = normalizeDefs([
      { key: 'win.a', label: 'a' },
      { key: 'browser.b', label: 'b' },
      { key: 'win.c', label: 'c' },
      { key: 'x.d', label: 'd', category: 'advanced' },
      { label: 'no key' },
    ]);
    expect(groupDefs(defs, 'general').map((g) => [g.name, g.defs.map((d) => d.key)])).toEqual([
      ['win', ['win.a', 'win.c']],
      ['browser', ['browser.b']],
    ]);
    expect(defs[0]).toMatchObject({ type: 'input', category: 'general', platform: '' });
  });
});

describe('SettingsPage', () => {
  it('shows only its section and sends the whole map with a radio change', async () => {
    const bridge = settingsBridge();
    render(<SettingsPage section="general" />);
    const homepage = await screen.findByText('打开主页');
    expect(screen.queryByText('显示功能栏')).toBeNull();
    expect(screen.queryByText('启动窗口模式')).toBeNull();

    fireEvent.click(homepage);
    await waitFor(() => expect(bridge.argsOf('set_settings')).toHaveLength(1));
    expect(bridge.argsOf('set_settings')[0]).toEqual({
      settings: { ...SETTINGS, 'browser.startup.mode': 'homepage' },
    });
  });

  it('stores switches as "true"/"false" and builds each change on the one before', async () => {
    const bridge = settingsBridge();
    const { container } = render(<SettingsPage section="advanced" />);
    await screen.findByText('日志记录');
    const toggle = (key: string) =>
      container.querySelector(`[data-setting-key="${key}"] input`) as HTMLInputElement;
    expect(toggle('funcbar.show').checked).toBe(true);
    fireEvent.click(toggle('log.enabled'));
    fireEvent.click(toggle('funcbar.show'));
    await waitFor(() => expect(bridge.argsOf('set_settings')).toHaveLength(2));
    expect(bridge.argsOf('set_settings')[1]).toEqual({
      settings: { ...SETTINGS, 'log.enabled': 'true', 'funcbar.show': 'false' },
    });
  });

  it('sends a text field when it commits, not on every key', async () => {
    const bridge = settingsBridge();
    const { container } = render(<SettingsPage section="general" />);
    await screen.findByText('主页');
    const input = container.querySelector('[data-setting-key="browser.startup.homepage"] input') as HTMLInputElement;
    expect(input.value).toBe('about:blank');
    fireEvent.focus(input);
    fireEvent.input(input, { target: { value: 'https://example.org' } });
    expect(bridge.argsOf('set_settings')).toHaveLength(0);
    fireEvent.blur(input);
    await waitFor(() => expect(bridge.argsOf('set_settings')).toHaveLength(1));
    expect((bridge.argsOf('set_settings')[0].settings as Record<string, unknown>)['browser.startup.homepage']).toBe(
      'https://example.org',
    );
  });

  it('keeps what is being typed when a settings event arrives meanwhile', async () => {
    const bridge = settingsBridge();
    const { container } = render(<SettingsPage section="general" />);
    await screen.findByText('主页');
    const input = container.querySelector('[data-setting-key="browser.startup.homepage"] input') as HTMLInputElement;
    fireEvent.focus(input);
    fireEvent.input(input, { target: { value: 'https://exa' } });
    act(() => bridge.emit('settings://changed', { ...SETTINGS, 'log.enabled': 'true' }));
    expect(input.value).toBe('https://exa');
  });

  it('draws checkboxes and tolerates select entries, keeping an unknown stored value', async () => {
    settingsBridge({
      get_settings_schema: () => [
        ...SCHEMA,
        { key: 'sidebar.position', label: '侧栏位置', type: 'select', category: 'appearance', options: [{ value: 'left', label: '左侧' }, { value: 'right', label: '右侧' }] },
      ],
      get_settings: () => ({ ...SETTINGS, 'view_source.wrap': 'true', 'sidebar.position': 'top' }),
    });
    const { container } = render(<SettingsPage section="appearance" />);
    await screen.findByText('侧栏位置');
    const wrap = container.querySelector('[data-setting-key="view_source.wrap"] input') as HTMLInputElement;
    expect(wrap.type).toBe('checkbox');
    expect(wrap.checked).toBe(true);
    const select = container.querySelector('[data-setting-key="sidebar.position"] select') as HTMLSelectElement;
    expect(select.value).toBe('top');
    expect([...select.options].map((o) => o.textContent)).toEqual(['top', '左侧', '右侧']);
  });

  it('shows the error text of a failed save', async () => {
    settingsBridge({
      set_settings: () => {
        throw '无法获取 app 数据目录';
      },
    });
    render(<SettingsPage section="general" />);
    fireEvent.click(await screen.findByText('打开主页'));
    expect((await screen.findByRole('alert')).textContent).toBe('无法获取 app 数据目录');
  });

  it('follows settings://changed', async () => {
    const bridge = settingsBridge();
    const { container } = render(<SettingsPage section="advanced" />);
    await screen.findByText('日志记录');
    act(() => bridge.emit('settings://changed', { ...SETTINGS, 'log.enabled': 'true' }));
    const input = container.querySelector('[data-setting-key="log.enabled"] input') as HTMLInputElement;
    expect(input.checked).toBe(true);
  });

  it('renders labels and descriptions from the schema as text', async () => {
    settingsBridge({
      get_settings_schema: () => [{ key: 'a.b', label: '<img src=x onerror=alert(1)>', desc: '<b>粗</b>' }],
    });
    const { container } = render(<SettingsPage section="general" />);
    await screen.findByText('<img src=x onerror=alert(1)>');
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('b')).toBeNull();
    expect(screen.getByText('<b>粗</b>')).toBeTruthy();
  });
});

describe('clear-cache button', () => {
  it('reads "清除失败" for two seconds when clearing fails', async () => {
    vi.useFakeTimers();
    const call = deferred();
    settingsBridge({ clear_cache: () => call.promise });
    render(<SettingsPage section="advanced" />);
    await act(async () => {
      await vi.runOnlyPendingTimersAsync();
    });
    const button = document.getElementById('clear-cache') as HTMLButtonElement;
    expect(button.textContent).toBe('清除缓存');
    fireEvent.click(button);
    expect(button.disabled).toBe(true);
    await act(async () => {
      call.reject('清除缓存暂不支持当前平台（仅 macOS 已实现）');
      await settle();
    });
    expect(button.textContent).toBe('清除失败');
    await act(async () => {
      vi.advanceTimersByTime(CLEAR_CACHE_NOTICE_MS - 1);
    });
    expect(button.textContent).toBe('清除失败');
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(button.textContent).toBe('清除缓存');
    expect(button.disabled).toBe(false);
  });
});

describe('log and temp file list', () => {
  const list = {
    logs: [
      { path: '/d/1/logs/app/2026-01-01.log', category: 'app', date: '2026-01-01', modified: 1767225600, expired: true },
      { path: '/d/1/logs/app/notes.txt', category: 'app', date: '', modified: 1767312000, expired: false },
    ],
    temp: [{ path: '/d/1/temp/view-source/a.html', size: 2048, modified: 1767312000 }],
  };

  it('lists both kinds, deletes the selected paths and clears the logs', async () => {
    const bridge = settingsBridge({
      log_cleanup_list: () => list,
      log_cleanup_delete: (a) => (a.paths as string[]).length,
      clear_logs: () => null,
    });
    const { container } = render(<SettingsPage section="advanced" />);
    await screen.findByText('/d/1/temp/view-source/a.html');
    expect(screen.getByText('已过期')).toBeTruthy();
    expect(screen.getByText('2.0 KB')).toBeTruthy();

    fireEvent.click(screen.getByText('选中已过期'));
    const tempRow = container.querySelector('[data-row="/d/1/temp/view-source/a.html"] input') as HTMLInputElement;
    fireEvent.click(tempRow);
    fireEvent.click(container.querySelector('#log-delete-selected') as HTMLElement);
    await screen.findByText('已删除 2 个文件');
    expect(bridge.argsOf('log_cleanup_delete')).toEqual([
      { paths: ['/d/1/logs/app/2026-01-01.log', '/d/1/temp/view-source/a.html'] },
    ]);

    await waitFor(() => expect((container.querySelector('#log-clear') as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByText('清除日志'));
    await screen.findByText('已清除日志缓冲区和全部日志文件');
    expect(bridge.argsOf('clear_logs')).toEqual([{}]);
    // Listed once at load, again after each action.
    expect(bridge.argsOf('log_cleanup_list')).toHaveLength(3);
  });

  it('shows the error text when the list cannot be made', async () => {
    settingsBridge({
      log_cleanup_list: () => {
        throw '读取缓存目录失败';
      },
    });
    render(<SettingsPage section="advanced" />);
    expect((await screen.findByText('读取缓存目录失败')).id).toBe('log-error');
  });
});
