// The screenshot overlays: a see-through page over a monitor (screen region) or over a tab's page
// (page region) on which the user draws a rectangle, then confirms or cancels it. The window's
// label tells which: "screenshot-<win>-<n>" or "page-region-<tab>".
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, windowLabel } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import type { Route } from '../../router';
import { backdropOffset, backdropPlace } from '../ruler';
import { useTransparentPage } from '../transparent';
import {
  TOO_SMALL,
  barTop,
  confirmed,
  handleBoxes,
  keyed,
  moved,
  resized,
  roundHalfUp,
  spanned,
  type Bounds,
  type Handle,
  type Rect,
} from './selection';
import '../popups.css';
import './region.css';

type Drag =
  | { kind: 'draw'; ax: number; ay: number }
  | { kind: 'move'; px: number; py: number; start: Rect }
  | { kind: 'resize'; handle: Handle; px: number; py: number; start: Rect };

interface Point {
  x: number;
  y: number;
}

/** The overlay's outer position in logical desktop units (screen regions add it to the rectangle). */
async function overlayOrigin(label: string): Promise<Point> {
  const [pos, scale] = await Promise.all([
    invoke('plugin:window|outer_position', { label }),
    invoke('plugin:window|scale_factor', { label }),
  ]);
  const s = scale > 0 ? scale : 1;
  return { x: pos.x / s, y: pos.y / s };
}

/** Where the overlay's page reads what it lies over (a desktop that does not composite). */
export const OVERLAY_BACKDROP_URL = '/region-backdrop';

/**
 * Without a compositor a see-through window shows nothing of what lies beneath it: the page draws
 * the screen (or the tab's page) as the native side read it before the overlay showed.
 */
function useBackdrop(canvas: { current: HTMLCanvasElement | null }) {
  useEffect(() => {
    let gone = false;
    void (async () => {
      try {
        const answer = await fetch(OVERLAY_BACKDROP_URL, { cache: 'no-store' });
        if (!answer.ok) return;
        const bytes = await answer.arrayBuffer();
        const place = backdropPlace(answer.headers);
        const at = await invoke('plugin:window|outer_position', { label: windowLabel() });
        const el = canvas.current;
        // The overlay's picture comes as raw RGBA pixels, so its length must match its size.
        if (!place || place.width * place.height * 4 !== bytes.byteLength) return;
        if (!el || gone) return;
        const dpr = window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
        el.width = Math.max(1, Math.round(window.innerWidth * dpr));
        el.height = Math.max(1, Math.round(window.innerHeight * dpr));
        const [dx, dy] = backdropOffset(place, at);
        el.getContext('2d')?.putImageData(
          new ImageData(new Uint8ClampedArray(bytes), place.width, place.height),
          dx,
          dy,
        );
      } catch {
        // No picture: the overlay stays see-through.
      }
    })();
    return () => {
      gone = true;
    };
  }, []);
}

