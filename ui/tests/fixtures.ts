// Data as the native side sends it, cut down to what the tests need.
export const LIGHT = {
  bg: '#ffffff',
  'bg-deep': '#f0f2f4',
  fg: '#202124',
  'fg-soft': '#3c4043',
  'fg-deep': '#000000',
  muted: '#5f6368',
  accent: '#1a73e8',
  'accent-fg': '#ffffff',
  'accent-soft': '#e8f0fe',
  hover: '#e8eaed',
  border: '#e2e4e8',
  input: '#ffffff',
  scrim: 'rgba(0, 0, 0, 0.4)',
  scrollbar: '#c4c9cc',
  danger: '#d93025',
  'danger-soft': '#fce8e6',
  success: '#188038',
  'success-soft': '#e6f4ea',
  info: '#1a73e8',
  'info-soft': '#e8f0fe',
  warning: '#b06000',
  'warning-soft': '#fef7e0',
  'internal-ctlbar-bgcolor': '#eeeeee',
  'text-xs': '10px',
  'text-sm': '12px',
  'text-base': '14px',
  'text-lg': '16px',
  'text-xl': '18px',
};

export const DARK = {
  ...LIGHT,
  bg: '#2d2e33',
  'bg-deep': '#232429',
  fg: '#e4e4e7',
  'fg-soft': '#b3b6bc',
  'fg-deep': '#ffffff',
  muted: '#9ca3af',
  accent: '#3b82f6',
  'accent-soft': 'rgba(59, 130, 246, 0.18)',
  hover: '#35363b',
  border: '#414247',
  input: '#3c4043',
  scrim: 'rgba(0, 0, 0, 0.5)',
  scrollbar: '#52535a',
  danger: '#f28b82',
  'danger-soft': 'rgba(242, 139, 130, 0.15)',
  success: '#81c995',
  'success-soft': 'rgba(129, 201, 149, 0.15)',
  info: '#8ab4f8',
  'info-soft': 'rgba(138, 180, 248, 0.15)',
  warning: '#fdd663',
  'warning-soft': 'rgba(253, 214, 99, 0.15)',
};

export function themesPayload(over: Record<string, unknown> = {}) {
  return {
    mode: 'user',
    current: 'light',
    light: 'light',
    dark: 'dark',
    themes: [],
    builtin: { dark: { name: '深色', colors: { ...DARK } }, light: { name: '浅色', colors: { ...LIGHT } } },
    ...over,
  };
}

export const SCHEMA = [
  {
    key: 'browser.startup.mode',
    label: '启动时',
    type: 'radio',
    category: 'general',
    options: [
      { value: 'new-tab', label: '打开新标签页' },
      { value: 'homepage', label: '打开主页' },
    ],
    platform: '',
  },
  { key: 'browser.startup.homepage', label: '主页', type: 'input', category: 'general', desc: '留空则使用空白页', platform: '' },
  { key: 'address_bar.scheme', label: '缺省地址栏协议', type: 'radio', category: 'general', options: [{ value: 'https', label: 'HTTPS' }, { value: 'http', label: 'HTTP' }], platform: '' },
  { key: 'win.startup.mode', label: '启动窗口模式', type: 'radio', category: 'appearance', options: [{ value: 'normal', label: '正常大小' }, { value: 'maximized', label: '最大化' }], platform: '' },
  { key: 'view_source.wrap', label: '源码页自动换行', type: 'checkbox', category: 'appearance', platform: '' },
  { key: 'funcbar.show', label: '显示功能栏', type: 'toggle', category: 'advanced', platform: '' },
  { key: 'log.enabled', label: '日志记录', type: 'toggle', category: 'advanced', platform: '' },
  { key: 'memo.autosave_min', label: '随手记自动保存间隔', type: 'input', category: 'advanced', platform: '' },
];

export const SETTINGS = {
  'address_bar.scheme': 'https',
  'browser.startup.homepage': 'about:blank',
  'browser.startup.mode': 'new-tab',
  'funcbar.show': 'true',
  'log.enabled': 'false',
  'memo.autosave_min': '3',
  'bookmarks.last_parent': '7',
};
