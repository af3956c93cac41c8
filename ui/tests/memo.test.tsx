import { fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoView } from '../src/views/memo/MemoView';
import { autosaveMinutes, defaultMemoName, withExtension } from '../src/views/memo/model';
import { mockBridge } from './mockBridge';

afterEach(() => {
  vi.useRealTimers();
});

const FIXED = () => new Date('2026-12-14T09:15:00');

function name(): string {
  return (document.getElementById('memo-name') as HTMLInputElement).value;
}

describe('memo rules', () => {
  it('names, extensions and the autosave interval', () => {
    expect(defaultMemoName(new Date('2026-12-14T09:15:00'))).toBe('memo_20261214_091500.txt');
    expect(withExtension('memo_1.txt', 'md')).toBe('memo_1.md');
    expect(withExtension('plain', 'html')).toBe('plain.html');
    expect(withExtension('a.b.txt', 'md')).toBe('a.b.md');
    const minutes: [unknown, number | null][] = [['3', 3], [' 0.5 ', 0.5], ['0', null], ['-1', null], ['x', null], ['', null]];
    for (const [value, expected] of minutes) expect(autosaveMinutes(value), String(value)).toBe(expected);
  });
});

describe('the memo editor', () => {
  it('switches the extension until the name is edited or a file is opened', async () => {
    mockBridge('app-memo', { get_settings: () => ({}) });
    render(<MemoView now={FIXED} />);
    expect(document.activeElement?.id).toBe('memo-text');
    fireEvent.click(document.querySelector('[data-ext="md"]')!);
    expect(name()).toBe('memo_20261214_091500.md');
    fireEvent.input(document.getElementById('memo-name')!, { target: { value: 'mine.md' } });
    expect(document.querySelector('[data-ext="txt"]')).toBeNull();
  });

  it('offers the newest text closed without a save: restored it saves to its memo, discarded it goes', async () => {
    const side = { path: '/d/memos/2026-12/memo_a.md', name: 'memo_a.md', content: 'lost text', ext: 'md' };
    for (const answer of ['restore', 'discard'] as const) {
      const bridge = mockBridge('app-memo', {
        get_settings: () => ({}),
        memo_unsaved: () => side,
        memo_unsaved_discard: () => null,
        memo_save: () => null,
      });
      const view = render(<MemoView now={FIXED} />);
      await waitFor(() => expect(document.getElementById('memo-unsaved-offer')?.textContent).toContain('memo_a.md'));
      fireEvent.click(document.getElementById(`memo-unsaved-${answer}`)!);
      expect(document.getElementById('memo-unsaved-offer')).toBeNull();
      if (answer === 'restore') {
        expect((document.getElementById('memo-text') as HTMLTextAreaElement).value).toBe('lost text');
        expect(name()).toBe('memo_a.md');
        expect(document.getElementById('memo-unsaved')).not.toBeNull();
        fireEvent.click(document.getElementById('memo-save')!);
        await waitFor(() =>
          expect(bridge.argsOf('memo_save')).toEqual([{ name: 'memo_a.md', content: 'lost text', path: side.path }]),
        );
        expect(bridge.argsOf('memo_unsaved_discard')).toEqual([]);
      } else {
        await waitFor(() => expect(bridge.argsOf('memo_unsaved_discard')).toEqual([{ path: side.path }]));
        expect((document.getElementById('memo-text') as HTMLTextAreaElement).value).toBe('');
      }
      view.unmount();
    }
  });

  it('an opened file replaces name, text and path; Ctrl+S saves with its path', async () => {
    const bridge = mockBridge('app-memo', {
      get_settings: () => ({}),
      memo_pick: () => ({ path: '/m/NOTE.MD', name: 'NOTE.MD', content: 'old', ext: 'md' }),
      memo_save: () => null,
    });
    render(<MemoView now={FIXED} />);
    fireEvent.click(document.getElementById('memo-open')!);
    await waitFor(() => expect(name()).toBe('NOTE.MD'));
    expect(document.querySelector('[data-ext="md"]')).toBeNull();
    fireEvent.input(document.getElementById('memo-text')!, { target: { value: 'new' } });
    expect(document.getElementById('memo-unsaved')).toBeTruthy();
    expect(window.__KES_UNSAVED__?.()).toEqual({ name: 'NOTE.MD', content: 'new', path: '/m/NOTE.MD' });
    fireEvent.keyDown(document.getElementById('memo-text')!, { key: 's', ctrlKey: true });
    await waitFor(() => expect(document.getElementById('memo-unsaved')).toBeNull());
    expect(bridge.argsOf('memo_save')).toEqual([{ name: 'NOTE.MD', content: 'new', path: '/m/NOTE.MD' }]);
    expect(window.__KES_UNSAVED__?.()).toBeNull();
  });

  it('shows open and autosave failures with their prefixes; autosaves only while dirty', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = mockBridge('app-memo', {
      get_settings: () => ({ 'memo.autosave_min': '1' }),
      memo_pick: () => Promise.reject('读取文件失败: x'),
      memo_save_tmp: () => Promise.reject('定时自动保存失败: y'),
    });
    render(<MemoView now={FIXED} />);
    fireEvent.click(document.getElementById('memo-open')!);
    await waitFor(() => expect(document.querySelector('.memo-message')?.textContent).toBe('打开文件失败：读取文件失败: x'));
    await waitFor(() => expect(bridge.argsOf('get_settings')).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(61_000);
    expect(bridge.argsOf('memo_save_tmp')).toHaveLength(0);
    fireEvent.input(document.getElementById('memo-text')!, { target: { value: 'typed' } });
    await vi.advanceTimersByTimeAsync(60_000);
    await waitFor(() => expect(bridge.argsOf('memo_save_tmp')).toHaveLength(1));
    expect(bridge.argsOf('memo_save_tmp')[0]).toEqual({ name: 'memo_20261214_091500.txt', content: 'typed', path: null });
    await waitFor(() => expect(document.querySelector('.memo-message')?.textContent).toBe('自动保存失败：定时自动保存失败: y'));
  });
});
