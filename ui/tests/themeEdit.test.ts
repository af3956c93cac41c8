import { describe, expect, it } from 'vitest';
import { normalizePayload, themeList, type ThemesPayload } from '../src/theme/theme';
import {
  copyTheme,
  deleteTheme,
  newTheme,
  resetBuiltin,
  saveTheme,
  selectTheme,
  setMode,
} from '../src/pages/themes/themeEdit';
import { DARK, LIGHT, themesPayload } from './fixtures';

const payload = (over: Record<string, unknown> = {}): ThemesPayload => normalizePayload(themesPayload(over));
const own = (id: string, kind: string) => ({ id, name: id, kind, builtin: false, colors: { ...(kind === 'dark' ? DARK : LIGHT) } });

describe('theme edits', () => {
  it('never sends builtin back', () => {
    expect(Object.keys(setMode(payload(), 'auto'))).toEqual(['mode', 'current', 'light', 'dark', 'themes']);
  });

  it.each([
    ['a dark theme sets current and dark', 'dark', { current: 'u1', light: 'light', dark: 'u1' }],
    ['a light theme sets current and light', 'light', { current: 'u1', light: 'u1', dark: 'dark' }],
  ])('choosing %s', (_name, kind, expected) => {
    const file = selectTheme(payload({ themes: [own('u1', kind)] }), { id: 'u1', kind });
    expect({ current: file.current, light: file.light, dark: file.dark }).toEqual(expected);
  });

  it('stores only the changed keys of a built-in theme, and drops an override with none', () => {
    const p = payload();
    const edited = saveTheme(p, { id: 'dark', builtin: true, name: '深色', kind: 'dark' }, { ...DARK, accent: '#00ff00' });
    expect(edited.themes).toEqual([{ id: 'dark', name: '深色', kind: 'dark', builtin: true, colors: { accent: '#00ff00' } }]);

    const reverted = saveTheme({ ...p, themes: edited.themes }, { id: 'dark', builtin: true, name: '深色', kind: 'dark' }, { ...DARK });
    expect(reverted.themes).toEqual([]);
    expect(resetBuiltin({ ...p, themes: edited.themes }, 'dark').themes).toEqual([]);
  });

  it('stores every key of a theme of the user\'s own', () => {
    const p = payload({ themes: [own('u1', 'light')] });
    const file = saveTheme(p, { id: 'u1', builtin: false, name: '新名字', kind: 'dark' }, { ...LIGHT, bg: '#123456' });
    expect(file.themes).toHaveLength(1);
    expect(file.themes[0]).toMatchObject({ id: 'u1', name: '新名字', kind: 'dark', builtin: false });
    expect(Object.keys(file.themes[0].colors)).toHaveLength(28);
    expect(file.themes[0].colors.bg).toBe('#123456');
  });

  it('moves every choice that named a deleted theme back to a built-in one', () => {
    const p = payload({ current: 'u1', light: 'u2', dark: 'u1', themes: [own('u1', 'dark'), own('u2', 'light')] });
    const file = deleteTheme(p, 'u1');
    expect(file.themes.map((t) => t.id)).toEqual(['u2']);
    expect({ current: file.current, light: file.light, dark: file.dark }).toEqual({ current: 'dark', light: 'u2', dark: 'dark' });
  });

  it('names new themes and copies as the editor does', () => {
    const p = payload();
    expect(newTheme(p, 'n1').themes[0]).toMatchObject({ id: 'n1', name: '自定义主题', kind: 'light', builtin: false });
    const dark = themeList(p)[1];
    const copy = copyTheme(p, dark, 'c1').themes[0];
    expect(copy).toMatchObject({ id: 'c1', name: '深色 副本', kind: 'dark', builtin: false });
    expect(copy.colors).toEqual(DARK);
  });
});
