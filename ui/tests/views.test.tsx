import { act, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectionInfo, PLAIN_WARNING } from '../src/views/ConnectionInfo';
import { NotificationPopup, closeRequestMatches } from '../src/views/NotificationPopup';
import { PathDialog } from '../src/views/PathDialog';
import { RulerPage } from '../src/views/RulerPage';
import { ToastPopup, toastArrow } from '../src/views/ToastPopup';
import {
  MAJOR_COLOUR,
  MIDDLE_COLOUR,
  MINOR_COLOUR,
  RULER_BACKDROP,
  RULER_MOVED,
  axisLines,
  backdropOffset,
  backdropPlace,
  cursorFor,
  drawGrid,
  isMultiple,
  resizeDirection,
  type GridContext,
} from '../src/views/ruler';
import { PermissionPopup } from '../src/views/PermissionPopup';
import { deferred, mockBridge } from './mockBridge';

const q = (root: ParentNode, sel: string) => root.querySelector(sel) as HTMLElement;
const settle = () => act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });

const NOTIFICATION_LABEL = 'popup-notification-7-win-3';

function notificationPayload(over: Record<string, unknown> = {}) {
  return {
    id: 4,
    winId: 'win-3',
    title: '操作失败',
    message: 'tab_navigate failed',
    type: 'error',
    durationMs: 5000,
    showClose: true,
    ...over,
  };
}

describe('notification popup', () => {
  it.each([
    [{ id: null, winId: 'win-3' }, true],
    [{ winId: 'win-3' }, true],
    [{ id: 4, winId: 'win-3' }, true],
    [{ id: 5, winId: 'win-3' }, false],
    [{ id: '4', winId: 'win-3' }, false],
    [{ id: 4, winId: 'win-4' }, false],
    [{ id: null, winId: 'win-4' }, false],
    [{ id: 4 }, false],
    [null, false],
  ])('a close request %o is its own: %s', (request, mine) => {
    expect(closeRequestMatches(request, { id: 4, winId: 'win-3' })).toBe(mine);
  });

  it('closes its window when there is nothing to show', async () => {
    const mock = mockBridge(NOTIFICATION_LABEL, { get_notification_payload: () => null });
    render(<NotificationPopup label={NOTIFICATION_LABEL} />);
    await waitFor(() => expect(mock.argsOf('plugin:window|close')).toHaveLength(1));
  });

  it('shows its card, reports its height, tells its host of a click and closes on its own request', async () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ height: 97.2 } as DOMRect);
    const mock = mockBridge(NOTIFICATION_LABEL, {
      get_notification_payload: () => notificationPayload({ type: 'warning' }),
      notification_set_height: () => null,
      'plugin:event|emit_to': () => null,
    });
    const { container } = render(<NotificationPopup label={NOTIFICATION_LABEL} />);
    await waitFor(() => expect(q(container, '#notification-message').textContent).toBe('tab_navigate failed'));
    expect(q(container, '#notification').dataset.type).toBe('warning');
    expect(q(container, '#notification-title').textContent).toBe('操作失败');
    expect(q(container, '#notification-countdown')).toBeTruthy();
    expect(mock.argsOf('notification_set_height')).toEqual([{ label: NOTIFICATION_LABEL, height: 98 }]);

    fireEvent.click(q(container, '#notification-message'));
    expect(mock.argsOf('plugin:event|emit_to')).toEqual([
      { target: 'win-3', event: 'notification-click', payload: { id: 4 } },
    ]);

    mock.emit('notification-close-request', { id: 5, winId: 'win-3' });
    mock.emit('notification-close-request', { id: 4, winId: 'win-9' });
    expect(mock.argsOf('plugin:window|close')).toHaveLength(0);
    mock.emit('notification-close-request', { id: null, winId: 'win-3' });
    await waitFor(() => expect(mock.argsOf('plugin:window|close')).toHaveLength(1));
  });

  it('closes by its button, which is not a click on the card', async () => {
    const mock = mockBridge(NOTIFICATION_LABEL, {
      get_notification_payload: () => notificationPayload(),
      notification_set_height: () => null,
      'plugin:event|emit_to': () => null,
    });
    const { container } = render(<NotificationPopup label={NOTIFICATION_LABEL} />);
    await waitFor(() => expect(q(container, '#notification-close')).toBeTruthy());
    expect(q(container, '#notification-close').textContent).toBe('×');
    expect(q(container, '#notification-close').title).toBe('关闭');
    fireEvent.click(q(container, '#notification-close'));
    await waitFor(() => expect(mock.argsOf('plugin:window|close')).toHaveLength(1));
    expect(mock.argsOf('plugin:event|emit_to')).toHaveLength(0);
  });

  describe('display time', () => {
    beforeEach(() => {
      vi.useFakeTimers();
    });
    afterEach(() => {
      vi.useRealTimers();
    });

    function open(over: Record<string, unknown>) {
      const mock = mockBridge(NOTIFICATION_LABEL, {
        get_notification_payload: () => notificationPayload(over),
        notification_set_height: () => null,
      });
      const view = render(<NotificationPopup label={NOTIFICATION_LABEL} />);
      return { mock, ...view };
    }
    const advance = (ms: number) => act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

    it.each([
      [{ durationMs: 1200 }, 1200],
      [{ durationMs: undefined }, 5000],
      [{ durationMs: 'soon' }, 5000],
      [{ durationMs: -1 }, 5000],
    ])('%o closes after %d ms', async (over, ms) => {
      const { mock } = open(over);
      await settle();
      await advance(ms - 1);
      expect(mock.argsOf('plugin:window|close')).toHaveLength(0);
      await advance(1);
      expect(mock.argsOf('plugin:window|close')).toHaveLength(1);
    });

    it('never closes by itself at 0 and then has no countdown or, without showClose, close button', async () => {
      const { mock, container } = open({ durationMs: 0, showClose: false });
      await settle();
      expect(q(container, '#notification-message')).toBeTruthy();
      await advance(60_000);
      expect(mock.argsOf('plugin:window|close')).toHaveLength(0);
      expect(q(container, '#notification-countdown')).toBeNull();
      expect(q(container, '#notification-close')).toBeNull();
    });

    it('stops counting while hovered and goes on with the time left', async () => {
      const { mock, container } = open({ durationMs: 1000 });
      await settle();
      await advance(600);
      fireEvent.mouseEnter(q(container, '#notification'));
      await advance(5000);
      expect(mock.argsOf('plugin:window|close')).toHaveLength(0);
      expect(q(container, '#notification-countdown').dataset.paused).toBe('true');
      fireEvent.mouseLeave(q(container, '#notification'));
      await advance(399);
      expect(mock.argsOf('plugin:window|close')).toHaveLength(0);
      await advance(1);
      expect(mock.argsOf('plugin:window|close')).toHaveLength(1);
    });
  });
});

