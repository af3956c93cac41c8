import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { ScreenshotButton } from '../src/chrome/ScreenshotButton';
import { ImageViewerPage } from '../src/pages/image/ImageViewerPage';
import {
  VIEWER_LOAD_FAILED,
  editedName,
  encodingFor,
  exifOrientation,
  ownOrientation,
  fitScale,
  formatsOf,
  imagePathOf,
  neighbourOf,
  picturesIn,
  rotateStep,
  zoomStep,
} from '../src/pages/image/model';
import { RegionOverlay } from '../src/views/region/RegionOverlay';
import { barTop, confirmed, keyed, moved, resized, spanned } from '../src/views/region/selection';
import { ImageEditorView } from '../src/views/imageEditor/ImageEditorView';
import { deferred, mockBridge } from './mockBridge';
import { useRealStyles } from './realStyles';

const B = { width: 200, height: 100 };

describe('the overlay selection', () => {
  it('spans, moves and resizes inside the overlay', () => {
    expect(spanned(50, 60, 10, -20, B)).toEqual({ x: 10, y: 0, w: 40, h: 60 });
    expect(moved({ x: 10, y: 10, w: 50, h: 20 }, 500, -500, B)).toEqual({ x: 150, y: 0, w: 50, h: 20 });
    // Each edge stays inside and at least 1 from the opposite one.
    expect(resized({ x: 10, y: 10, w: 50, h: 20 }, 'nw', 100, 100, B)).toEqual({ x: 59, y: 29, w: 1, h: 1 });
    expect(resized({ x: 10, y: 10, w: 50, h: 20 }, 'se', 500, 500, B)).toEqual({ x: 10, y: 10, w: 190, h: 90 });
    expect(resized({ x: 10, y: 10, w: 50, h: 20 }, 'w', -50, 7, B)).toEqual({ x: 0, y: 10, w: 60, h: 20 });
  });
  it('moves by arrows and grows the right or bottom edge with Shift', () => {
    const r = { x: 0, y: 5, w: 10, h: 10 };
    expect(keyed(r, 'ArrowLeft', false, B)).toEqual(r);
    expect(keyed(r, 'ArrowDown', false, B)).toEqual({ ...r, y: 6 });
    expect(keyed(r, 'ArrowRight', true, B)).toEqual({ ...r, w: 11 });
    expect(keyed({ ...r, w: 1 }, 'ArrowLeft', true, B)).toEqual({ ...r, w: 1 });
    expect(keyed({ x: 190, y: 0, w: 10, h: 5 }, 'ArrowRight', true, B)).toEqual({ x: 190, y: 0, w: 10, h: 5 });
    expect(keyed(r, 'a', false, B)).toBeNull();
  });
  it('puts the bar below the selection, or inside it near the bottom', () => {
    expect(barTop({ x: 0, y: 10, w: 10, h: 20 }, B)).toBe(38);
    expect(barTop({ x: 0, y: 10, w: 10, h: 40 }, B)).toBe(18);
  });
  it('confirms rounded rectangles with halves up and refuses ones under a pixel', () => {
    expect(confirmed({ x: 10.5, y: 2.5, w: 20.5, h: 0.5 })).toBeNull();
    expect(confirmed({ x: 10.5, y: 2.4, w: 20.5, h: 3.5 }, 1536, 0)).toEqual({ x: 1547, y: 2, w: 21, h: 4 });
  });
});

describe('the overlay page', () => {
  it('sends the screen region in logical desktop units and cancels on Escape', async () => {
    const bridge = mockBridge('screenshot-win-3-1', {
      'plugin:window|outer_position': () => ({ x: 1920, y: 0 }),
      'plugin:window|scale_factor': () => 1.25,
      screenshot_region_capture: () => '/tmp/s.png',
      screenshot_region_cancel: () => null,
    });
    const route = { view: 'screen-region' as const, label: 'screenshot-win-3-1', target: 'win-3' };
    const { container } = render(<RegionOverlay route={route} />);
    const overlay = container.querySelector('#region-overlay')!;
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(bridge.argsOf('screenshot_region_capture')).toEqual([]);
    fireEvent.mouseDown(overlay, { button: 0, clientX: 10, clientY: 20 });
    fireEvent.mouseMove(overlay, { clientX: 60, clientY: 50 });
    fireEvent.mouseUp(overlay, { clientX: 60, clientY: 50 });
    expect(screen.getByText('50×30')).toBeTruthy();
    fireEvent.click(screen.getByText('确定'));
    await waitFor(() =>
      expect(bridge.argsOf('screenshot_region_capture')).toEqual([
        { winId: 'win-3', x: 1546, y: 20, width: 50, height: 30 },
      ]),
    );
    // Busy for good: nothing more is sent.
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(bridge.argsOf('screenshot_region_cancel')).toEqual([]);
  });
  it('refuses a selection under a pixel and cancels the page region', async () => {
    const bridge = mockBridge('page-region-tab-4', { screenshot_page_region_cancel: () => null });
    const route = { view: 'page-region' as const, label: 'page-region-tab-4', target: 'tab-4' };
    const { container } = render(<RegionOverlay route={route} />);
    const overlay = container.querySelector('#region-overlay')!;
    fireEvent.mouseDown(overlay, { button: 0, clientX: 10, clientY: 20 });
    fireEvent.mouseUp(overlay, { clientX: 10, clientY: 20 });
    fireEvent.keyDown(window, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('选区太小，请重新框选')).toBeTruthy());
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(bridge.argsOf('screenshot_page_region_cancel')).toEqual([{ tabId: 'tab-4' }]);
  });
});

