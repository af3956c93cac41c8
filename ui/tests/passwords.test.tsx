import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import type { ChromeContext } from '../src/chrome/registry';
import { LockButton, prepareLockButton } from '../src/pages/passwords/LockButton';
import { masterPasswordError, MISMATCH_TEXT, EMPTY_PASSWORD_TEXT } from '../src/pages/passwords/model';
import { PasswordsPage } from '../src/pages/passwords/PasswordsPage';
import { SavePasswordPopup } from '../src/pages/passwords/SavePasswordPopup';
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
    expect(document.activeElement).toBe(input('vault-password'));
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
    // A click on the row's text opens its details, as its check box does.
    expect(document.getElementById('password-details')).toBeNull();
    fireEvent.click(screen.getByText('<b>ann</b>'));
    await waitFor(() => expect(document.getElementById('password-details')).not.toBeNull());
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
    const icon = () => button().querySelector('.icon') as HTMLElement;
    await waitFor(() => expect(bridge.argsOf('vault_status').length).toBe(1));
    expect(button().title).toBe('请先创建主密码');
    expect(button().disabled).toBe(true);
    // Drawn from the embedded icon set, not a font's emoji.
    expect(button().textContent).toBe('');
    expect(icon().dataset.icon).toBe('locked');

    bridge.emit('tab://vault-state-changed', { state: 'unlocked' });
    await waitFor(() => expect(button().title).toBe('锁定密码库'));
    expect(icon().dataset.icon).toBe('unlocked');
    expect(button().disabled).toBe(false);
    fireEvent.click(button());
    await waitFor(() => expect(bridge.argsOf('vault_lock')).toEqual([{}]));

    const unlockedMask = icon().style.maskImage;
    bridge.emit('tab://vault-state-changed', { state: 'locked' });
    await waitFor(() => expect(button().title).toBe('解锁密码库'));
    expect(icon().style.maskImage).not.toBe(unlockedMask);
    fireEvent.click(button());
    await waitFor(() => expect(bridge.argsOf('open_vault_unlock_popup')).toEqual([{ winId: 'win-2' }]));
  });

  it('is drawn in the state fetched before the chrome drew it, from its first frame', async () => {
    mockBridge('win-2', { vault_status: () => 'unlocked' });
    await prepareLockButton();
    render(<LockButton ctx={ctx} />);
    expect(button().title).toBe('锁定密码库');
    expect(button().disabled).toBe(false);
  });
});

const button = (id: string) => document.getElementById(id) as HTMLButtonElement;
const request = (over: Record<string, unknown> = {}) => ({
  tab_id: 'tab-2',
  win_id: 'win-1',
  origin: 'https://site.test',
  username: 'alice',
  exists: false,
  nonce: 'n1',
  ...over,
});

describe('the save popup', () => {
  it('shows the waiting request, then each newer one, and saves with its nonce only', async () => {
    const pending = deferred<unknown>();
    const bridge = mockBridge('popup-password-3-win-1', {
      password_popup_payload: () => request(),
      password_save: () => pending.promise,
    });
    render(<SavePasswordPopup />);
    await screen.findByText('保存密码？');
    screen.getByText('站点:');
    screen.getByText('用户名:');
    screen.getByText('alice');
    expect(button('save-popup-never').textContent).toBe('永不保存本站点');
    expect(button('save-popup-never').title).toBe('不再提示保存该网站');
    expect(button('save-popup-skip').title).toBe('不保存，关闭弹窗');
    expect(button('save-popup-save').title).toBe('保存密码');

    bridge.emit('tab://password-save-request', request({ username: '<i>bob</i>', exists: true, nonce: 'n2' }));
    await screen.findByText('更新密码？');
    screen.getByText('<i>bob</i>');
    expect(button('save-popup-save').textContent).toBe('更新');
    expect(button('save-popup-save').title).toBe('更新密码');

    fireEvent.click(button('save-popup-save'));
    await waitFor(() => expect(button('save-popup-never').disabled).toBe(true));
    expect(bridge.argsOf('password_save')).toEqual([
      { nonce: 'n2', origin: 'https://site.test', username: '<i>bob</i>' },
    ]);
    pending.resolve({ id: 'x' });
    await waitFor(() => expect(bridge.argsOf('plugin:window|close').length).toBe(1));
  });

  it.each([
    ['保存请求已失效（nonce 不匹配）', 'save-popup-save', 0, ''],
    ['密码库已锁定，请先解锁', 'save-popup-save', 1, '保存密码'],
    ['密码库操作失败: disk', 'save-popup-never', 1, '永不为此网站保存'],
  ])('after %j from %s it closes, with %i message box', async (error, id, boxes, title) => {
    const bridge = mockBridge('popup-password-3-win-1', {
      password_popup_payload: () => request(),
      password_save: () => {
        throw error;
      },
      password_never_save: () => {
        throw error;
      },
      'plugin:dialog|message': () => null,
    });
    render(<SavePasswordPopup />);
    await screen.findByText('保存密码？');
    fireEvent.click(button(id));
    await waitFor(() => expect(bridge.argsOf('plugin:window|close').length).toBe(1));
    const shown = bridge.argsOf('plugin:dialog|message');
    expect(shown.length).toBe(boxes);
    if (boxes) expect(shown[0]).toMatchObject({ message: error, title });
  });

  it('closes at once without a request, and on Escape or 不保存 without a call', async () => {
    let bridge = mockBridge('popup-password-3-win-1', { password_popup_payload: () => null });
    const { unmount } = render(<SavePasswordPopup />);
    await waitFor(() => expect(bridge.argsOf('plugin:window|close').length).toBe(1));
    unmount();
    bridge = mockBridge('popup-password-3-win-1', { password_popup_payload: () => request() });
    render(<SavePasswordPopup />);
    await screen.findByText('保存密码？');
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(button('save-popup-skip'));
    await waitFor(() => expect(bridge.argsOf('plugin:window|close').length).toBe(2));
    expect(bridge.argsOf('password_save')).toEqual([]);
    expect(bridge.argsOf('password_never_save')).toEqual([]);
  });
});