// The engine's own colour parser, for the values these tests use: the test DOM takes any text.
const COLOURS = new Set(['red', '#336699', 'rgb(1, 2, 3)', 'transparent']);
const strictColours = () =>
  vi.stubGlobal('CSS', { supports: (prop: string, v: string) => prop === 'color' && COLOURS.has(v) });

describe('toast popup', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    strictColours();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function open(toast: unknown) {
    const mock = mockBridge('popup-toast-12-win-1', { get_toast_payload: () => toast });
    const view = render(<ToastPopup />);
    return { mock, ...view };
  }

  it.each([
    ['top', 'top'],
    ['left', 'left'],
    ['right', 'right'],
    ['bottom', 'bottom'],
    ['Top', 'bottom'],
    [3, 'bottom'],
    [undefined, 'bottom'],
  ])('arrow %o points from the %s', (arrow, side) => {
    expect(toastArrow(arrow)).toBe(side);
  });

  it.each([
    ['red', '#336699', 'red', '#336699'],
    ['red; background: url(http://x.test/)', 'url(javascript:alert(1))', '', ''],
    [12, null, '', ''],
  ])('colours %o on %o are taken as %o and %o', async (bg, fg, takenBg, takenFg) => {
    const { container } = open({ text: '已复制到剪贴板', arrow: 'top', bgColor: bg, textColor: fg });
    await settle();
    const toast = q(container, '#toast');
    expect(toast.dataset.arrow).toBe('top');
    expect(toast.style.getPropertyValue('--toast-bg')).toBe(takenBg);
    expect(toast.style.getPropertyValue('--toast-fg')).toBe(takenFg);
    expect(q(container, '#toast-text').textContent).toBe('已复制到剪贴板');
  });

  it.each([
    [{ text: 'a' }, 2000],
    [{ text: 'a', durationMs: 300 }, 300],
  ])('%o closes %d ms after its content', async (toast, ms) => {
    const loaded = deferred();
    const mock = mockBridge('popup-toast-12-win-1', { get_toast_payload: () => loaded.promise });
    render(<ToastPopup />);
    // Time spent loading does not count.
    await act(async () => {
    await vi.advanceTimersByTimeAsync(5000);
  });
    await act(async () => {
      loaded.resolve(toast);
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => {
    await vi.advanceTimersByTimeAsync(ms - 1);
  });
    expect(mock.argsOf('plugin:window|close')).toHaveLength(0);
    await act(async () => {
    await vi.advanceTimersByTimeAsync(1);
  });
    expect(mock.argsOf('plugin:window|close')).toHaveLength(1);
  });

  it.each([[null], [{ arrow: 'top' }], ['text']])('closes at once on %o', async (toast) => {
    const { mock, container } = open(toast);
    await settle();
    expect(mock.argsOf('plugin:window|close')).toHaveLength(1);
    expect(q(container, '#toast')).toBeNull();
  });

  it('makes its page see-through', async () => {
    open({ text: 'a' });
    await settle();
    expect(document.documentElement.classList.contains('transparent-page')).toBe(true);
  });
});