describe('the image viewer', () => {
  it('zooms, turns and names files as the pages need', () => {
    expect(imagePathOf('internal:image/home/u/a.png')).toBe('/home/u/a.png');
    expect(imagePathOf('file:///home/u/a%20b.png')).toBe('/home/u/a b.png');
    expect(zoomStep(1, 1)).toBe(1.25);
    expect(zoomStep(14, 1)).toBe(16);
    expect(zoomStep(0.06, -1)).toBe(0.05);
    expect(rotateStep(270)).toBe(0);
    expect(fitScale(2000, 1000, 1000, 1000, 0)).toBe(0.5);
    expect(fitScale(2000, 1000, 1000, 2000, 90)).toBe(1);
    expect(fitScale(2000, 1000, 1000, 2000, 0)).toBe(0.5);
    expect(editedName('/p/shot.final.png')).toBe('shot.final-edited.png');
    expect(encodingFor('/p/a.JPEG')).toBe('image/jpeg');
    expect(encodingFor('/p/a.gif')).toBeNull();
  });
  it('shows the picture, reloads it after the editor saved it, and says when it cannot load', async () => {
    let answers = 0;
    const bridge = mockBridge('win-1', {
      read_desk_photo: () => (++answers === 1 ? 'data:image/png;base64,AAAA' : null),
      image_edit_open: () => null,
    });
    const { container } = render(<ImageViewerPage url="internal:image/tmp/p.png" />);
    await waitFor(() => expect(container.querySelector('#image-picture')).not.toBeNull());
    fireEvent.click(screen.getByText('编辑'));
    expect(bridge.argsOf('image_edit_open')).toEqual([{ req: { path: '/tmp/p.png' } }]);
    bridge.emit('image-editor://saved', { path: '/tmp/other.png' });
    bridge.emit('image-editor://saved', { path: '/tmp/p.png' });
    await waitFor(() => expect(screen.getByText(VIEWER_LOAD_FAILED)).toBeTruthy());
    expect(bridge.argsOf('read_desk_photo')).toEqual([{ path: '/tmp/p.png' }, { path: '/tmp/p.png' }]);
  });
});