export function RegionOverlay({ route }: { route: Route }) {
  useTransparentPage();
  const backdrop = useRef<HTMLCanvasElement>(null);
  useBackdrop(backdrop);
  const screen = route.view === 'screen-region';
  const [sel, setSel] = useState<Rect | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [hint, setHint] = useState('');
  const busy = useRef(false);
  const [isBusy, setIsBusy] = useState(false);
  const bounds = (): Bounds => ({ width: window.innerWidth, height: window.innerHeight });

  const cancel = () => {
    if (busy.current) return;
    if (screen) void invoke('screenshot_region_cancel', { winId: route.target });
    else void invoke('screenshot_page_region_cancel', { tabId: route.target });
  };

  const confirm = async () => {
    if (busy.current || !sel) return;
    const origin = screen ? await overlayOrigin(route.label).catch(() => ({ x: 0, y: 0 })) : { x: 0, y: 0 };
    const r = confirmed(sel, origin.x, origin.y);
    if (!r) {
      setHint(TOO_SMALL);
      return;
    }
    // Busy for good: the overlay goes away with the command, whatever it answers.
    busy.current = true;
    setIsBusy(true);
    const rect = { x: r.x, y: r.y, width: r.w, height: r.h };
    if (screen) void invoke('screenshot_region_capture', { winId: route.target, ...rect }).catch(() => {});
    else void invoke('screenshot_page_region', { tabId: route.target, ...rect }).catch(() => {});
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (busy.current) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        cancel();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        if (sel) void confirm();
      } else if (sel) {
        const next = keyed(sel, e.key, e.shiftKey, bounds());
        if (next) {
          e.preventDefault();
          setSel(next);
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const onDown = (e: JSX.TargetedMouseEvent<HTMLDivElement>) => {
    if (e.button !== 0 || busy.current) return;
    const target = e.target as HTMLElement;
    if (target.closest('.region-bar')) return;
    const handle = target.dataset.handle as Handle | undefined;
    setHint('');
    if (handle && sel) setDrag({ kind: 'resize', handle, px: e.clientX, py: e.clientY, start: sel });
    else if (sel && target.closest('.region-selection'))
      setDrag({ kind: 'move', px: e.clientX, py: e.clientY, start: sel });
    else {
      setDrag({ kind: 'draw', ax: e.clientX, ay: e.clientY });
      setSel({ x: e.clientX, y: e.clientY, w: 0, h: 0 });
    }
    e.preventDefault();
  };
  const onMoveMouse = (e: JSX.TargetedMouseEvent<HTMLDivElement>) => {
    if (!drag) return;
    const b = bounds();
    if (drag.kind === 'draw') setSel(spanned(drag.ax, drag.ay, e.clientX, e.clientY, b));
    else if (drag.kind === 'move') setSel(moved(drag.start, e.clientX - drag.px, e.clientY - drag.py, b));
    else setSel(resized(drag.start, drag.handle, e.clientX - drag.px, e.clientY - drag.py, b));
  };
  const onUp = () => setDrag(null);

  const b = bounds();
  const showChrome = sel && !drag && !isBusy;
  return (
    <div
      id="region-overlay"
      class={isBusy ? 'region-overlay region-busy' : 'region-overlay'}
      onMouseDown={onDown}
      onMouseMove={onMoveMouse}
      onMouseUp={onUp}
    >
      <canvas id="region-backdrop" class="region-backdrop" ref={backdrop} />
      {!sel && <div class="region-dim region-dim-all" />}
      {sel && (
        <>
          <div class="region-dim" style={{ left: 0, top: 0, width: `${b.width}px`, height: `${sel.y}px` }} />
          <div
            class="region-dim"
            style={{ left: 0, top: `${sel.y + sel.h}px`, width: `${b.width}px`, bottom: 0 }}
          />
          <div class="region-dim" style={{ left: 0, top: `${sel.y}px`, width: `${sel.x}px`, height: `${sel.h}px` }} />
          <div
            class="region-dim"
            style={{ left: `${sel.x + sel.w}px`, top: `${sel.y}px`, right: 0, height: `${sel.h}px` }}
          />
          <div
            id="region-selection"
            class="region-selection"
            style={{ left: `${sel.x}px`, top: `${sel.y}px`, width: `${sel.w}px`, height: `${sel.h}px` }}
          />
        </>
      )}
      {showChrome &&
        handleBoxes(sel).map((h) => (
          <div
            key={h.handle}
            class={`region-handle region-handle-${h.handle}`}
            data-handle={h.handle}
            style={{ left: `${h.x}px`, top: `${h.y}px` }}
          />
        ))}
      {showChrome && (
        <div id="region-bar" class="region-bar" style={{ left: `${sel.x}px`, top: `${barTop(sel, b)}px` }}>
          <ControlBar
            title={`${roundHalfUp(sel.w)}×${roundHalfUp(sel.h)}`}
            end={
              <>
                <button type="button" id="region-confirm" class="primary" onClick={() => void confirm()}>
                  确定
                </button>
                <button type="button" id="region-cancel" onClick={cancel}>
                  取消
                </button>
              </>
            }
          />
        </div>
      )}
      {hint && (
        <div id="region-hint" class="region-hint">
          {hint}
        </div>
      )}
    </div>
  );
}
