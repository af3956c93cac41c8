// The rectangle the user draws on a screenshot overlay: dragging, moving and resizing kept inside
// the overlay, the keys, where the tool bar goes, and the rounded rectangle a confirm sends.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Bounds {
  width: number;
  height: number;
}

export type Handle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';
export const HANDLES: readonly Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
export const HANDLE_SIZE = 8;
export const BAR_GAP = 8;
export const BAR_HEIGHT = 44;
export const TOO_SMALL = '选区太小，请重新框选';

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/** The rectangle spanned by a press point and the pointer, cut to the overlay. */
export function spanned(ax: number, ay: number, bx: number, by: number, b: Bounds): Rect {
  const x0 = clamp(Math.min(ax, bx), 0, b.width);
  const y0 = clamp(Math.min(ay, by), 0, b.height);
  const x1 = clamp(Math.max(ax, bx), 0, b.width);
  const y1 = clamp(Math.max(ay, by), 0, b.height);
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/** The selection moved by (dx, dy), kept whole inside the overlay. */
export function moved(r: Rect, dx: number, dy: number, b: Bounds): Rect {
  return {
    ...r,
    x: clamp(r.x + dx, 0, Math.max(0, b.width - r.w)),
    y: clamp(r.y + dy, 0, Math.max(0, b.height - r.h)),
  };
}

/** The selection with one handle dragged by (dx, dy): each edge inside the overlay and at least
 * 1 pixel from the opposite one. */
export function resized(r: Rect, handle: Handle, dx: number, dy: number, b: Bounds): Rect {
  let left = r.x;
  let top = r.y;
  let right = r.x + r.w;
  let bottom = r.y + r.h;
  if (handle.includes('w')) left = clamp(left + dx, 0, right - 1);
  if (handle.includes('e')) right = clamp(right + dx, left + 1, b.width);
  if (handle.includes('n')) top = clamp(top + dy, 0, bottom - 1);
  if (handle.includes('s')) bottom = clamp(bottom + dy, top + 1, b.height);
  return { x: left, y: top, w: right - left, h: bottom - top };
}

/** Arrow keys move by 1; with Shift the right (Left, Right) or bottom (Up, Down) edge moves. */
export function keyed(r: Rect, key: string, shift: boolean, b: Bounds): Rect | null {
  const step: Record<string, [number, number]> = {
    ArrowLeft: [-1, 0],
    ArrowRight: [1, 0],
    ArrowUp: [0, -1],
    ArrowDown: [0, 1],
  };
  const d = step[key];
  if (!d) return null;
  if (!shift) return moved(r, d[0], d[1], b);
  return {
    ...r,
    w: clamp(r.w + d[0], 1, b.width - r.x),
    h: clamp(r.h + d[1], 1, b.height - r.y),
  };
}

/** Where the tool bar's top goes: 8 below the selection, or 8 inside its top edge when it would
 * pass the overlay's bottom. */
export function barTop(r: Rect, b: Bounds): number {
  const below = r.y + r.h + BAR_GAP;
  return below + BAR_HEIGHT > b.height - BAR_GAP ? r.y + BAR_GAP : below;
}

/** Nearest integer, halves up. */
export const roundHalfUp = (v: number) => Math.floor(v + 0.5);

/** What a confirm sends, offset by the overlay's origin; null for a selection under 1 pixel. */
export function confirmed(r: Rect, originX = 0, originY = 0): Rect | null {
  const w = roundHalfUp(r.w);
  const h = roundHalfUp(r.h);
  if (r.w < 1 || r.h < 1 || w < 1 || h < 1) return null;
  return { x: roundHalfUp(originX + r.x), y: roundHalfUp(originY + r.y), w, h };
}

/** The handle squares around a selection, centred on its corners and edge middles. */
export function handleBoxes(r: Rect): { handle: Handle; x: number; y: number }[] {
  const cx = r.x + r.w / 2;
  const cy = r.y + r.h / 2;
  const at: Record<Handle, [number, number]> = {
    nw: [r.x, r.y],
    n: [cx, r.y],
    ne: [r.x + r.w, r.y],
    e: [r.x + r.w, cy],
    se: [r.x + r.w, r.y + r.h],
    s: [cx, r.y + r.h],
    sw: [r.x, r.y + r.h],
    w: [r.x, cy],
  };
  return HANDLES.map((handle) => ({
    handle,
    x: at[handle][0] - HANDLE_SIZE / 2,
    y: at[handle][1] - HANDLE_SIZE / 2,
  }));
}
