// The edits of the themes page, as pure functions from the payload held to the `data` sent to
// `set_themes`. `builtin` never goes back: it is the native side's.
import {
  builtinColors,
  THEME_KEYS,
  type StoredTheme,
  type ThemeColors,
  type ThemeEntry,
  type ThemesFile,
  type ThemesPayload,
} from '../../theme/theme';

export const NEW_THEME_NAME = '自定义主题';
export const COPY_SUFFIX = ' 副本';

export function toFile(p: ThemesPayload): ThemesFile {
  return {
    mode: p.mode,
    current: p.current,
    light: p.light,
    dark: p.dark,
    themes: p.themes.map((t) => ({ ...t, colors: { ...t.colors } })),
  };
}

export function setMode(p: ThemesPayload, mode: 'auto' | 'user'): ThemesFile {
  return { ...toFile(p), mode };
}

/** Choosing a theme sets `current`, and `light` or `dark` after the theme's kind. */
export function selectTheme(p: ThemesPayload, theme: Pick<ThemeEntry, 'id' | 'kind'>): ThemesFile {
  const file = { ...toFile(p), current: theme.id };
  if (theme.kind === 'dark') file.dark = theme.id;
  else file.light = theme.id;
  return file;
}

/** The theme shown in mode "auto" under a light or a dark system scheme. */
export function setAutoChoice(p: ThemesPayload, which: 'light' | 'dark', id: string): ThemesFile {
  return { ...toFile(p), [which]: id };
}

function fullColors(colors: ThemeColors): ThemeColors {
  const out: ThemeColors = {};
  for (const { key } of THEME_KEYS) if (typeof colors[key] === 'string') out[key] = colors[key];
  return out;
}

/**
 * Saves an edit. A built-in theme keeps only the keys that differ from its built-in values (and no
 * entry at all when none differ); a theme of the user's own keeps every key.
 */
export function saveTheme(
  p: ThemesPayload,
  theme: { id: string; builtin: boolean; name: string; kind: string },
  colors: ThemeColors,
): ThemesFile {
  const file = toFile(p);
  if (theme.builtin) {
    const base = builtinColors(p, theme.id);
    const diff: ThemeColors = {};
    for (const { key } of THEME_KEYS) {
      const v = colors[key];
      if (typeof v === 'string' && v !== base[key]) diff[key] = v;
    }
    const isOverride = (t: StoredTheme) => t.builtin && t.id === theme.id;
    const at = file.themes.findIndex(isOverride);
    file.themes = file.themes.filter((t) => !isOverride(t));
    if (Object.keys(diff).length > 0) {
      // The override keeps its place in the list.
      file.themes.splice(at >= 0 ? at : file.themes.length, 0, {
        id: theme.id,
        name: p.builtin[theme.id]?.name || theme.name,
        kind: theme.id,
        builtin: true,
        colors: diff,
      });
    }
    return file;
  }
  const entry: StoredTheme = {
    id: theme.id,
    name: theme.name,
    kind: theme.kind,
    builtin: false,
    colors: fullColors(colors),
  };
  const at = file.themes.findIndex((t) => !t.builtin && t.id === theme.id);
  if (at >= 0) file.themes[at] = entry;
  else file.themes.push(entry);
  return file;
}

/** Drops a built-in theme's override: it shows its built-in values again. */
export function resetBuiltin(p: ThemesPayload, id: string): ThemesFile {
  const file = toFile(p);
  file.themes = file.themes.filter((t) => !(t.builtin && t.id === id));
  return file;
}

/**
 * Deletes a theme of the user's own; every choice that named it falls back to a built-in theme in
 * the same change.
 */
export function deleteTheme(p: ThemesPayload, id: string): ThemesFile {
  const file = toFile(p);
  const victim = file.themes.find((t) => !t.builtin && t.id === id);
  if (!victim) return file;
  file.themes = file.themes.filter((t) => t !== victim);
  if (file.current === id) file.current = victim.kind === 'dark' ? 'dark' : 'light';
  if (file.light === id) file.light = 'light';
  if (file.dark === id) file.dark = 'dark';
  return file;
}

/** A new theme of the user's own, starting from the built-in light values. */
export function newTheme(p: ThemesPayload, id: string): ThemesFile {
  const file = toFile(p);
  file.themes.push({
    id,
    name: NEW_THEME_NAME,
    kind: 'light',
    builtin: false,
    colors: fullColors(builtinColors(p, 'light')),
  });
  return file;
}

/** A copy of any theme as a theme of the user's own. */
export function copyTheme(p: ThemesPayload, source: ThemeEntry, id: string): ThemesFile {
  const file = toFile(p);
  file.themes.push({
    id,
    name: source.name + COPY_SUFFIX,
    kind: source.kind === 'dark' ? 'dark' : 'light',
    builtin: false,
    colors: fullColors(source.colors),
  });
  return file;
}

/** The payload after a change was sent, before the native side's event confirms it. */
export function applyFile(p: ThemesPayload, file: ThemesFile): ThemesPayload {
  return { ...file, builtin: p.builtin };
}

export function randomId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(b);
  else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
