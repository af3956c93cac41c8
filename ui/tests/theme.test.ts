import { describe, expect, it } from 'vitest';
import {
  applyThemeColors,
  normalizePayload,
  shownTheme,
  shownThemeId,
  THEME_KEYS,
  themeList,
} from '../src/theme/theme';
import { startTheming } from '../src/theme/runtime';
import { DARK, LIGHT, themesPayload } from './fixtures';
import { mockBridge } from './mockBridge';

const mine = (over: Record<string, unknown> = {}) => ({
  id: 'u1',
  name: '我的',
  kind: 'dark',
  builtin: false,
  colors: { bg: '#111111' },
  ...over,
});

describe('themeList', () => {
  it('offers light, dark, then the user themes, with overrides and kinds laid over the built-ins', () => {
    const p = normalizePayload(
      themesPayload({
        themes: [mine(), { id: 'light', name: 'x', kind: 'light', builtin: true, colors: { accent: '#ff0000' } }],
      }),
    );
    const list = themeList(p);
    expect(list.map((t) => t.id)).toEqual(['light', 'dark', 'u1']);
    expect(list[0].name).toBe('浅色');
    expect(list[0].colors.accent).toBe('#ff0000');
    expect(list[0].colors.bg).toBe(LIGHT.bg);
    expect(list[2].colors.bg).toBe('#111111');
    expect(list[2].colors.fg).toBe(DARK.fg);
  });

  it('starts a theme whose kind names no built-in theme from an empty table', () => {
    const list = themeList(normalizePayload(themesPayload({ themes: [mine({ kind: 'sepia' })] })));
    expect(list[2].colors).toEqual({ bg: '#111111' });
  });

  it('falls back to the built-in names when the payload lacks them', () => {
    const list = themeList(normalizePayload({ mode: 'user', themes: [], builtin: {} }));
    expect(list.map((t) => t.name)).toEqual(['浅色', '深色']);
  });
});

describe('shownThemeId', () => {
  const user = [mine()];
  it.each([
    ['user mode shows current', { mode: 'user', current: 'dark' }, false, 'dark'],
    ['any other mode counts as user', { mode: 'whatever', current: 'u1', themes: user }, true, 'u1'],
    ['unknown current falls back to light', { mode: 'user', current: 'gone' }, true, 'light'],
    ['auto under a light scheme shows light', { mode: 'auto', light: 'light', dark: 'u1', themes: user }, false, 'light'],
    ['auto under a dark scheme shows dark', { mode: 'auto', light: 'light', dark: 'u1', themes: user }, true, 'u1'],
    ['auto falls back to the built-in dark', { mode: 'auto', dark: 'gone' }, true, 'dark'],
    ['auto falls back to the built-in light', { mode: 'auto', light: 'gone' }, false, 'light'],
  ])('%s', (_name, over, prefersDark, id) => {
    expect(shownThemeId(normalizePayload(themesPayload(over)), prefersDark)).toBe(id);
  });
});

describe('applyThemeColors', () => {
  it('sets all 28 variables and removes those the theme lacks', () => {
    const root = document.createElement('div');
    applyThemeColors(LIGHT, root);
    expect(THEME_KEYS).toHaveLength(28);
    for (const { key } of THEME_KEYS) {
      expect(root.style.getPropertyValue(`--theme-${key}`)).toBe((LIGHT as Record<string, string>)[key]);
    }
    applyThemeColors({ bg: '#111111' }, root);
    expect(root.style.getPropertyValue('--theme-bg')).toBe('#111111');
    expect(root.style.getPropertyValue('--theme-fg')).toBe('');
  });
});

function fakeMedia(matches: boolean) {
  const listeners = new Set<() => void>();
  const media = {
    matches,
    addEventListener: (_t: string, l: () => void) => listeners.add(l),
    removeEventListener: (_t: string, l: () => void) => listeners.delete(l),
  };
  return {
    matchMedia: () => media as unknown as MediaQueryList,
    set(next: boolean) {
      media.matches = next;
      listeners.forEach((l) => l());
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('startTheming', () => {
  it('applies get_themes, follows themes://changed and the system scheme in auto mode', async () => {
    const bridge = mockBridge('win-1', { get_themes: () => themesPayload({ mode: 'auto' }) });
    const media = fakeMedia(false);
    const root = document.createElement('div');
    const theming = startTheming({ root, matchMedia: media.matchMedia });
    await flush();
    expect(root.style.getPropertyValue('--theme-bg')).toBe(LIGHT.bg);

    media.set(true);
    expect(root.style.getPropertyValue('--theme-bg')).toBe(DARK.bg);
    expect(root.dataset.themeKind).toBe('dark');

    bridge.emit('themes://changed', themesPayload({ mode: 'user', current: 'light' }));
    expect(root.style.getPropertyValue('--theme-bg')).toBe(LIGHT.bg);

    theming.stop();
    bridge.emit('themes://changed', themesPayload({ mode: 'user', current: 'dark' }));
    expect(root.style.getPropertyValue('--theme-bg')).toBe(LIGHT.bg);
  });

  it('keeps an event that arrives before the get_themes answer', async () => {
    let answer!: (v: unknown) => void;
    const bridge = mockBridge('win-1', { get_themes: () => new Promise((r) => (answer = r)) });
    const root = document.createElement('div');
    startTheming({ root, matchMedia: fakeMedia(false).matchMedia });
    bridge.emit('themes://changed', themesPayload({ current: 'dark' }));
    answer(themesPayload({ current: 'light' }));
    await flush();
    expect(root.style.getPropertyValue('--theme-bg')).toBe(DARK.bg);
    expect(shownTheme(normalizePayload(themesPayload({ current: 'dark' })), false).id).toBe('dark');
  });
});