describe('path dialog', () => {
  function open(payload: unknown, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    const mock = mockBridge('dialog-open-filepath', { get_open_filepath_payload: () => payload, ...handlers });
    const view = render(<PathDialog />);
    return { mock, ...view };
  }
  const input = (root: ParentNode) => q(root, '#path-input') as HTMLInputElement;
  const type = (root: ParentNode, text: string) => fireEvent.input(input(root), { target: { value: text } });

  it('destroys its window without a payload', async () => {
    const { mock } = open(null);
    await waitFor(() => expect(mock.argsOf('plugin:window|destroy')).toHaveLength(1));
  });

  it.each([
    [{ mode: 'open-folder' }, '文件夹路径', false],
    [{ mode: 'browse' }, '路径', true],
    [{}, '路径', true],
    [{ mode: 'Open-Folder' }, '路径', true],
    [{ mode: 7 }, '路径', true],
  ])('payload %o asks for a %s, pick buttons: %s', async (payload, label, picks) => {
    const { mock, container } = open(payload);
    await waitFor(() => expect(q(container, '.path-label').textContent).toBe(label));
    expect(!!q(container, '#path-pick-file') && !!q(container, '#path-pick-folder')).toBe(picks);
    expect(mock.argsOf('plugin:window|set_size')).toEqual([{ label: 'dialog-open-filepath', width: 480, height: 210 }]);
    expect(mock.argsOf('plugin:window|set_resizable')).toEqual([{ label: 'dialog-open-filepath', value: false }]);
    await waitFor(() => expect(document.activeElement).toBe(input(container)));
  });

  it.each([
    [{ mode: 'open-folder' }, 'open_folder_via_dialog'],
    [{ mode: 'browse' }, 'open_filepath_via_dialog'],
  ])('%o opens the text as typed with %s, once while the call runs', async (payload, command) => {
    const call = deferred();
    const { mock, container } = open(payload, { [command]: () => call.promise });
    await waitFor(() => expect(input(container)).toBeTruthy());
    type(container, '  /tmp/a b  ');
    fireEvent.keyDown(input(container), { key: 'Enter' });
    const button = q(container, '#path-open') as HTMLButtonElement;
    await waitFor(() => expect(button.textContent).toBe('打开中…'));
    expect(button.disabled).toBe(true);
    fireEvent.keyDown(input(container), { key: 'Enter' });
    fireEvent.click(button);
    expect(mock.argsOf(command)).toEqual([{ path: '  /tmp/a b  ' }]);
    await act(async () => call.resolve(null));
    await waitFor(() => expect(mock.argsOf('plugin:window|destroy')).toHaveLength(1));
  });

  it('shows an error under the input and lets the user try again', async () => {
    let answer: () => unknown = () => Promise.reject('路径不能为空');
    const { mock, container } = open({ mode: 'browse' }, { open_filepath_via_dialog: () => answer() });
    await waitFor(() => expect(input(container)).toBeTruthy());
    type(container, '   ');
    fireEvent.click(q(container, '#path-open'));
    await waitFor(() => expect(q(container, '#path-error').textContent).toBe('路径不能为空'));
    const button = q(container, '#path-open') as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe('打开');
    expect(mock.argsOf('plugin:window|destroy')).toHaveLength(0);
    answer = () => null;
    type(container, '/tmp');
    fireEvent.click(button);
    await waitFor(() => expect(mock.argsOf('plugin:window|destroy')).toHaveLength(1));
    expect(mock.argsOf('open_filepath_via_dialog').map((a) => a.path)).toEqual(['   ', '/tmp']);
  });

  it('puts a picked path into the input and keeps the text when the pick is cancelled or fails', async () => {
    const answers: unknown[] = ['/home/u/a.txt', null, Promise.reject('文件选择对话框失败: gone'), '/home/u'];
    const { mock, container } = open({ mode: 'browse' }, { pick_path: () => answers.shift() });
    await waitFor(() => expect(input(container)).toBeTruthy());
    fireEvent.click(q(container, '#path-pick-file'));
    await waitFor(() => expect(input(container).value).toBe('/home/u/a.txt'));
    fireEvent.click(q(container, '#path-pick-file'));
    fireEvent.click(q(container, '#path-pick-folder'));
    await waitFor(() => expect(q(container, '#path-error').textContent).toBe('文件选择对话框失败: gone'));
    expect(input(container).value).toBe('/home/u/a.txt');
    fireEvent.click(q(container, '#path-pick-folder'));
    await waitFor(() => expect(input(container).value).toBe('/home/u'));
    expect(mock.argsOf('pick_path').map((a) => a.hint)).toEqual(['file', 'file', 'folder', 'folder']);
  });

  it.each([
    ['cancel', (root: ParentNode) => fireEvent.click(q(root, '#path-cancel'))],
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
  ])('%s destroys the window and opens nothing', async (_name, act) => {
    const { mock, container } = open({ mode: 'browse' }, { open_filepath_via_dialog: () => null });
    await waitFor(() => expect(input(container)).toBeTruthy());
    type(container, '/tmp');
    act(container);
    await waitFor(() => expect(mock.argsOf('plugin:window|destroy')).toHaveLength(1));
    expect(mock.argsOf('open_filepath_via_dialog')).toHaveLength(0);
  });
});

