import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { WizardPage, wizardText } from '../src/pages/wizard/WizardPage';
import { deferred, mockBridge, type Handler } from './mockBridge';

const payload = (over: Record<string, string> = {}) => ({
  mode: 'indicator-corrupt',
  defaultRoot: '/home/u/.local/share/com.kesoft.kes',
  hint: '',
  reason: '',
  ...over,
});

function wizardBridge(p: unknown, over: Record<string, Handler> = {}) {
  return mockBridge('wizard-data-root', {
    get_data_root_wizard_payload: () => p,
    quit_from_wizard: () => null,
    confirm_data_root: () => null,
    pick_path: () => null,
    ...over,
  });
}

const el = (id: string) => document.getElementById(id) as HTMLInputElement;

describe('wizardText', () => {
  it.each([
    ['menu-change', '', '更改App数据根文件夹后需要重启应用生效。所有数据将保存在该文件夹下，按版本号组织。'],
    ['indicator-corrupt', '', 'App数据根文件夹指示文件（APP_DATA_ROOT.txt）已损坏，请重新设置App数据根文件夹的位置。'],
    ['invalid-root', 'missing', '原App数据根文件夹不存在：/mnt/d，请重新设置或退出程序。'],
    ['invalid-root', 'unwritable', '原App数据根文件夹存在但不可写：/mnt/d，请重新设置或退出程序。'],
    ['invalid-root', '', '原App数据根文件夹不可用：/mnt/d，请重新设置或退出程序。'],
    ['something-else', 'missing', ''],
    ['', '', ''],
  ])('mode %s, reason %s', (mode, reason, text) => {
    expect(wizardText({ mode, reason, hint: '/mnt/d' })).toBe(text);
  });
});

describe('WizardPage', () => {
  it('shapes its window, shows its texts and prefills the default root', async () => {
    const bridge = wizardBridge(payload({ mode: 'invalid-root', reason: 'missing', hint: '/mnt/old' }));
    render(<WizardPage />);
    await waitFor(() => expect(el('wizard-path').value).toBe('/home/u/.local/share/com.kesoft.kes'));
    expect(screen.getByText('选择数据存储位置')).toBeTruthy();
    expect(screen.getByText('App数据根文件夹')).toBeTruthy();
    expect(el('wizard-path').placeholder).toBe('App数据根文件夹路径');
    expect(el('wizard-text').textContent).toBe('原App数据根文件夹不存在：/mnt/old，请重新设置或退出程序。');
    expect(el('wizard-quit').textContent).toBe('退出程序');
    expect(el('wizard-pick').textContent).toBe('其它位置');
    expect(el('wizard-confirm').textContent).toBe('确定');
    expect(bridge.calls.slice(0, 3)).toEqual([
      { cmd: 'plugin:window|set_size', args: { label: 'wizard-data-root', width: 520, height: 300 } },
      { cmd: 'plugin:window|set_resizable', args: { label: 'wizard-data-root', value: false } },
      { cmd: 'plugin:window|set_focus', args: { label: 'wizard-data-root' } },
    ]);
  });

  it('quits when there is no payload', async () => {
    const bridge = wizardBridge(null);
    render(<WizardPage />);
    await waitFor(() => expect(bridge.argsOf('quit_from_wizard')).toEqual([{}]));
  });

  it('sends only the path, waits with the button disabled, and shows a refusal under the input', async () => {
    const reply = deferred();
    const bridge = wizardBridge(payload(), { confirm_data_root: () => reply.promise });
    render(<WizardPage />);
    await waitFor(() => expect(el('wizard-confirm').disabled).toBe(false));
    fireEvent.input(el('wizard-path'), { target: { value: '  /data/kes ' } });
    fireEvent.click(el('wizard-confirm'));
    await waitFor(() => expect(el('wizard-confirm').textContent).toBe('请稍候…'));
    expect(el('wizard-confirm').disabled).toBe(true);
    // A second confirmation while one is pending is not sent.
    fireEvent.keyDown(el('wizard-path'), { key: 'Enter' });
    expect(bridge.argsOf('confirm_data_root')).toEqual([{ path: '  /data/kes ' }]);

    await act(async () => {
      reply.reject('数据根目录 不存在/不可写，请重新选择');
    });
    await waitFor(() => expect(el('wizard-error').textContent).toBe('数据根目录 不存在/不可写，请重新选择'));
    expect(el('wizard-confirm').disabled).toBe(false);
    expect(el('wizard-confirm').textContent).toBe('确定');
  });

  it('confirms with Enter in the input', async () => {
    const bridge = wizardBridge(payload());
    render(<WizardPage />);
    await waitFor(() => expect(el('wizard-confirm').disabled).toBe(false));
    fireEvent.keyDown(el('wizard-path'), { key: 'Enter' });
    await waitFor(() => expect(bridge.argsOf('confirm_data_root')).toEqual([{ path: payload().defaultRoot }]));
  });

  it('puts the picked folder into the input', async () => {
    const bridge = wizardBridge(payload(), { pick_path: () => '/media/disk/kes' });
    render(<WizardPage />);
    await waitFor(() => expect(el('wizard-confirm').disabled).toBe(false));
    fireEvent.click(el('wizard-pick'));
    await waitFor(() => expect(el('wizard-path').value).toBe('/media/disk/kes'));
    expect(bridge.argsOf('pick_path')).toEqual([{ hint: 'folder' }]);
  });

  it('keeps the input when the picker is cancelled', async () => {
    wizardBridge(payload(), { pick_path: () => null });
    render(<WizardPage />);
    await waitFor(() => expect(el('wizard-confirm').disabled).toBe(false));
    fireEvent.click(el('wizard-pick'));
    await act(async () => {});
    expect(el('wizard-path').value).toBe(payload().defaultRoot);
  });

  it.each([
    ['menu-change', 'plugin:window|close'],
    ['indicator-corrupt', 'quit_from_wizard'],
    ['invalid-root', 'quit_from_wizard'],
  ])('Escape in mode %s calls %s', async (mode, cmd) => {
    const bridge = wizardBridge(payload({ mode }));
    render(<WizardPage />);
    await waitFor(() => expect(el('wizard-confirm').disabled).toBe(false));
    fireEvent.keyDown(document, { key: 'Escape' });
    await waitFor(() => expect(bridge.argsOf(cmd)).toHaveLength(1));
    expect(bridge.argsOf(cmd === 'quit_from_wizard' ? 'plugin:window|close' : 'quit_from_wizard')).toHaveLength(0);
  });

  it('has no quit button when changing the root from the menu', async () => {
    wizardBridge(payload({ mode: 'menu-change' }));
    render(<WizardPage />);
    await waitFor(() => expect(el('wizard-confirm').disabled).toBe(false));
    expect(el('wizard-quit')).toBeNull();
  });

  it('shows the path from the indicator as text', async () => {
    const hint = '<img src=x onerror="alert(1)">';
    wizardBridge(payload({ mode: 'invalid-root', reason: 'unwritable', hint }));
    const { container } = render(<WizardPage />);
    await waitFor(() => expect(el('wizard-text')).not.toBeNull());
    expect(el('wizard-text').textContent).toContain(hint);
    expect(container.querySelector('img')).toBeNull();
  });
});
