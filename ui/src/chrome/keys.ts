// The chrome page's keyboard shortcuts: the user's shortcut map first, then fixed aliases that
// every browser has. It sees the keys pressed in the chrome page itself; keys pressed while a
// tab's web view has the keyboard are matched by the same table in src/win/keys.cpp, which gives
// the keyboard back to the chrome and sends the action as `win://shortcut`. Change both together.
import { canonicalAccelerator, keyName } from './accelerator';

export type ShortcutMap = Record<string, string>;

/** The actions of the shortcut map that the chrome handles (every one but `settings`). */
export const MAP_ACTIONS = [
  'close_tab',
  'close_win',
  'find',
  'focus_url',
  'memo',
  'new_tab',
  'new_window',
  'next_tab',
  'prev_tab',
  'reload',
  'reload_hard',
  'reopen_tab',
  'zoom_in',
  'zoom_out',
  'zoom_reset',
  'add_bookmark',
  'view_source',
  'submit_url_com',
] as const;

export type MapAction = (typeof MAP_ACTIONS)[number];

export type Action =
  | MapAction
  | 'back'
  | 'forward'
  | 'tab_1'
  | 'tab_2'
  | 'tab_3'
  | 'tab_4'
  | 'tab_5'
  | 'tab_6'
  | 'tab_7'
  | 'tab_8'
  | 'tab_last';

/** Chords every window knows besides the map; a map entry on the same chord wins. */
export const ALIASES: readonly { chord: string; action: Action }[] = [
  { chord: 'Ctrl+T', action: 'new_tab' },
  { chord: 'Ctrl+PageDown', action: 'next_tab' },
  { chord: 'Ctrl+PageUp', action: 'prev_tab' },
  { chord: 'Alt+D', action: 'focus_url' },
  { chord: 'F6', action: 'focus_url' },
  { chord: 'F5', action: 'reload' },
  { chord: 'Ctrl+F5', action: 'reload_hard' },
  { chord: 'Shift+F5', action: 'reload_hard' },
  { chord: 'Ctrl+Shift+=', action: 'zoom_in' },
  { chord: 'Ctrl+KP_Add', action: 'zoom_in' },
  { chord: 'Ctrl+KP_Subtract', action: 'zoom_out' },
  { chord: 'Ctrl+KP_0', action: 'zoom_reset' },
  { chord: 'Alt+Left', action: 'back' },
  { chord: 'Alt+Right', action: 'forward' },
  { chord: 'Ctrl+1', action: 'tab_1' },
  { chord: 'Ctrl+2', action: 'tab_2' },
  { chord: 'Ctrl+3', action: 'tab_3' },
  { chord: 'Ctrl+4', action: 'tab_4' },
  { chord: 'Ctrl+5', action: 'tab_5' },
  { chord: 'Ctrl+6', action: 'tab_6' },
  { chord: 'Ctrl+7', action: 'tab_7' },
  { chord: 'Ctrl+8', action: 'tab_8' },
  { chord: 'Ctrl+9', action: 'tab_last' },
];

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const KEYPAD: Record<string, string> = {
  NumpadAdd: 'KP_Add',
  NumpadSubtract: 'KP_Subtract',
  NumpadMultiply: 'KP_Multiply',
  NumpadDivide: 'KP_Divide',
  NumpadEnter: 'Enter',
};

/** The physical key's name: keypad keys by their own names, the rest as the shortcut page records them. */
export function physicalKeyName(code: string): string | null {
  const digit = /^Numpad([0-9])$/.exec(code);
  if (digit) return `KP_${digit[1]}`;
  return KEYPAD[code] ?? keyName(code);
}

/** The canonical chords a press stands for: usually one; "+" chords for the = key and keypad plus. */
export function pressChords(p: KeyPress): string[] {
  if (p.metaKey) return [];
  const name = physicalKeyName(p.code);
  if (!name) return [];
  const mods = (p.ctrlKey ? 'Ctrl+' : '') + (p.altKey ? 'Alt+' : '') + (p.shiftKey ? 'Shift+' : '');
  const out = [canonicalAccelerator(mods + name)];
  // "Ctrl++" in a map names the plus sign: Shift with the = key, or the keypad's plus.
  const plusMods = (p.ctrlKey ? 'Ctrl+' : '') + (p.altKey ? 'Alt+' : '');
  if ((name === '=' && p.shiftKey) || name === 'KP_Add') out.push(canonicalAccelerator(`${plusMods}++`));
  return out;
}

/** The action of a press: a map entry (but `settings`) first, then the aliases; null for none. */
export function matchAction(p: KeyPress, map: ShortcutMap, inAddressBar = false): Action | null {
  const chords = pressChords(p);
  if (!chords.length) return null;
  for (const action of MAP_ACTIONS) {
    const accel = map[action];
    if (typeof accel !== 'string' || !accel.trim()) continue;
    if (!chords.includes(canonicalAccelerator(accel))) continue;
    if (action === 'submit_url_com' && !inAddressBar) continue;
    return action;
  }
  // A chord the user gave to `settings` (or to any other key of the map) is not an alias any more.
  for (const accel of Object.values(map)) {
    if (typeof accel === 'string' && accel.trim() && chords.includes(canonicalAccelerator(accel))) return null;
  }
  for (const alias of ALIASES) {
    if (chords.includes(canonicalAccelerator(alias.chord))) return alias.action;
  }
  return null;
}