describe('connection dialog', () => {
  const CERT = { subject: 'a.test', issuer: 'Test CA', notBefore: '2026-01-01', notAfter: '2027-01-01', sha256: 'AB:CD' };

  function open(payload: unknown, query: (a: Record<string, unknown>) => unknown = () => CERT) {
    const mock = mockBridge('dialog-connection', { get_connection_info_payload: () => payload, query_cert_info: query });
    const view = render(<ConnectionInfo />);
    return { mock, ...view };
  }

  it('warns on an unencrypted page and asks for no certificate', async () => {
    const { mock, container } = open({ url: 'http://a.test/', scheme: 'http' });
    await waitFor(() => expect(q(container, '#conn-warning').textContent).toBe(PLAIN_WARNING));
    expect(q(container, '.connection-title').textContent).toBe('连接信息');
    expect(q(container, '#conn-url').textContent).toBe('http://a.test/');
    expect(q(container, '#conn-scheme').textContent).toBe('HTTP');
    expect(mock.argsOf('query_cert_info')).toHaveLength(0);
    expect(mock.argsOf('plugin:window|set_size')).toHaveLength(0);
  });

  it('reads the certificate once and then shows it in a larger window', async () => {
    const cert = deferred();
    const { mock, container } = open({ url: 'https://a.test/x', scheme: 'https' }, () => cert.promise);
    await waitFor(() => expect(q(container, '#conn-loading').textContent).toBe('正在读取证书…'));
    expect(q(container, '#conn-scheme').textContent).toBe('HTTPS');
    expect(q(container, '#conn-warning')).toBeNull();
    await act(async () => cert.resolve(CERT));
    await waitFor(() => expect(q(container, '#conn-secure').textContent).toBe('连接已加密'));
    expect(q(container, '#cert-view').textContent).toContain('Test CA');
    expect(q(container, '#conn-loading')).toBeNull();
    expect(mock.argsOf('query_cert_info')).toEqual([{ url: 'https://a.test/x' }]);
    expect(mock.argsOf('plugin:window|set_size')).toEqual([{ label: 'dialog-connection', width: 460, height: 560 }]);
  });

  it('shows a failed certificate query in red and keeps the size', async () => {
    const { mock, container } = open({ url: 'https://a.test/', scheme: 'https' }, () =>
      Promise.reject('证书读取失败: connection refused'),
    );
    await waitFor(() => expect(q(container, '#conn-error').textContent).toBe('证书读取失败: connection refused'));
    expect(q(container, '#conn-error').classList.contains('error-text')).toBe(true);
    expect(q(container, '#cert-view')).toBeNull();
    expect(mock.argsOf('plugin:window|set_size')).toHaveLength(0);
  });

  it.each([
    ['no payload', null, () => {}],
    ['the close button', { url: 'http://a.test/', scheme: 'http' }, (root: ParentNode) => fireEvent.click(q(root, '#conn-close'))],
    ['Escape', { url: 'http://a.test/', scheme: 'http' }, () => fireEvent.keyDown(window, { key: 'Escape' })],
  ])('%s destroys the window', async (_name, payload, close) => {
    const { mock, container } = open(payload);
    if (payload) await waitFor(() => expect(q(container, '#conn-close').textContent).toBe('关闭'));
    close(container);
    await waitFor(() => expect(mock.argsOf('plugin:window|destroy')).toHaveLength(1));
  });
});

