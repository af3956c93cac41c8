import { render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { resolveRoute } from '../src/router';
import { resetShownForTests } from '../src/shown';
import { registerBuiltViews } from '../src/views';
import { deferred, mockBridge } from './mockBridge';

// The shell puts a window on the screen when its page says it has painted its content: the
// page must not say so over an empty view, nor leave a window it shows again unsaid.
describe('the page tells the shell when its window may be shown', () => {
  let said: string[];
  let visibility: DocumentVisibilityState;

  beforeEach(() => {
    said = [];
    visibility = 'visible';
    resetShownForTests();
    registerBuiltViews();
    vi.stubGlobal('webkit', { messageHandlers: { kesShown: { postMessage: () => said.push('shown') } } });
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), 1));
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  const TOAST = 'popup-toast-12-win-1';
  const toast = { text: '已复制', durationMs: 60_000, arrow: 'bottom' };

  // Each of these windows draws an empty frame until its first answer comes: it says it may be
  // shown only once that answer is drawn.
  it.each([
    [TOAST, 'get_toast_payload', toast, '已复制'],
    ['popup-vault-unlock-3-win-1', 'vault_status', 'locked', '解锁'],
    ['dialog-connection', 'get_connection_info_payload', { url: 'http://a.test/', scheme: 'http' }, 'http://a.test/'],
    ['dialog-open-filepath', 'get_open_filepath_payload', { mode: 'browse' }, '打开'],
    ['dialog-7', 'get_bookmark_edit_payload', { mode: 'new', kind: 'bookmark', parentId: 0 }, '新建书签'],
  ])('%s says so once the answer to %s is drawn, not while it waits for it', async (label, command, answer, text) => {
    const reply = deferred<unknown>();
    mockBridge(label, { [command]: () => reply.promise });
    const { container } = render(<App route={resolveRoute(label)} />);
    await waitFor(() => expect(container.querySelector('#view')).not.toBeNull());
    await new Promise((r) => setTimeout(r, 30));
    expect(said).toEqual([]);

    reply.resolve(answer);
    await waitFor(() => expect(said).toEqual(['shown']));
    expect(container.textContent).toContain(text);
  });

  it('shown again after being hidden, the page says so again', async () => {
    mockBridge(TOAST, { get_toast_payload: () => toast });
    render(<App route={resolveRoute(TOAST)} />);
    await waitFor(() => expect(said).toEqual(['shown']));

    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    await new Promise((r) => setTimeout(r, 30));
    expect(said).toEqual(['shown']);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await waitFor(() => expect(said).toEqual(['shown', 'shown']));
  });

  it('a hidden page says nothing until it is visible', async () => {
    visibility = 'hidden';
    mockBridge(TOAST, { get_toast_payload: () => toast });
    render(<App route={resolveRoute(TOAST)} />);
    await new Promise((r) => setTimeout(r, 50));
    expect(said).toEqual([]);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await waitFor(() => expect(said).toEqual(['shown']));
  });
});
