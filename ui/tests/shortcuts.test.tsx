import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { canonicalAccelerator, recordKeyPress, sameAccelerator } from '../src/chrome/accelerator';
import { ShortcutsPage } from '../src/pages/shortcuts/ShortcutsPage';
import { mockBridge } from './mockBridge';

const press = (code: string, mods: Partial<Record<'ctrl' | 'alt' | 'shift' | 'meta', boolean>> = {}, key = '') => ({
  code,
  key,
  ctrlKey: !!mods.ctrl,
  altKey: !!mods.alt,
  shiftKey: !!mods.shift,
  metaKey: !!mods.meta,
});

describe('recordKeyPress', () => {
  it.each([
    ['Ctrl+W', press('KeyW', { ctrl: true }), { text: 'Ctrl+W', complete: true }],
    ['Shift keeps the physical key', press('Digit1', { ctrl: true, shift: true }, '!'), { text: 'Ctrl+Shift+1', complete: true }],
    ['modifier order is fixed', press('KeyT', { shift: true, ctrl: true, alt: true }), { text: 'Ctrl+Alt+Shift+T', complete: true }],
    ['punctuation', press('Comma', { ctrl: true }), { text: 'Ctrl+,', complete: true }],
    ['equals', press('Equal', { ctrl: true }), { text: 'Ctrl+=', complete: true }],
    ['Enter', press('Enter', { ctrl: true }), { text: 'Ctrl+Enter', complete: true }],
    ['arrow keys', press('ArrowUp', { ctrl: true }), { text: 'Ctrl+Up', complete: true }],
    ['a function key alone', press('F5'), { text: 'F5', complete: true }],
    ['a letter alone is not enough', press('KeyA'), { text: 'A', complete: false }],
    ['Shift with a letter is not enough', press('KeyA', { shift: true }), { text: 'Shift+A', complete: false }],
    ['modifiers alone', press('ControlLeft', { ctrl: true }, 'Control'), { text: 'Ctrl+', complete: false }],
  ])('%s', (_name, p, expected) => {
    expect(recordKeyPress(p)).toEqual(expected);
  });

  it.each([
    ['the Super key', press('KeyA', { meta: true, ctrl: true })],
    ['an unknown key', press('IntlRo', { ctrl: true })],
  ])('makes nothing of %s', (_name, p) => {
    expect(recordKeyPress(p)).toBeNull();
  });
});

describe('accelerator comparison', () => {
  it.each([
    ['Shift+Ctrl+W', 'Ctrl+Shift+W', true],
    ['control+w', 'Ctrl+W', true],
    ['CmdOrCtrl+T', 'Ctrl+T', true],
    ['Option+M', 'Alt+M', true],
    ['Ctrl+W', 'Ctrl+Shift+W', false],
    ['', '', false],
  ])('%s vs %s', (a, b, same) => {
    expect(sameAccelerator(a, b)).toBe(same);
  });

  it('reads a trailing plus as the key', () => {
    expect(canonicalAccelerator('Ctrl++')).toBe('ctrl++');
  });
});

function shortcutsBridge() {
  return mockBridge('app-settings', {
    get_shortcuts_schema: () => [
      { key: 'close_tab', label: '关闭标签页', type: 'input', category: 'general', desc: '关闭当前激活的标签页', platform: '' },
      { key: 'reload', label: '刷新', type: 'input', category: 'general', platform: '' },
    ],
    get_shortcuts: () => ({ close_tab: 'Ctrl+W', reload: 'Ctrl+R', find: 'Ctrl+F' }),
    begin_shortcut_capture: () => null,
    end_shortcut_capture: () => null,
    set_shortcuts: () => null,
  });
}

const row = (key: string) => document.querySelector(`[data-shortcut-key="${key}"]`) as HTMLElement;
const editButton = (key: string) => row(key).querySelector('.shortcut-edit') as HTMLElement;

describe('ShortcutsPage', () => {
  it('records a key, saves the whole map and gives the accelerators back', async () => {
    const bridge = shortcutsBridge();
    render(<ShortcutsPage />);
    await screen.findByText('关闭标签页');
    fireEvent.click(editButton('close_tab'));
    await waitFor(() => expect(bridge.argsOf('begin_shortcut_capture')).toHaveLength(1));

    fireEvent.keyDown(window, { code: 'KeyK', key: 'k', ctrlKey: true, shiftKey: true });
    expect(document.getElementById('shortcut-recorded')?.textContent).toBe('Ctrl+Shift+K');
    fireEvent.click(document.getElementById('shortcut-save') as HTMLElement);

    await waitFor(() => expect(bridge.argsOf('set_shortcuts')).toHaveLength(1));
    expect(bridge.argsOf('set_shortcuts')[0]).toEqual({
      shortcuts: { close_tab: 'Ctrl+Shift+K', reload: 'Ctrl+R', find: 'Ctrl+F' },
    });
    expect(bridge.argsOf('end_shortcut_capture')).toHaveLength(1);
    expect(document.getElementById('shortcut-recorder')).toBeNull();
  });

  it('warns of a conflict with another action', async () => {
    shortcutsBridge();
    render(<ShortcutsPage />);
    await screen.findByText('关闭标签页');
    fireEvent.click(editButton('close_tab'));
    fireEvent.keyDown(window, { code: 'KeyR', key: 'r', ctrlKey: true });
    expect(document.getElementById('shortcut-conflict')?.textContent).toBe('与「刷新」冲突');
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(window, { code: 'Escape', key: 'Escape' })],
    ['the cancel button', () => fireEvent.click(document.getElementById('shortcut-cancel') as HTMLElement)],
  ])('ends the capture without saving on %s', async (_name, close) => {
    const bridge = shortcutsBridge();
    render(<ShortcutsPage />);
    await screen.findByText('刷新');
    fireEvent.click(editButton('reload'));
    close();
    await waitFor(() => expect(bridge.argsOf('end_shortcut_capture')).toHaveLength(1));
    expect(bridge.argsOf('set_shortcuts')).toHaveLength(0);
  });

  it('gives the accelerators back when the page goes away mid-recording', async () => {
    const bridge = shortcutsBridge();
    const { unmount } = render(<ShortcutsPage />);
    await screen.findByText('刷新');
    fireEvent.click(editButton('reload'));
    window.dispatchEvent(new Event('pagehide'));
    unmount();
    await waitFor(() => expect(bridge.argsOf('end_shortcut_capture')).toHaveLength(1));
  });

  it('clears an accelerator to the empty text', async () => {
    const bridge = shortcutsBridge();
    render(<ShortcutsPage />);
    await screen.findByText('刷新');
    fireEvent.click(editButton('reload'));
    fireEvent.click(document.getElementById('shortcut-clear') as HTMLElement);
    await waitFor(() => expect(bridge.argsOf('set_shortcuts')).toHaveLength(1));
    expect((bridge.argsOf('set_shortcuts')[0].shortcuts as Record<string, string>).reload).toBe('');
    expect(row('reload').textContent).toContain('未设置');
  });
});