describe('pixel ruler', () => {
  it.each([
    [300, 100, true],
    [300.5, 100, true],
    [300.9, 100, true],
    [302, 100, false],
    [298.9, 100, false],
    [12.5 * 10, 12.5 * 10, true],
    [0.1 * 3 * 1000, 100, true],
    [37.5, 25, false],
  ])('%d is a multiple of %d: %s', (value, spacing, multiple) => {
    expect(isMultiple(value, spacing)).toBe(multiple);
  });

  it('places the screen beneath it only from headers that give its size and place', () => {
    const headers = (w: string, h: string, l: string, t: string) =>
      new Headers({ 'X-Backdrop-Width': w, 'X-Backdrop-Height': h, 'X-Backdrop-Left': l, 'X-Backdrop-Top': t });
    const place = backdropPlace(headers('1920', '1080', '-1920', '0'));
    expect(place).toEqual({ width: 1920, height: 1080, left: -1920, top: 0 });
    // The monitor left of the primary one, the ruler at (-1500, 200): its corner shows (420, 200).
    expect(backdropOffset(place!, { x: -1500, y: 200 })).toEqual([-420, -200]);
    expect(backdropPlace(headers('0', '1080', '0', '0'))).toBeNull();
    expect(backdropPlace(headers('2', '1', 'x', '0'))).toBeNull();
    expect(backdropPlace(new Headers())).toBeNull();
  });

  it('puts each line of a physical axis in one kind', () => {
    const lines = axisLines(250, 'physical', 2);
    expect(lines.major).toEqual([0, 100, 200]);
    expect(lines.middle).toEqual([50, 150, 250]);
    expect(lines.minor).toEqual([10, 20, 30, 40, 60, 70, 80, 90, 110, 120, 130, 140, 160, 170, 180, 190, 210, 220, 230, 240]);
    expect(lines.dots).toEqual([0, 200]);
  });

  it.each([
    [2, [0, 200, 400], [100, 300], 20],
    [1.25, [0, 125, 250, 375], [62.5, 187.5, 312.5], 12.5],
  ])('in mode logical at ratio %d follows CSS pixels', (dpr, major, middle, minorStep) => {
    const lines = axisLines(400, 'logical', dpr);
    expect(lines.major).toEqual(major);
    expect(lines.middle.map((v) => +v.toFixed(6))).toEqual(middle);
    expect(+(lines.minor[1] - lines.minor[0]).toFixed(6)).toBe(minorStep);
  });

  it('draws major, middle and minor lines on whole pixels, then 5 × 5 dots on the 200 crossings', () => {
    const log: string[] = [];
    const ctx: GridContext = {
      lineWidth: 0,
      set strokeStyle(v: string) {
        log.push(`stroke ${v}`);
      },
      get strokeStyle() {
        return '';
      },
      set fillStyle(v: string) {
        log.push(`fill ${v}`);
      },
      get fillStyle() {
        return '';
      },
      clearRect: () => log.push('clear'),
      beginPath: () => {},
      moveTo: (x, y) => log.push(`move ${x} ${y}`),
      lineTo: () => {},
      stroke: () => log.push('stroke'),
      fillRect: (x, y, w, h) => log.push(`rect ${x} ${y} ${w} ${h}`),
    };
    drawGrid(ctx, 210, 110, 'physical', 1);
    const styles = log.filter((l) => l.startsWith('stroke ') || l.startsWith('fill '));
    expect(styles).toEqual([`stroke ${MAJOR_COLOUR}`, `stroke ${MIDDLE_COLOUR}`, `stroke ${MINOR_COLOUR}`, `fill ${MAJOR_COLOUR}`]);
    expect(log[0]).toBe('clear');
    expect(log.filter((l) => l.startsWith('move ')).slice(0, 5)).toEqual([
      'move 0.5 0',
      'move 100.5 0',
      'move 200.5 0',
      'move 0 0.5',
      'move 0 100.5',
    ]);
    expect(log.filter((l) => l.startsWith('rect '))).toEqual(['rect -2 -2 5 5', 'rect 198 -2 5 5']);
  });

  it.each([
    [2, 2, 'NorthWest'],
    [798, 2, 'NorthEast'],
    [2, 598, 'SouthWest'],
    [800, 600, 'SouthEast'],
    [400, 8, 'North'],
    [400, 592, 'South'],
    [8, 300, 'West'],
    [795, 300, 'East'],
    [9, 300, null],
    [400, 300, null],
  ])('a press at (%d, %d) of 800 × 600 grabs %s', (x, y, direction) => {
    expect(resizeDirection(x, y, 800, 600)).toBe(direction);
  });

  it.each([
    ['North', 'ns-resize'],
    ['South', 'ns-resize'],
    ['East', 'ew-resize'],
    ['West', 'ew-resize'],
    ['NorthEast', 'nesw-resize'],
    ['SouthWest', 'nesw-resize'],
    ['NorthWest', 'nwse-resize'],
    ['SouthEast', 'nwse-resize'],
  ] as const)('%s shows %s', (direction, cursor) => {
    expect(cursorFor(direction)).toBe(cursor);
  });

  describe('window', () => {
    let dpr: number;
    beforeEach(() => {
      dpr = 2;
      vi.spyOn(window, 'devicePixelRatio', 'get').mockImplementation(() => dpr);
      vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(800);
      vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(600);
    });

    // No capture unless a test gives one: a compositing desktop.
    let backdrop: Response;
    beforeEach(() => {
      backdrop = new Response('not found', { status: 404 });
      vi.stubGlobal('fetch', vi.fn(async () => backdrop));
    });
    afterEach(() => vi.unstubAllGlobals());

    function open() {
      let at = { x: 100, y: 50 };
      const mock = mockBridge('app-ruler', {
        'plugin:window|outer_position': () => ({ ...at }),
        'plugin:window|set_position': (a) => {
          at = { x: a.x as number, y: a.y as number };
          return null;
        },
      });
      const view = render(<RulerPage />);
      return { mock, ...view };
    }

    it('moves by one pixel of its mode per arrow key, in turn, and leaves other keys alone', async () => {
      const { mock, container } = open();
      const keys = [
        ['ArrowLeft', true],
        ['ArrowLeft', true],
        ['a', false],
        ['ArrowUp', true],
      ] as const;
      for (const [key, taken] of keys) expect(fireEvent.keyDown(window, { key })).toBe(!taken);
      await waitFor(() => expect(mock.argsOf('plugin:window|set_position')).toHaveLength(3));
      fireEvent.click(q(container, '#ruler-logical'));
      fireEvent.keyDown(window, { key: 'ArrowDown' });
      fireEvent.keyDown(window, { key: 'ArrowRight' });
      await waitFor(() => expect(mock.argsOf('plugin:window|set_position')).toHaveLength(5));
      expect(mock.argsOf('plugin:window|set_position').map(({ x, y, physical }) => [x, y, physical])).toEqual([
        [99, 50, true],
        [98, 50, true],
        [98, 49, true],
        [98, 51, true],
        [100, 51, true],
      ]);
    });

    it('resizes from an edge or corner, moves from elsewhere, and not from its buttons', async () => {
      const { mock, container } = open();
      const ruler = q(container, '#ruler');
      fireEvent.mouseMove(ruler, { clientX: 796, clientY: 597 });
      expect(ruler.style.cursor).toBe('nwse-resize');
      fireEvent.mouseDown(ruler, { clientX: 796, clientY: 597, button: 0 });
      fireEvent.mouseDown(ruler, { clientX: 400, clientY: 3, button: 0 });
      fireEvent.mouseDown(ruler, { clientX: 400, clientY: 300, button: 0 });
      fireEvent.mouseDown(ruler, { clientX: 400, clientY: 300, button: 2 });
      fireEvent.mouseDown(q(container, '#ruler-physical'), { clientX: 400, clientY: 300, button: 0 });
      await waitFor(() => expect(mock.argsOf('plugin:window|start_dragging')).toHaveLength(1));
      expect(mock.argsOf('plugin:window|start_resize_dragging').map((a) => a.direction)).toEqual(['SouthEast', 'North']);
    });

    it('reads the screen beneath it and places it again whenever its window moved', async () => {
      backdrop = new Response(new Uint8Array(8), {
        headers: { 'X-Backdrop-Width': '2', 'X-Backdrop-Height': '1', 'X-Backdrop-Left': '0', 'X-Backdrop-Top': '0' },
      });
      vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ width: 2, height: 1 })));
      const { mock, container } = open();
      await waitFor(() => expect(mock.argsOf('plugin:window|outer_position')).toHaveLength(1));
      expect(vi.mocked(fetch).mock.calls[0][0]).toBe('/ruler-backdrop');
      const beneath = q(container, '#ruler-backdrop') as HTMLCanvasElement;
      expect([beneath.width, beneath.height]).toEqual([1600, 1200]);
      mock.emit(RULER_MOVED, null);
      await waitFor(() => expect(mock.argsOf('plugin:window|outer_position')).toHaveLength(2));
    });

    it('asked for before the screen is read, the picture is asked for again once it is', async () => {
      const picture = () =>
        new Response(new Uint8Array(8), {
          headers: { 'X-Backdrop-Width': '2', 'X-Backdrop-Height': '1', 'X-Backdrop-Left': '0', 'X-Backdrop-Top': '0' },
        });
      const answers = [new Response(null, { status: 204 }), picture()];
      vi.stubGlobal('fetch', vi.fn(async () => answers.shift()!));
      vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ width: 2, height: 1 })));
      const { mock } = open();
      await waitFor(() => expect(fetch).toHaveBeenCalledTimes(1));
      await new Promise((r) => setTimeout(r, 20));
      expect(fetch).toHaveBeenCalledTimes(1);
      mock.emit(RULER_BACKDROP, null);
      await waitFor(() => expect(mock.argsOf('plugin:window|outer_position')).toHaveLength(1));
      expect(fetch).toHaveBeenCalledTimes(2);
    });

    it('asks nothing of its window where no screen was read for it', async () => {
      const { mock } = open();
      await waitFor(() => expect(fetch).toHaveBeenCalled());
      mock.emit(RULER_MOVED, null);
      // An arrow key reads the place once; nothing else did.
      fireEvent.keyDown(window, { key: 'ArrowLeft' });
      await waitFor(() => expect(mock.argsOf('plugin:window|set_position')).toHaveLength(1));
      expect(mock.argsOf('plugin:window|outer_position')).toHaveLength(1);
    });

    it('sizes its canvas to the physical pixels, marks its mode and closes by its button', async () => {
      const { mock, container } = open();
      const canvas = q(container, '#ruler-canvas') as HTMLCanvasElement;
      expect([canvas.width, canvas.height]).toEqual([1600, 1200]);
      expect(q(container, '#ruler-physical').getAttribute('aria-pressed')).toBe('true');
      fireEvent.click(q(container, '#ruler-logical'));
      expect(q(container, '#ruler').dataset.mode).toBe('logical');
      dpr = 1.5;
      fireEvent(window, new Event('resize'));
      expect([canvas.width, canvas.height]).toEqual([1200, 900]);
      expect(q(container, '#ruler-close').title).toBe('关闭像素尺');
      fireEvent.click(q(container, '#ruler-close'));
      await waitFor(() => expect(mock.argsOf('plugin:window|close')).toHaveLength(1));
    });
  });
});

