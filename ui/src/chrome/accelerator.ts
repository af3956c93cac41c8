// Accelerator texts ("Ctrl+Shift+T", "Ctrl+,") as the shortcut page records and compares them.

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export interface Recorded {
  /** What to show: the modifiers held so far, and the key once one is pressed. */
  text: string;
  /** A key with Ctrl or Alt (or a function key) was pressed: the text can be saved. */
  complete: boolean;
}

const PUNCTUATION: Record<string, string> = {
  Minus: '-',
  Equal: '=',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Backquote: '`',
};

const NAMED: Record<string, string> = {
  Enter: 'Enter',
  NumpadEnter: 'Enter',
  Tab: 'Tab',
  Space: 'Space',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Insert: 'Insert',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Escape: 'Escape',
};

const MODIFIER_CODES = new Set([
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'ShiftLeft',
  'ShiftRight',
  'MetaLeft',
  'MetaRight',
  'OSLeft',
  'OSRight',
]);

/**
 * The name of the physical key, independent of Shift and of the keyboard layout's shifted
 * characters (Shift+1 stays "1"); null for keys a shortcut cannot use.
 */
export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  return PUNCTUATION[code] ?? NAMED[code] ?? null;
}

export function isModifierCode(code: string): boolean {
  return MODIFIER_CODES.has(code);
}

function modifierText(p: KeyPress): string {
  return (p.ctrlKey ? 'Ctrl+' : '') + (p.altKey ? 'Alt+' : '') + (p.shiftKey ? 'Shift+' : '');
}

/** Turns one key press into the accelerator text; null when the press cannot make one. */
export function recordKeyPress(p: KeyPress): Recorded | null {
  // The Super key is not one of the accelerator modifiers the program uses.
  if (p.metaKey) return null;
  const mods = modifierText(p);
  if (isModifierCode(p.code) || p.key === 'Control' || p.key === 'Alt' || p.key === 'Shift') {
    return { text: mods, complete: false };
  }
  const name = keyName(p.code);
  if (!name) return null;
  const functionKey = /^F\d+$/.test(name);
  return { text: mods + name, complete: functionKey || p.ctrlKey || p.altKey };
}

const CTRL_NAMES = new Set(['ctrl', 'control', 'cmd', 'cmdorctrl', 'commandorcontrol', 'win']);
const ALT_NAMES = new Set(['alt', 'option']);

/** A canonical form for comparing: modifiers as a set, key case-insensitive; empty for none. */
export function canonicalAccelerator(text: string): string {
  const trimmed = text.trim();
  if (!trimmed) return '';
  // "Ctrl++" names the plus key: the last part is whatever follows the last separator.
  const parts = trimmed.endsWith('++') ? [...trimmed.slice(0, -2).split('+'), '+'] : trimmed.split('+');
  const key = (parts.pop() ?? '').toLowerCase();
  const mods = new Set<string>();
  for (const raw of parts) {
    const m = raw.trim().toLowerCase();
    if (CTRL_NAMES.has(m)) mods.add('ctrl');
    else if (ALT_NAMES.has(m)) mods.add('alt');
    else if (m === 'shift') mods.add('shift');
    else if (m) mods.add(m);
  }
  return [...[...mods].sort(), key].join('+');
}

export function sameAccelerator(a: string, b: string): boolean {
  const ca = canonicalAccelerator(a);
  return ca !== '' && ca === canonicalAccelerator(b);
}
