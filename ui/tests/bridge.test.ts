import { afterEach, describe, expect, it, vi } from 'vitest';
import { appWindow, dialog, invoke, listen, setTransport, windowLabel, webviewLabel } from '../src/bridge';
import { nativeTransport } from '../src/transport';
import { mockBridge } from './mockBridge';

type Native = {
  __KES__?: unknown;
  __KES_EVENT__?: (name: string, payload: unknown) => void;
  __kesBridge?: unknown;
};
const native = globalThis as unknown as Native;

afterEach(() => {
  delete native.__KES__;
  delete native.__KES_EVENT__;
  delete native.__kesBridge;
});

describe('native transport', () => {
  it('reads the labels the shell injected and posts {cmd, args} through the top frame\'s bridge', async () => {
    // The top frame's bridge sends the call with its token and parses the reply.
    const post = vi.fn(async () => ({ ok: 1 }));
    native.__KES__ = { label: 'app-settings', webview: 'app-settings-wv' };
    native.__kesBridge = { post };
    setTransport(nativeTransport);

    expect(windowLabel()).toBe('app-settings');
    expect(webviewLabel()).toBe('app-settings-wv');
    await expect(invoke('history_delete_query', { from: 1, to: undefined })).resolves.toEqual({ ok: 1 });
    expect(post).toHaveBeenCalledWith('history_delete_query', { from: 1 });
  });

  it('delivers events evaluated through window.__KES_EVENT__', () => {
    setTransport(nativeTransport);
    const seen: unknown[] = [];
    listen('settings://changed', (p) => seen.push(p));
    native.__KES_EVENT__?.('settings://changed', { 'log.enabled': 'true' });
    native.__KES_EVENT__?.('other://event', 1);
    expect(seen).toEqual([{ 'log.enabled': 'true' }]);
  });

  it('has no label and rejects calls outside the program', async () => {
    setTransport(nativeTransport);
    expect(windowLabel()).toBe('');
    await expect(invoke('get_settings')).rejects.toBe('bridge unavailable');
  });
});

describe('invoke', () => {
  it.each([
    ['a plain error text', '数据根目录不能为空，请重新选择', '数据根目录不能为空，请重新选择'],
    ['an Error object', new Error('boom'), 'boom'],
    ['an object', { code: 3 }, '{"code":3}'],
  ])('rejects with a string for %s', async (_name, thrown, text) => {
    mockBridge('win-1', {
      clear_logs: () => {
        throw thrown;
      },
    });
    await expect(invoke('clear_logs')).rejects.toBe(text);
  });
});

describe('listen', () => {
  it('stops delivering after unlisten and keeps other handlers going when one throws', () => {
    const bridge = mockBridge('win-1');
    const a: unknown[] = [];
    const b: unknown[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const stopA = listen('x://y', (p) => a.push(p));
    listen('x://y', () => {
      throw new Error('bad handler');
    });
    listen('x://y', (p) => b.push(p));
    bridge.emit('x://y', 1);
    stopA();
    bridge.emit('x://y', 2);
    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
    expect(errors).toHaveBeenCalled();
  });
});

describe('built-in commands', () => {
  it('address the page\'s own window by label', async () => {
    const bridge = mockBridge('wizard-data-root', { 'plugin:dialog|open': () => '/tmp/x' });
    await appWindow.setSize(520, 300);
    await appWindow.setResizable(false);
    await appWindow.close();
    await dialog.open({ directory: true });
    expect(bridge.calls).toEqual([
      { cmd: 'plugin:window|set_size', args: { label: 'wizard-data-root', width: 520, height: 300 } },
      { cmd: 'plugin:window|set_resizable', args: { label: 'wizard-data-root', value: false } },
      { cmd: 'plugin:window|close', args: { label: 'wizard-data-root' } },
      { cmd: 'plugin:dialog|open', args: { options: { directory: true } } },
    ]);
  });
});
