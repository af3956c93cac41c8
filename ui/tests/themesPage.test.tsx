import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import ThemesPage from '../src/pages/themes/ThemesPage';
import { DARK, themesPayload } from './fixtures';
import { mockBridge } from './mockBridge';

function themesBridge(over: Record<string, unknown> = {}) {
  return mockBridge('app-settings', { get_themes: () => themesPayload(over), set_themes: () => null });
}

const card = (id: string) => document.querySelector(`.theme-card[data-theme-id="${id}"]`) as HTMLElement;

describe('ThemesPage', () => {
  it('chooses a theme in user mode', async () => {
    const bridge = themesBridge();
    render(<ThemesPage />);
    await screen.findByText('深色');
    fireEvent.click(card('dark'));
    await waitFor(() => expect(bridge.argsOf('set_themes')).toHaveLength(1));
    expect(bridge.argsOf('set_themes')[0]).toEqual({
      data: { mode: 'user', current: 'dark', light: 'light', dark: 'dark', themes: [] },
    });
    expect(card('dark').getAttribute('aria-selected')).toBe('true');
  });

  it('saves an edited built-in theme as the keys that differ', async () => {
    const bridge = themesBridge();
    render(<ThemesPage />);
    await screen.findByText('深色');
    fireEvent.contextMenu(card('dark'));
    fireEvent.click(screen.getByText('编辑'));
    const accent = document.querySelector('[data-theme-key="accent"]') as HTMLInputElement;
    expect(accent.value).toBe(DARK.accent);
    fireEvent.input(accent, { target: { value: '#00ff00' } });
    fireEvent.click(document.getElementById('theme-save') as HTMLElement);
    await waitFor(() => expect(bridge.argsOf('set_themes')).toHaveLength(1));
    expect((bridge.argsOf('set_themes')[0].data as { themes: unknown[] }).themes).toEqual([
      { id: 'dark', name: '深色', kind: 'dark', builtin: true, colors: { accent: '#00ff00' } },
    ]);
  });

  it('follows themes://changed and shows user theme names as text', async () => {
    const bridge = themesBridge();
    const { container } = render(<ThemesPage />);
    await screen.findByText('深色');
    const name = '<i>夜间</i>';
    act(() =>
      bridge.emit(
        'themes://changed',
        themesPayload({ themes: [{ id: 'u1', name, kind: 'dark', builtin: false, colors: { ...DARK } }] }),
      ),
    );
    expect(screen.getByText(name)).toBeTruthy();
    expect(container.querySelector('i')).toBeNull();
  });

  it('shows the error text of a failed save', async () => {
    mockBridge('app-settings', {
      get_themes: () => themesPayload(),
      set_themes: () => {
        throw '无法获取 app 数据目录';
      },
    });
    render(<ThemesPage />);
    await screen.findByText('深色');
    fireEvent.click(screen.getByText('新建主题'));
    expect((await screen.findByRole('alert')).textContent).toBe('无法获取 app 数据目录');
  });
});
