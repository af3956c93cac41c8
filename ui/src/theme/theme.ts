// Themes as the pages use them: the list offered, the theme shown, and the `--theme-<key>` CSS
// variables every page draws from.

export type ThemeColors = Record<string, string>;

export interface StoredTheme {
  id: string;
  name: string;
  kind: string;
  builtin: boolean;
  colors: ThemeColors;
}

export interface BuiltinTheme {
  name: string;
  colors: ThemeColors;
}

/** What `set_themes` takes as `data`. */
export interface ThemesFile {
  mode: string;
  current: string;
  light: string;
  dark: string;
  themes: StoredTheme[];
}

/** The reply of `get_themes` and the payload of `themes://changed`. */
export interface ThemesPayload extends ThemesFile {
  builtin: Record<string, BuiltinTheme>;
}

/** A theme as offered to the user, with its full resolved style table. */
export interface ThemeEntry {
  id: string;
  name: string;
  kind: string;
  builtin: boolean;
  colors: ThemeColors;
}

/** The 28 style keys in the order of the built-in themes, with the editor's label for each. */
export const THEME_KEYS: readonly { key: string; label: string; size?: true }[] = [
  { key: 'bg', label: '背景色' },
  { key: 'bg-deep', label: '背景色(深一层)' },
  { key: 'fg', label: '前景文字色' },
  { key: 'fg-soft', label: '前景文字色(弱化)' },
  { key: 'fg-deep', label: '前景文字色(强化)' },
  { key: 'muted', label: '安静色' },
  { key: 'accent', label: '强调色' },
  { key: 'accent-fg', label: '强调色前景' },
  { key: 'accent-soft', label: '强调弱化背景' },
  { key: 'hover', label: '悬停背景色' },
  { key: 'border', label: '边框色' },
  { key: 'input', label: '输入框背景色' },
  { key: 'scrim', label: '模态遮罩色' },
  { key: 'scrollbar', label: '滚动条滑块色' },
  { key: 'danger', label: '危险色' },
  { key: 'danger-soft', label: '危险弱化背景' },
  { key: 'success', label: '成功色' },
  { key: 'success-soft', label: '成功弱化背景' },
  { key: 'info', label: '进行中色' },
  { key: 'info-soft', label: '进行中弱化背景' },
  { key: 'warning', label: '警示色' },
  { key: 'warning-soft', label: '警示弱化背景' },
  { key: 'internal-ctlbar-bgcolor', label: '内部页 CtlBar 背景色' },
  { key: 'text-xs', label: '字号-超小', size: true },
  { key: 'text-sm', label: '字号-小', size: true },
  { key: 'text-base', label: '字号-正文', size: true },
  { key: 'text-lg', label: '字号-大', size: true },
  { key: 'text-xl', label: '字号-超大', size: true },
];

export const BUILTIN_IDS = ['light', 'dark'] as const;
const BUILTIN_FALLBACK_NAMES: Record<string, string> = { light: '浅色', dark: '深色' };

export const CSS_VAR_PREFIX = '--theme-';

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function stringMap(v: unknown): ThemeColors {
  const out: ThemeColors = {};
  if (!isRecord(v)) return out;
  for (const [k, val] of Object.entries(v)) if (typeof val === 'string') out[k] = val;
  return out;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** Reads a payload defensively: what the native side sends is trusted in shape, not in content. */
export function normalizePayload(raw: unknown): ThemesPayload {
  const r = isRecord(raw) ? raw : {};
  const themes: StoredTheme[] = Array.isArray(r.themes)
    ? r.themes.filter(isRecord).map((t) => ({
        id: text(t.id),
        name: text(t.name),
        kind: text(t.kind),
        builtin: t.builtin === true,
        colors: stringMap(t.colors),
      }))
    : [];
  const builtin: Record<string, BuiltinTheme> = {};
  if (isRecord(r.builtin)) {
    for (const [id, b] of Object.entries(r.builtin)) {
      if (isRecord(b)) builtin[id] = { name: text(b.name), colors: stringMap(b.colors) };
    }
  }
  return {
    mode: text(r.mode),
    current: text(r.current),
    light: text(r.light),
    dark: text(r.dark),
    themes,
    builtin,
  };
}

export function builtinColors(payload: ThemesPayload, id: string): ThemeColors {
  return { ...(payload.builtin[id]?.colors ?? {}) };
}

/** The built-in light and dark themes (with their overrides), then the user's own themes. */
export function themeList(payload: ThemesPayload): ThemeEntry[] {
  const list: ThemeEntry[] = BUILTIN_IDS.map((id) => {
    const override = payload.themes.find((t) => t.builtin && t.id === id);
    return {
      id,
      name: payload.builtin[id]?.name || BUILTIN_FALLBACK_NAMES[id],
      kind: id,
      builtin: true,
      colors: { ...builtinColors(payload, id), ...(override?.colors ?? {}) },
    };
  });
  for (const t of payload.themes) {
    if (t.builtin) continue;
    list.push({
      id: t.id,
      name: t.name,
      kind: t.kind,
      builtin: false,
      colors: { ...builtinColors(payload, t.kind), ...t.colors },
    });
  }
  return list;
}

/** The id of the theme the page shows. */
export function shownThemeId(payload: ThemesPayload, prefersDark: boolean): string {
  const ids = new Set(themeList(payload).map((t) => t.id));
  if (payload.mode === 'auto') {
    const wanted = prefersDark ? payload.dark : payload.light;
    return ids.has(wanted) ? wanted : prefersDark ? 'dark' : 'light';
  }
  return ids.has(payload.current) ? payload.current : 'light';
}

export function shownTheme(payload: ThemesPayload, prefersDark: boolean): ThemeEntry {
  const id = shownThemeId(payload, prefersDark);
  const list = themeList(payload);
  return list.find((t) => t.id === id) ?? list[0];
}

/** Sets every `--theme-<key>`; a key the theme lacks is removed so the style sheet's default shows. */
export function applyThemeColors(colors: ThemeColors, root: HTMLElement): void {
  for (const { key } of THEME_KEYS) {
    const value = colors[key];
    if (typeof value === 'string' && value !== '') root.style.setProperty(CSS_VAR_PREFIX + key, value);
    else root.style.removeProperty(CSS_VAR_PREFIX + key);
  }
}
