// The password vault as the pages see it: its state, its commands and events, and the checks a
// master-password form makes before it calls anything.
import { invoke, listen, type Unlisten } from '../../bridge';

export type VaultState = 'unconfigured' | 'locked' | 'unlocked';

export const VAULT_STATE_EVENT = 'tab://vault-state-changed';
export const PASSWORD_CHANGED_EVENT = 'tab://password-changed';
export const PASSWORDS_URL = 'about:passwords';

export const EMPTY_PASSWORD_TEXT = '请输入主密码';
export const MISMATCH_TEXT = '两次输入的密码不一致';
export const BUSY_TEXT = '处理中…';

export interface PasswordSummary {
  id: string;
  origin: string;
  url: string | null;
  username: string;
  title: string | null;
  note: string | null;
  otpauth: string | null;
  last_used_at: number | null;
  created_at: number;
  updated_at: number;
}

export interface PasswordEntry extends PasswordSummary {
  password: string;
}

export interface EntryEdit {
  id: string;
  username: string;
  /** Empty keeps the stored password. */
  password: string;
  url: string | null;
  title: string | null;
  note: string | null;
  otpauth: string | null;
}

export function asVaultState(v: unknown): VaultState {
  return v === 'locked' || v === 'unlocked' ? v : 'unconfigured';
}

export const vaultApi = {
  status: () => invoke('vault_status').then(asVaultState),
  setup: (password: string) => invoke('vault_setup', { password }),
  unlock: (password: string) => invoke('vault_unlock', { password }),
  lock: () => invoke('vault_lock'),
  openUnlockPopup: (winId: string) => invoke('open_vault_unlock_popup', { winId }),
  list: () => invoke('password_list'),
  get: (id: string) => invoke('password_get', { id }),
  update: (edit: EntryEdit) => invoke('password_update', { ...edit }),
  remove: (id: string) => invoke('password_delete', { id }),
  listNever: () => invoke('password_list_never'),
  removeNever: (origin: string) => invoke('password_remove_never', { origin }),
};

/** Follows the vault's state: `handler` gets each new state word. */
export function onVaultState(handler: (state: VaultState) => void): Unlisten {
  return listen<{ state?: unknown }>(VAULT_STATE_EVENT, (p) => handler(asVaultState(p?.state)));
}

/**
 * What stops a master-password form from calling: an empty password, or (when the form asks for
 * it twice) two different entries. Null when the call may go.
 */
export function masterPasswordError(password: string, confirm?: string): string | null {
  if (password === '') return EMPTY_PASSWORD_TEXT;
  if (confirm !== undefined && confirm !== password) return MISMATCH_TEXT;
  return null;
}

/** The text a list shows for an entry: its title, else its origin. */
export function entryName(e: PasswordSummary): string {
  return e.title && e.title !== '' ? e.title : e.origin;
}

export function formatTime(secs: number | null): string {
  if (secs === null || secs <= 0) return '';
  const d = new Date(secs * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}
