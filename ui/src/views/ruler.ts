// The pixel ruler's grid and its window handling, apart from the page that shows them.

export type RulerMode = 'physical' | 'logical';

export const MAJOR_COLOUR = 'rgba(230, 80, 80, 0.5)';
export const MIDDLE_COLOUR = 'rgba(60, 60, 60, 0.6)';
export const MINOR_COLOUR = 'rgba(128, 128, 128, 0.35)';

const MAJOR = 100;
const MIDDLE = 50;
const MINOR = 10;
const DOT = 200;
const DOT_SIZE = 5;

/** Floating-point spacings (logical mode at a fractional ratio) need a tolerance. */
export function isMultiple(value: number, spacing: number): boolean {
  const q = value / spacing;
  return Math.abs(q - Math.round(q)) <= 0.01;
}

export interface AxisLines {
  major: number[];
  middle: number[];
  minor: number[];
  dots: number[];
}

/** Canvas pixels per grid unit: one physical pixel, or one CSS pixel in mode logical. */
export function unitOf(mode: RulerMode, dpr: number): number {
  return mode === 'logical' && dpr > 0 ? dpr : 1;
}

/** Where the lines of one axis of `length` canvas pixels fall, by kind. */
export function axisLines(length: number, mode: RulerMode, dpr: number): AxisLines {
  const unit = unitOf(mode, dpr);
  const out: AxisLines = { major: [], middle: [], minor: [], dots: [] };
  const step = MINOR * unit;
  for (let k = 0; k * step <= length; k++) {
    const at = k * step;
    if (isMultiple(at, MAJOR * unit)) out.major.push(at);
    else if (isMultiple(at, MIDDLE * unit)) out.middle.push(at);
    else out.minor.push(at);
  }
  const dotStep = DOT * unit;
  for (let k = 0; k * dotStep <= length; k++) out.dots.push(k * dotStep);
  return out;
}

/** The part of a 2D context the grid uses. */
export interface GridContext {
  strokeStyle: string | CanvasGradient | CanvasPattern;
  fillStyle: string | CanvasGradient | CanvasPattern;
  lineWidth: number;
  clearRect(x: number, y: number, w: number, h: number): void;
  beginPath(): void;
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  stroke(): void;
  fillRect(x: number, y: number, w: number, h: number): void;
}

/** Draws the grid on a canvas of `width` × `height` pixels: major, middle, minor lines, then dots. */
export function drawGrid(ctx: GridContext, width: number, height: number, mode: RulerMode, dpr: number) {
  const xs = axisLines(width, mode, dpr);
  const ys = axisLines(height, mode, dpr);
  ctx.clearRect(0, 0, width, height);
  ctx.lineWidth = 1;
  // Half-pixel offsets put a 1-pixel line on one whole pixel instead of across two.
  const kinds: [keyof AxisLines, string][] = [
    ['major', MAJOR_COLOUR],
    ['middle', MIDDLE_COLOUR],
    ['minor', MINOR_COLOUR],
  ];
  for (const [kind, colour] of kinds) {
    ctx.strokeStyle = colour;
    ctx.beginPath();
    for (const x of xs[kind]) {
      ctx.moveTo(Math.round(x) + 0.5, 0);
      ctx.lineTo(Math.round(x) + 0.5, height);
    }
    for (const y of ys[kind]) {
      ctx.moveTo(0, Math.round(y) + 0.5);
      ctx.lineTo(width, Math.round(y) + 0.5);
    }
    ctx.stroke();
  }
  ctx.fillStyle = MAJOR_COLOUR;
  const half = Math.floor(DOT_SIZE / 2);
  for (const x of xs.dots)
    for (const y of ys.dots) ctx.fillRect(Math.round(x) - half, Math.round(y) - half, DOT_SIZE, DOT_SIZE);
}

export type ResizeDirection =
  | 'North'
  | 'South'
  | 'East'
  | 'West'
  | 'NorthEast'
  | 'NorthWest'
  | 'SouthEast'
  | 'SouthWest';

export const EDGE_MARGIN = 8;

/** The edge or corner a point within `EDGE_MARGIN` of the border grabs; corners win over edges. */
export function resizeDirection(x: number, y: number, width: number, height: number): ResizeDirection | null {
  const north = y <= EDGE_MARGIN;
  const south = height - y <= EDGE_MARGIN;
  const west = x <= EDGE_MARGIN;
  const east = width - x <= EDGE_MARGIN;
  const vertical = north ? 'North' : south ? 'South' : '';
  const horizontal = west ? 'West' : east ? 'East' : '';
  if (!vertical && !horizontal) return null;
  return (vertical + horizontal) as ResizeDirection;
}

export function cursorFor(direction: ResizeDirection | null): string {
  switch (direction) {
    case 'North':
    case 'South':
      return 'ns-resize';
    case 'East':
    case 'West':
      return 'ew-resize';
    case 'NorthEast':
    case 'SouthWest':
      return 'nesw-resize';
    case 'NorthWest':
    case 'SouthEast':
      return 'nwse-resize';
    default:
      return 'move';
  }
}

const ARROWS: Record<string, [number, number]> = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
};

/** The move of an arrow key in physical pixels, or null for other keys. */
export function arrowMove(key: string, mode: RulerMode, dpr: number): [number, number] | null {
  if (!Object.hasOwn(ARROWS, key)) return null;
  const dir = ARROWS[key];
  const unit = unitOf(mode, dpr);
  return [dir[0] * unit, dir[1] * unit];
}

/** Where the page reads the screen the ruler lies over (a desktop that does not composite). */
export const BACKDROP_URL = '/ruler-backdrop';
/** Sent by the native side whenever the ruler's window moved. */
export const RULER_MOVED = 'ruler://moved';
/** Sent by the native side once it has read the screen beneath the ruler (or could not). */
export const RULER_BACKDROP = 'ruler://backdrop';

/** The screen beneath the ruler as it opened: its size and its top-left corner, physical pixels. */
export interface BackdropPlace {
  width: number;
  height: number;
  left: number;
  top: number;
}

function headerNumber(headers: Headers, name: string): number | null {
  const text = headers.get(name);
  if (text === null || !/^-?\d+$/.test(text.trim())) return null;
  return Number(text);
}

/** The picture's place from its answer's headers; null when they are missing or not a size. */
export function backdropPlace(headers: Headers): BackdropPlace | null {
  const width = headerNumber(headers, 'X-Backdrop-Width');
  const height = headerNumber(headers, 'X-Backdrop-Height');
  const left = headerNumber(headers, 'X-Backdrop-Left');
  const top = headerNumber(headers, 'X-Backdrop-Top');
  if (width === null || height === null || left === null || top === null) return null;
  if (width <= 0 || height <= 0) return null;
  return { width, height, left, top };
}

/** Where the picture's corner falls in the page's canvas (physical pixels) with the window at `at`. */
export function backdropOffset(place: BackdropPlace, at: { x: number; y: number }): [number, number] {
  return [Math.round(place.left - at.x), Math.round(place.top - at.y)];
}