// A TIFF block (little-endian) whose first IFD holds Orientation.
function tiff(o: number): number[] {
  return [0x49, 0x49, 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, o, 0, 0, 0, 0, 0, 0, 0];
}
const le32 = (n: number) => [n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255];
const be32 = (n: number) => [(n >>> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255];
const ascii = (t: string) => [...t].map((c) => c.charCodeAt(0));
function webpWith(o: number): Uint8Array {
  const vp8x = [...ascii('VP8X'), ...le32(10), 8, 0, 0, 0, 2, 0, 0, 1, 0, 0]; // 3 x 2
  const exif = [...ascii('EXIF'), ...le32(tiff(o).length), ...tiff(o)];
  const body = [...ascii('WEBP'), ...vp8x, ...ascii('VP8L'), ...le32(5), 0x2f, 0, 0, 0, 0, 0, ...exif];
  return Uint8Array.from([...ascii('RIFF'), ...le32(body.length), ...body]);
}
function pngWith(o: number): Uint8Array {
  const chunk = (type: string, data: number[]) => [...be32(data.length), ...ascii(type), ...data, 0, 0, 0, 0];
  const ihdr = [...be32(3), ...be32(2), 8, 6, 0, 0, 0];
  return Uint8Array.from([0x89, ...ascii('PNG\r\n\x1a\n'), ...chunk('IHDR', ihdr), ...chunk('eXIf', tiff(o)), ...chunk('IDAT', [1])]);
}
function jpegWith(o: number): Uint8Array {
  const app1 = [...ascii('Exif\0\0'), ...tiff(o)];
  return Uint8Array.from([0xff, 0xd8, 0xff, 0xe1, (app1.length + 2) >> 8, (app1.length + 2) & 255, ...app1, 0xff, 0xda, 0, 2]);
}

describe('the image viewer and EXIF orientation', () => {
  // How the stored 3 x 2 picture is turned upright, by the EXIF definitions of 1 to 8.
  const upright = [
    { turn: 0, mirror: false },
    { turn: 0, mirror: true },
    { turn: 180, mirror: false },
    { turn: 180, mirror: true },
    { turn: 270, mirror: true },
    { turn: 90, mirror: false },
    { turn: 90, mirror: true },
    { turn: 270, mirror: false },
  ];
  it('reads the orientation of JPEG, WebP and PNG, and turns WebP and PNG itself', () => {
    for (let o = 1; o <= 8; o++) {
      expect([exifOrientation(jpegWith(o)), exifOrientation(webpWith(o)), exifOrientation(pngWith(o))]).toEqual([o, o, o]);
      // The engine turns JPEG photos itself; WebP and PNG by the page, sized by their stored size.
      expect(ownOrientation(jpegWith(o))).toBeNull();
      for (const file of [webpWith(o), pngWith(o)])
        expect(ownOrientation(file)).toEqual(o === 1 ? null : { upright: upright[o - 1], size: { w: 3, h: 2 } });
    }
  });

  it('draws a turned WebP upright and fits it by its turned size', async () => {
    const file = webpWith(6);
    const b64 = btoa(String.fromCharCode(...file));
    mockBridge('win-1', {
      read_desk_photo: () => `data:image/webp;base64,${b64}`,
      folder_list: () => ({ path: '/tmp', is_dir: true, entries: [] }),
      get_settings: () => ({}),
    });
    render(<ImageViewerPage url="internal:image/tmp/p.webp" />);
    await waitFor(() => expect(document.querySelector('#image-picture')).not.toBeNull());
    const img = document.querySelector<HTMLImageElement>('#image-picture')!;
    expect(img.style.transform).toBe('rotate(90deg)');
    expect(img.getAttribute('data-orientation-turn')).toBe('90');
    fireEvent.click(screen.getByText('旋转'));
    await waitFor(() => expect(img.style.transform).toBe('rotate(180deg)'));
  });
});

describe('the image viewer\'s previous and next', () => {
  const file = (name: string) => ({ name, is_dir: false, size: 1, modified: 0 });
  const listing = {
    path: '/p',
    is_dir: true,
    entries: [file('b10.png'), file('B2.JPG'), { ...file('c.png'), is_dir: true }, file('a.jpeg'), file('n.txt'), file('a1.webp')],
  };
  it('lists the folder\'s pictures of the configured formats in the folder page\'s order', () => {
    expect(formatsOf(undefined)).toEqual(['jpg', 'png', 'gif', 'webp']);
    expect(formatsOf(' png\u3000 JPEG\n')).toEqual(['png', 'JPEG']);
    expect(picturesIn(listing, formatsOf(undefined))).toEqual(['a1.webp', 'B2.JPG', 'b10.png']);
    // Entries are not lowered: a capital format matches nothing.
    expect(picturesIn(listing, ['JPEG', 'jpeg'])).toEqual(['a.jpeg']);
  });
  it.each([
    ['b10.png', 1, 'a1.webp'],
    ['a1.webp', -1, 'b10.png'],
    ['B2.JPG', 1, 'b10.png'],
    ['B2.JPG', -1, 'a1.webp'],
    // A file not in the list counts from where it would stand.
    ['b5.gif', 1, 'b10.png'],
    ['b5.gif', -1, 'B2.JPG'],
  ] as const)('from %s by %i opens %s, going round at the ends', (current, dir, expected) => {
    expect(neighbourOf(['a1.webp', 'B2.JPG', 'b10.png'], current, dir)).toBe(expected);
  });
  it('has no neighbour when the picture is alone', () => {
    expect(neighbourOf(['a.png'], 'a.png', 1)).toBeNull();
    expect(neighbourOf([], 'a.png', -1)).toBeNull();
  });
  const tab = { id: 'tab-3', title: 'b', url: 'file:///p/B2.JPG' };
  it('opens the neighbours in its own tab as file URLs, by button and by arrow key', async () => {
    const bridge = mockBridge('win-1', {
      read_desk_photo: () => 'data:image/png;base64,AAAA',
      folder_list: () => ({ ...listing, entries: [...listing.entries, file('d e.png')] }),
      get_settings: () => ({ 'dogfood.image.formats': 'png jpg' }),
      tab_navigate: () => true,
    });
    render(<ImageViewerPage url="file:///p/B2.JPG" tab={tab} winId="win-1" />);
    fireEvent.click(await screen.findByText('下一张'));
    fireEvent.keyDown(window, { key: 'ArrowLeft' });
    fireEvent.keyDown(window, { key: 'ArrowRight', ctrlKey: true });
    expect(bridge.argsOf('folder_list')).toEqual([{ path: '/p' }]);
    expect(bridge.argsOf('tab_navigate').map((a) => [a.winId, a.id, a.url])).toEqual([
      ['win-1', 'tab-3', 'file:///p/b10.png'],
      ['win-1', 'tab-3', 'file:///p/d%20e.png'],
    ]);
  });
  it('shows neither button for a lone picture or an unreadable folder', async () => {
    for (const folder_list of [
      () => ({ path: '/p', is_dir: true, entries: [file('B2.JPG')] }),
      () => {
        throw 'Permission denied (os error 13)';
      },
    ]) {
      const bridge = mockBridge('win-1', {
        read_desk_photo: () => 'data:image/png;base64,AAAA',
        folder_list,
        get_settings: () => ({}),
      });
      const { container, unmount } = render(<ImageViewerPage url="file:///p/B2.JPG" tab={tab} winId="win-1" />);
      await waitFor(() => expect(bridge.argsOf('folder_list')).toHaveLength(1));
      await waitFor(() => expect(container.querySelector('#image-picture')).not.toBeNull());
      expect(container.querySelector('#image-prev, #image-next')).toBeNull();
      unmount();
    }
  });
});

describe('the screenshot button', () => {
  it('shows the bubble for 2 s after a save and edits the saved file', async () => {
    vi.useFakeTimers();
    try {
      const bridge = mockBridge('win-1', { image_edit_open: () => null, 'plugin:dialog|message': () => null });
      const openMenu = vi.fn();
      render(<ScreenshotButton openMenu={openMenu} />);
      fireEvent.click(screen.getByText('截图'));
      expect(openMenu).toHaveBeenCalledTimes(1);
      bridge.emit('tab://screenshot-saved', '/d/screenshot-1.png');
      await vi.advanceTimersByTimeAsync(0);
      expect(screen.getByText('截图完成')).toBeTruthy();
      fireEvent.click(screen.getByText('编辑'));
      expect(bridge.argsOf('image_edit_open')).toEqual([{ req: { path: '/d/screenshot-1.png' } }]);
      await vi.advanceTimersByTimeAsync(2000);
      expect(screen.queryByText('截图完成')).toBeNull();
      bridge.emit('tab://screenshot-failed', '选区无效');
      expect(bridge.argsOf('plugin:dialog|message')).toEqual([{ message: '选区无效', title: '截图', kind: 'error' }]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the image editor', () => {
  it('opens one save dialog at a time and starts a picture at the top-left', async () => {
    // The engine's canvas is the seam under test elsewhere (the GUI test); here only the buttons.
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({
      putImageData: () => {},
    } as unknown as CanvasRenderingContext2D);
    const dialogAnswer = deferred<string | null>();
    const pixelsAsked: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        pixelsAsked.push(url);
        return new Response(new Uint8Array([0, 0, 0, 255, 0, 0, 0, 255]), {
          headers: { 'X-Image-Width': '2', 'X-Image-Height': '1' },
        });
      }),
    );
    const mock = mockBridge('app-image-editor', {
      image_edit_take_payload: () => ({ path: '/tmp/wide.png' }),
      'plugin:image|from_path': () => 7,
      'plugin:resources|close': () => null,
      'plugin:dialog|save': () => dialogAnswer.promise,
    });
    const dropStyles = useRealStyles('pages/image/image.css');
    try {
      const { container } = render(<ImageEditorView />);
      const saveAs = () => container.querySelector('#editor-save-as') as HTMLButtonElement;
      await waitFor(() => expect(saveAs().disabled).toBe(false));
      expect(pixelsAsked).toEqual(['/image-pixels/7']);
      // Centred by its own margins, so a larger picture is not cut off at the left.
      const stage = container.querySelector('.image-stage')!;
      expect(getComputedStyle(stage).justifyContent).not.toBe('center');
      expect(getComputedStyle(container.querySelector('#editor-canvas')!).marginLeft).toBe('auto');

      fireEvent.click(saveAs());
      fireEvent.click(saveAs());
      fireEvent.keyDown(saveAs(), { key: 'Enter' });
      fireEvent.click(saveAs());
      await waitFor(() => expect(mock.argsOf('plugin:dialog|save')).toHaveLength(1));
      expect((container.querySelector('#editor-save') as HTMLButtonElement).disabled).toBe(true);
      dialogAnswer.resolve(null);
      await waitFor(() => expect(saveAs().disabled).toBe(false));
      expect(mock.argsOf('plugin:dialog|save')).toHaveLength(1);
    } finally {
      dropStyles();
      vi.unstubAllGlobals();
    }
  });
});