describe('the password wizards', () => {
  const unlocked = (extra: Record<string, (a: Record<string, unknown>) => unknown>) =>
    mockBridge('win-1', {
      vault_status: () => 'unlocked',
      password_list: () => [],
      password_list_never: () => [],
      password_wizard_pending: () => null,
      ...extra,
    });
  const row = (username: string, password = 'secret-pw') => ({
    origin: 'https://a.test',
    url: 'https://a.test/login',
    username,
    password,
    title: null,
    note: null,
    otpauth: null,
    created_at: null,
    last_used_at: null,
    updated_at: null,
  });

  it('imports: the file, a preview without passwords, every conflict chosen, the counts', async () => {
    let parses = 0;
    const bridge = unlocked({
      'plugin:dialog|open': () => '/tmp/p.csv',
      password_import_parse: () => {
        parses += 1;
        if (parses === 1) throw '无法识别的密码文件格式';
        return {
          format: 'chromium',
          skipped: [row('same')],
          pending: [row('<b>new</b>')],
          conflicts: [
            { index: 3, current: { origin: 'https://a.test', username: 'c1', last_used_at: null, updated_at: 1 }, incoming: row('c1') },
            { index: 7, current: { origin: 'https://a.test', username: 'c2', last_used_at: null, updated_at: 1 }, incoming: row('c2') },
          ],
        };
      },
      password_import_apply: () => ({ imported: 1, skipped: 1, conflict_imported: 1 }),
    });
    render(<PasswordsPage />);
    fireEvent.click(await screen.findByText('导入…'));
    fireEvent.click(await screen.findByText('选择文件…'));
    await screen.findByText('无法识别的密码文件格式');
    expect(bridge.argsOf('plugin:dialog|open')[0]).toEqual({
      options: { title: '选择密码文件', filters: [{ name: '密码文件', extensions: ['csv'] }], addToRecent: false },
    });
    fireEvent.click(screen.getByText('选择文件…'));
    await screen.findByText('确认导入');
    screen.getByText('<b>new</b>');
    expect(document.body.textContent).not.toContain('secret-pw');
    const boxes = [...document.querySelectorAll<HTMLInputElement>('#password-import-conflicts input')];
    expect(boxes.map((b) => b.checked)).toEqual([true, true]);
    fireEvent.click(boxes[0]);
    fireEvent.click(button('password-import-apply'));
    await screen.findByText('已导入 1 条，跳过 1 条，覆盖冲突 1 条');
    expect(bridge.argsOf('password_import_apply')).toEqual([{ conflictIndices: [7] }]);
  });

  it('stays on the confirm step after a failed apply', async () => {
    unlocked({
      'plugin:dialog|open': () => '/tmp/p.csv',
      password_import_parse: () => ({ format: 'firefox', skipped: [], pending: [row('a')], conflicts: [] }),
      password_import_apply: () => {
        throw '密码库已锁定，请先解锁';
      },
    });
    render(<PasswordsPage />);
    fireEvent.click(await screen.findByText('导入…'));
    fireEvent.click(await screen.findByText('选择文件…'));
    fireEvent.click(await screen.findByText('导入'));
    await screen.findByText('密码库已锁定，请先解锁');
    screen.getByText('确认导入');
  });

  it('exports: the notice, the format, the proposed name, back to the format after a failure', async () => {
    let exports = 0;
    const bridge = unlocked({
      'plugin:dialog|save': () => '/tmp/out.csv',
      password_export: () => {
        exports += 1;
        if (exports === 1) throw '创建导出文件失败: Permission denied (os error 13)';
        return 4;
      },
    });
    render(<PasswordsPage />);
    fireEvent.click(await screen.findByText('导出…'));
    await screen.findByText(/明文/);
    fireEvent.click(button('password-export-continue'));
    fireEvent.click(await screen.findByText('firefox'));
    fireEvent.click(button('password-export-save'));
    await screen.findByText('创建导出文件失败: Permission denied (os error 13)');
    screen.getByText('选择导出格式');
    fireEvent.click(button('password-export-save'));
    await screen.findByText('已导出 4 条密码');
    expect(bridge.argsOf('plugin:dialog|save')[0]).toMatchObject({
      options: { title: '导出密码', defaultPath: 'passwords-firefox.csv', addToRecent: false },
    });
    expect(bridge.argsOf('password_export')[1]).toEqual({ path: '/tmp/out.csv', format: 'firefox' });
  });

  it('opens the wizard the menu asked for once the vault is unlocked', async () => {
    let state = 'locked';
    const bridge = mockBridge('win-1', {
      vault_status: () => state,
      password_list: () => [],
      password_list_never: () => [],
      password_wizard_pending: () => 'import',
    });
    render(<PasswordsPage />);
    await screen.findByText('解锁密码库', { selector: 'h2' });
    bridge.emit('tab://password-wizard', { wizard: 'export' });
    expect(document.getElementById('password-wizard')).toBeNull();
    state = 'unlocked';
    bridge.emit('tab://vault-state-changed', { state: 'unlocked' });
    await screen.findByText('导出密码', { selector: 'h2' });
    fireEvent.click(screen.getByText('取消'));
    await waitFor(() => expect(document.getElementById('password-wizard')).toBeNull());
  });
});