describe('permission popup', () => {
  it('tells what region capture needs and closes on its button or Escape', async () => {
    const label = 'popup-permission-4-win-1';
    const mock = mockBridge(label);
    const { container } = render(<PermissionPopup />);
    expect(container.querySelector('.dialog-frame-title')?.textContent).toBe('需要屏幕录制权限');
    expect(container.textContent).toContain('屏幕');
    fireEvent.click(q(container, '#permission-close'));
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(mock.argsOf('plugin:window|close')).toEqual([{ label }, { label }]));
  });
});

describe('outside strings in popups', () => {
  const hostile = [
    '<img src=x onerror=alert(1)>',
    '<b>x</b>',
    '&lt;b&gt;x&lt;/b&gt;',
    '"><script>alert(1)</script>',
    'javascript:alert(1)',
  ];
  afterEach(() => {
    vi.unstubAllGlobals();
  });
  const clean = (root: ParentNode) => {
    expect(root.querySelectorAll('[href], img, script, b, svg')).toHaveLength(0);
  };

  it.each(hostile)('a notification of %s shows that text', async (text) => {
    mockBridge(NOTIFICATION_LABEL, {
      get_notification_payload: () => notificationPayload({ title: text, message: text }),
      notification_set_height: () => null,
    });
    const { container } = render(<NotificationPopup label={NOTIFICATION_LABEL} />);
    await waitFor(() => expect(q(container, '#notification-message').textContent).toBe(text));
    expect(q(container, '#notification-title').textContent).toBe(text);
    clean(container);
  });

  it.each(hostile)('a toast of %s shows that text', async (text) => {
    strictColours();
    mockBridge('popup-toast-1-win-1', { get_toast_payload: () => ({ text, bgColor: text }) });
    const { container } = render(<ToastPopup />);
    await waitFor(() => expect(q(container, '#toast-text').textContent).toBe(text));
    expect(q(container, '#toast').getAttribute('style') ?? '').not.toContain('alert');
    clean(container);
  });

  it.each(hostile)('the connection dialog of %s shows that address', async (text) => {
    mockBridge('dialog-connection', {
      get_connection_info_payload: () => ({ url: text, scheme: 'https' }),
      query_cert_info: () => ({ subject: text, issuer: text }),
    });
    const { container } = render(<ConnectionInfo />);
    await waitFor(() => expect(q(container, '#cert-view')).toBeTruthy());
    expect(q(container, '#conn-url').textContent).toBe(text);
    clean(container);
  });

  it.each(hostile)('the path dialog shows an error naming %s as text', async (text) => {
    mockBridge('dialog-open-filepath', {
      get_open_filepath_payload: () => ({ mode: 'browse' }),
      pick_path: () => text,
      open_filepath_via_dialog: (a) => Promise.reject(`路径不存在或不可访问: ${a.path}`),
    });
    const { container } = render(<PathDialog />);
    await waitFor(() => expect(q(container, '#path-pick-file')).toBeTruthy());
    fireEvent.click(q(container, '#path-pick-file'));
    await waitFor(() => expect((q(container, '#path-input') as HTMLInputElement).value).toBe(text));
    fireEvent.click(q(container, '#path-open'));
    await waitFor(() => expect(q(container, '#path-error').textContent).toBe(`路径不存在或不可访问: ${text}`));
    clean(container);
  });
});
