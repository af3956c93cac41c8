// The pixel ruler (window "app-ruler"): a see-through window with a pixel grid, moved by dragging
// or by the arrow keys and resized from its edges.
import { useEffect, useRef, useState } from 'preact/hooks';
import { appWindow, invoke, listen, windowLabel } from '../bridge';
import { holdShow } from '../shown';
import {
  arrowMove,
  BACKDROP_URL,
  backdropOffset,
  backdropPlace,
  cursorFor,
  drawGrid,
  resizeDirection,
  RULER_BACKDROP,
  RULER_MOVED,
  type BackdropPlace,
  type RulerMode,
} from './ruler';
import { useTransparentPage } from './transparent';
import './popups.css';

function ratio(): number {
  const r = window.devicePixelRatio;
  return typeof r === 'number' && r > 0 ? r : 1;
}

interface Position {
  x: number;
  y: number;
}

interface Backdrop {
  place: BackdropPlace;
  picture: ImageBitmap;
}

/**
 * The screen the ruler lies over (a PNG), where the native side took it (no compositor); else
 * null. `read` settles once the native side has read the screen: asked before that, the picture
 * is asked for again then.
 */
async function loadBackdrop(read: Promise<unknown>): Promise<Backdrop | null> {
  try {
    let answer = await fetch(BACKDROP_URL, { cache: 'no-store' });
    if (answer.status === 204) {
      await read;
      answer = await fetch(BACKDROP_URL, { cache: 'no-store' });
    }
    if (!answer.ok || answer.status === 204) return null;
    const place = backdropPlace(answer.headers);
    if (!place) return null;
    const picture = await createImageBitmap(await answer.blob());
    if (picture.width !== place.width || picture.height !== place.height) return null;
    return { place, picture };
  } catch {
    return null;
  }
}

/** Sizes a canvas to the window's client area in physical pixels, so one canvas pixel is one. */
function fitCanvas(el: HTMLCanvasElement, dpr: number) {
  el.width = Math.max(1, Math.round(window.innerWidth * dpr));
  el.height = Math.max(1, Math.round(window.innerHeight * dpr));
}

export function RulerPage() {
  const [mode, setMode] = useState<RulerMode>('physical');
  const [cursor, setCursor] = useState('move');
  const canvas = useRef<HTMLCanvasElement>(null);
  const beneath = useRef<HTMLCanvasElement>(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  // Arrow moves run one after another, each from the position the last one left.
  const moves = useRef<Promise<void>>(Promise.resolve());
  // Without a compositor the ruler goes on the screen with the screen beneath it drawn, not as a
  // grid over black.
  const [backdropShown] = useState(holdShow);
  useTransparentPage();

  useEffect(() => {
    let media: MediaQueryList | null = null;
    const redraw = () => {
      const el = canvas.current;
      if (!el) return;
      const dpr = ratio();
      fitCanvas(el, dpr);
      const ctx = el.getContext('2d');
      if (ctx) drawGrid(ctx, el.width, el.height, modeRef.current, dpr);
    };
    // A change of the ratio (the window moved to another screen) fires this query once; then a
    // query for the new ratio takes over.
    const watchRatio = () => {
      media?.removeEventListener('change', onRatio);
      media = typeof window.matchMedia === 'function' ? window.matchMedia(`(resolution: ${ratio()}dppx)`) : null;
      media?.addEventListener('change', onRatio);
    };
    const onRatio = () => {
      redraw();
      watchRatio();
    };
    redraw();
    watchRatio();
    window.addEventListener('resize', redraw);
    return () => {
      window.removeEventListener('resize', redraw);
      media?.removeEventListener('change', onRatio);
    };
  }, [mode]);

  // Without a compositor a see-through window shows nothing of what lies beneath it: the page
  // draws the screen as the ruler found it under its grid, shifted as the window moves.
  useEffect(() => {
    let backdrop: Backdrop | null = null;
    let asked = 0;
    let gone = false;
    const place = async () => {
      const el = beneath.current;
      if (!backdrop || !el || gone) return;
      const ask = ++asked;
      let at: Position;
      try {
        at = await invoke('plugin:window|outer_position', { label: windowLabel() });
      } catch {
        return backdropShown();
      }
      // Only the answer to the latest ask draws: moves come faster than answers while dragging.
      if (ask !== asked || gone) return;
      fitCanvas(el, ratio());
      const ctx = el.getContext('2d');
      if (!ctx) return backdropShown();
      const [dx, dy] = backdropOffset(backdrop.place, at);
      ctx.clearRect(0, 0, el.width, el.height);
      ctx.drawImage(backdrop.picture, dx, dy);
      backdropShown();
    };
    const replace = () => void place();
    const stopListening = listen(RULER_MOVED, replace);
    let stopWaiting = () => {};
    const read = new Promise((resolve) => {
      stopWaiting = listen(RULER_BACKDROP, resolve);
    });
    window.addEventListener('resize', replace);
    void loadBackdrop(read).then((b) => {
      stopWaiting();
      backdrop = b;
      if (b) replace();
      else backdropShown();
    });
    return () => {
      gone = true;
      stopListening();
      stopWaiting();
      window.removeEventListener('resize', replace);
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const move = arrowMove(e.key, modeRef.current, ratio());
      if (!move) return;
      e.preventDefault();
      moves.current = moves.current.then(async () => {
        try {
          const at = await invoke('plugin:window|outer_position', { label: windowLabel() });
          await invoke('plugin:window|set_position', {
            label: windowLabel(),
            x: at.x + move[0],
            y: at.y + move[1],
            physical: true,
          });
        } catch {
          // A window that cannot be moved stays where it is.
        }
      });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const onMouseMove = (e: MouseEvent) => {
    setCursor(cursorFor(resizeDirection(e.clientX, e.clientY, window.innerWidth, window.innerHeight)));
  };
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if ((e.target as Element | null)?.closest?.('.ruler-toolbar')) return;
    e.preventDefault();
    const direction = resizeDirection(e.clientX, e.clientY, window.innerWidth, window.innerHeight);
    if (direction)
      void invoke('plugin:window|start_resize_dragging', { label: windowLabel(), direction }).catch(() => {});
    else void appWindow.startDragging().catch(() => {});
  };

  return (
    <div
      id="ruler"
      class="ruler"
      data-mode={mode}
      style={{ cursor }}
      onMouseMove={onMouseMove}
      onMouseDown={onMouseDown}
    >
      <canvas id="ruler-backdrop" ref={beneath} />
      <canvas id="ruler-canvas" ref={canvas} />
      <div class="ruler-toolbar">
        <button
          id="ruler-logical"
          type="button"
          class="btn"
          aria-pressed={mode === 'logical'}
          title="按逻辑像素（CSS 像素）绘制网格：1 逻辑像素 = devicePixelRatio 物理像素"
          onClick={() => setMode('logical')}
        >
          逻辑
        </button>
        <button
          id="ruler-physical"
          type="button"
          class="btn"
          aria-pressed={mode === 'physical'}
          title="按物理像素绘制网格：与屏幕真实像素严格对齐"
          onClick={() => setMode('physical')}
        >
          物理
        </button>
        <button
          id="ruler-close"
          type="button"
          class="btn"
          title="关闭像素尺"
          aria-label="关闭像素尺"
          onClick={() => void appWindow.close().catch(() => {})}
        >
          ×
        </button>
      </div>
    </div>
  );
}

export default RulerPage;
