// The settings schema as the settings pages read it, and the settings map they edit.

export interface SettingOption {
  value: string;
  label: string;
}

export interface SettingDef {
  key: string;
  label: string;
  type: string;
  category: string;
  desc?: string;
  options?: SettingOption[];
  platform: string;
}

export type SettingsMap = Record<string, unknown>;

export type SectionId = 'general' | 'appearance' | 'advanced';

export interface Section {
  id: SectionId;
  title: string;
  url: string;
}

export const SECTIONS: readonly Section[] = [
  { id: 'general', title: '常用', url: 'about:config' },
  { id: 'appearance', title: '外观', url: 'about:appearance' },
  { id: 'advanced', title: '高级', url: 'about:advanced' },
];

export type ControlKind = 'checkbox' | 'toggle' | 'radio' | 'select' | 'textarea' | 'input';

/** Any type the pages do not know is a one-line text field. */
export function controlKind(type: string): ControlKind {
  switch (type) {
    case 'checkbox':
    case 'toggle':
    case 'radio':
    case 'select':
    case 'textarea':
      return type;
    default:
      return 'input';
  }
}

/** "appearance" and "advanced" have pages of their own; every other category is 常用. */
export function sectionOf(def: SettingDef): SectionId {
  return def.category === 'appearance' || def.category === 'advanced' ? def.category : 'general';
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Keeps the entries that carry a key and a label; fills the documented defaults. */
export function normalizeDefs(raw: unknown): SettingDef[] {
  if (!Array.isArray(raw)) return [];
  const defs: SettingDef[] = [];
  for (const entry of raw) {
    if (!isRecord(entry) || typeof entry.key !== 'string' || typeof entry.label !== 'string') continue;
    const def: SettingDef = {
      key: entry.key,
      label: entry.label,
      type: typeof entry.type === 'string' ? entry.type : 'input',
      category: typeof entry.category === 'string' ? entry.category : 'general',
      platform: typeof entry.platform === 'string' ? entry.platform : '',
    };
    if (typeof entry.desc === 'string') def.desc = entry.desc;
    if (Array.isArray(entry.options)) {
      def.options = entry.options
        .filter(isRecord)
        .filter((o) => typeof o.value === 'string' && typeof o.label === 'string')
        .map((o) => ({ value: o.value as string, label: o.label as string }));
    }
    defs.push(def);
  }
  return defs;
}

export interface SettingGroup {
  /** The first dotted part of the keys in it. */
  name: string;
  defs: SettingDef[];
}

/** The definitions of one page, grouped by the first dotted part of their key, in schema order. */
export function groupDefs(defs: SettingDef[], section: SectionId): SettingGroup[] {
  const groups: SettingGroup[] = [];
  const byName = new Map<string, SettingGroup>();
  for (const def of defs) {
    if (sectionOf(def) !== section) continue;
    const name = def.key.split('.')[0];
    let group = byName.get(name);
    if (!group) {
      group = { name, defs: [] };
      byName.set(name, group);
      groups.push(group);
    }
    group.defs.push(def);
  }
  return groups;
}

const GROUP_TITLES: Record<string, string> = {
  address_bar: '地址栏',
  browser: '浏览器',
  desk: '桌面',
  dogfood: '图片查看器',
  download: '下载',
  funcbar: '功能栏',
  history: '历史记录',
  log: '日志',
  memo: '随手记',
  password: '密码',
  screenshot: '截图',
  sidebar: '侧栏',
  view_source: '源代码',
  webview: '网页输入',
  win: '窗口',
};

export function groupTitle(name: string): string {
  return GROUP_TITLES[name] ?? name;
}

/** A stored value as the text its control shows; values of other JSON types read as text too. */
export function settingText(map: SettingsMap, key: string): string {
  const value = map[key];
  if (typeof value === 'string') return value;
  if (typeof value === 'boolean' || typeof value === 'number') return String(value);
  return '';
}

/** Switches are the strings "true" and "false"; a JSON boolean counts as well. */
export function settingOn(map: SettingsMap, key: string): boolean {
  const value = map[key];
  return value === true || value === 'true';
}

/** The whole map with one value changed: `set_settings` always takes the complete map. */
export function withSetting(map: SettingsMap, key: string, value: string): SettingsMap {
  return { ...map, [key]: value };
}
