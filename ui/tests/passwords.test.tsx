import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import type { ChromeContext } from '../src/chrome/registry';
import { LockButton } from '../src/pages/passwords/LockButton';
import { masterPasswordError, MISMATCH_TEXT, EMPTY_PASSWORD_TEXT } from '../src/pages/passwords/model';
import { PasswordsPage } from '../src/pages/passwords/PasswordsPage';
import { VaultUnlockPopup } from '../src/pages/passwords/VaultUnlockPopup';
import { deferred, mockBridge } from './mockBridge';

const input = (id: string) => document.getElementById(id) as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.input(input(id), { target: { value } });
const submit = () => document.getElementById('vault-submit') as HTMLButtonElement;

describe('master password checks', () => {
  it.each([
    ['', undefined, EMPTY_PASSWORD_TEXT],
    ['', '', EMPTY_PASSWORD_TEXT],
    ['a', 'b', MISMATCH_TEXT],
    ['a', 'a', null],
    ['a', undefined, null],
    [' ', ' ', null],
  ])('%j / %j gives %j', (pw, confirm, expected) => {
    expect(masterPasswordError(pw, confirm)).toBe(expected);
  });
});

describe('the unlock popup', () => {
  it('sets a vault up with its texts, refusing empty and different entries without a call', async () => {
    const pending = deferred<null>();
    const bridge = mockBridge('popup-vault-unlock-3-win-1', {
      vault_status: () => 'unconfigured',
      vault_setup: () => pending.promise,
    });
    render(<VaultUnlockPopup />);
    await screen.findByText('创建主密码');
    screen.getByText('首次使用：设置主密码后，密码条目将用其派生的密钥加密存储。');
    screen.getByText('主密码');
    screen.getByText('确认密码');
    expect(submit().textContent).toBe('创建');
    expect(submit().title).toBe('创建主密码并解锁密码库');
    await waitFor(() => expect(document.activeElement).toBe(input('vault-password')));

    fireEvent.click(submit());
    await screen.findByText('请输入主密码');
    type('vault-password', 'one');
    type('vault-confirm', 'two');
    fireEvent.click(submit());
    await screen.findByText('两次输入的密码不一致');
    expect(bridge.argsOf('vault_setup')).toEqual([]);

    type('vault-confirm', 'one');
    fireEvent.submit(input('vault-confirm').form!);
    await waitFor(() => expect(submit().textContent).toBe('处理中…'));
    expect(submit().disabled).toBe(true);
    expect(bridge.argsOf('vault_setup')).toEqual([{ password: 'one' }]);
    pending.resolve(null);
    await waitFor(() => expect(bridge.argsOf('plugin:window|close').length).toBe(1));
  });

  it('unlocks, shows the error under the field and stays open', async () => {
    const bridge = mockBridge('popup-vault-unlock-3-win-1', {
      vault_status: () => 'locked',
      vault_unlock: () => {
        throw '密码库建表失败（密钥不符或文件损坏）: file is not a database';
      },
    });
    render(<VaultUnlockPopup />);
    await screen.findByText('解锁密码库', { selector: 'h2' });
    expect(document.getElementById('vault-confirm')).toBeNull();
    expect(submit().title).toBe('解锁密码库');
    type('vault-password', 'px');
    fireEvent.click(submit());
    await screen.findByText('密码库建表失败（密钥不符或文件损坏）: file is not a database');
    expect(submit().disabled).toBe(false);
    expect(submit().textContent).toBe('解锁');
    expect(bridge.argsOf('plugin:window|close')).toEqual([]);

    fireEvent.click(document.getElementById('vault-cancel')!);
    await waitFor(() => expect(bridge.argsOf('plugin:window|close').length).toBe(1));
  });

  it('closes at once on an unlocked vault and on Escape', async () => {
    let bridge = mockBridge('popup-vault-unlock-3-win-1', { vault_status: () => 'unlocked' });
    const first = render(<VaultUnlockPopup />);
    await waitFor(() => expect(bridge.argsOf('plugin:window|close').length).toBe(1));
    first.unmount();

    bridge = mockBridge('popup-vault-unlock-3-win-1', { vault_status: () => 'locked' });
    render(<VaultUnlockPopup />);
    await screen.findByText('解锁', { selector: 'button' });
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(bridge.argsOf('plugin:window|close').length).toBe(1));
  });
});

describe('about:passwords', () => {
  it('sets up inline with its own texts, then lists the entries', async () => {
    let state = 'unconfigured';
    const bridge = mockBridge('win-1', {
      vault_status: () => state,
      vault_setup: () => {
        state = 'unlocked';
        return null;
      },
      password_list: () => [
        {
          id: 'e1',
          origin: 'https://a.test',
          url: null,
          username: '<b>ann</b>',
          title: null,
          note: null,
          otpauth: null,
          last_used_at: null,
          created_at: 1,
          updated_at: 1_700_000_000,
        },
      ],
      password_list_never: () => ['http://z.test'],
    });
    render(<PasswordsPage />);
    await screen.findByText('创建主密码');
    screen.getByText('确认主密码');
    expect(submit().textContent).toBe('创建并解锁');
    await waitFor(() => expect(document.activeElement).toBe(input('vault-password')));
    type('vault-password', 'a');
    type('vault-confirm', 'b');
    fireEvent.click(submit());
    await screen.findByText('两次输入的密码不一致');
    type('vault-confirm', 'a');
    fireEvent.click(submit());
    // Stored texts show as text.
    await screen.findByText('<b>ann</b>');
    screen.getByText('https://a.test');
    screen.getByText('http://z.test');
    expect(bridge.argsOf('vault_setup')).toEqual([{ password: 'a' }]);
    // The password is fetched only when asked for.
    expect(bridge.argsOf('password_get')).toEqual([]);
  });

  it('reloads on the vault events', async () => {
    let state = 'unlocked';
    const bridge = mockBridge('win-1', {
      vault_status: () => state,
      password_list: () => [],
      password_list_never: () => [],
    });
    render(<PasswordsPage />);
    await screen.findByText('尚未保存密码');
    state = 'locked';
    bridge.emit('tab://vault-state-changed', { state: 'locked' });
    await screen.findByText('解锁密码库', { selector: 'h2' });
    state = 'unlocked';
    bridge.emit('tab://password-changed', { origin: 'https://a', username: '' });
    await screen.findByText('尚未保存密码');
  });
});

describe('the lock button', () => {
  const ctx: ChromeContext = { winId: 'win-2', activeTab: () => null };
  const button = () => document.getElementById('fb-vault') as HTMLButtonElement;

  it('follows the three states', async () => {
    const bridge = mockBridge('win-2', {
      vault_status: () => 'unconfigured',
      vault_lock: () => null,
      open_vault_unlock_popup: () => null,
    });
    render(<LockButton ctx={ctx} />);
    await waitFor(() => expect(bridge.argsOf('vault_status').length).toBe(1));
    expect(button().title).toBe('请先创建主密码');
    expect(button().disabled).toBe(true);

    bridge.emit('tab://vault-state-changed', { state: 'unlocked' });
    await waitFor(() => expect(button().title).toBe('锁定密码库'));
    expect(button().disabled).toBe(false);
    fireEvent.click(button());
    await waitFor(() => expect(bridge.argsOf('vault_lock')).toEqual([{}]));

    bridge.emit('tab://vault-state-changed', { state: 'locked' });
    await waitFor(() => expect(button().title).toBe('解锁密码库'));
    fireEvent.click(button());
    await waitFor(() => expect(bridge.argsOf('open_vault_unlock_popup')).toEqual([{ winId: 'win-2' }]));
  });
});
