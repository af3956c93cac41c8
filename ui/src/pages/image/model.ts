// The image viewer's and editor's data: the file a viewer address names, the zoom steps, the
// rotation, the commands, and what a save writes.
import { invoke } from '../../bridge';
import { localPathOf } from '../../urls';
import { compareEntries, type FolderListing, type FolderListingEntry } from '../folder/model';

export const IMAGE_PREFIX = 'internal:image';
export const ZOOM_STEP = 1.25;
export const ZOOM_MIN = 0.05;
export const ZOOM_MAX = 16;
export const VIEWER_LOAD_FAILED = '图片加载失败（文件不存在或已损坏）';
export const EDITOR_LOAD_FAILED = '图片加载失败（文件不存在、已被移动或不是有效图片）';
export const LOSSY_QUALITY = 0.92;

/** The file a viewer address names: the text after "internal:image", a file: URL's path, or a path. */
export function imagePathOf(url: string): string {
  return localPathOf(url, [IMAGE_PREFIX]);
}

/** One zoom step in (+1) or out (-1), within 0.05..16. */
export function zoomStep(zoom: number, dir: 1 | -1): number {
  const next = dir > 0 ? zoom * ZOOM_STEP : zoom / ZOOM_STEP;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
}

/** The next quarter turn, 0, 90, 180 or 270. */
export const rotateStep = (deg: number) => (deg + 90) % 360;

/** The scale that fits a picture (turned by `deg`) into a box, never above 1. */
export function fitScale(w: number, h: number, boxW: number, boxH: number, deg: number): number {
  const turned = deg % 180 !== 0;
  const iw = turned ? h : w;
  const ih = turned ? w : h;
  if (iw <= 0 || ih <= 0 || boxW <= 0 || boxH <= 0) return 1;
  return Math.min(1, boxW / iw, boxH / ih);
}

export function fileName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}

/** "<stem>-edited.png" for a picture's path. */
/** `name` in the folder of `path`, so a save dialog opens where the picture lies. */
export function besideFile(path: string, name: string): string {
  const i = path.lastIndexOf('/');
  return i <= 0 ? name : `${path.slice(0, i)}/${name}`;
}

export function editedName(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${stem || 'image'}-edited.png`;
}

export type Encoding = 'image/png' | 'image/jpeg' | 'image/webp';
export const ENCODING_NAMES: Record<Encoding, string> = { 'image/png': 'PNG', 'image/jpeg': 'JPEG', 'image/webp': 'WebP' };

/** The encoding a target's extension asks for; null for any other extension. */
export function encodingFor(path: string): Encoding | null {
  const name = fileName(path).toLowerCase();
  const dot = name.lastIndexOf('.');
  const ext = dot < 0 ? '' : name.slice(dot + 1);
  if (ext === 'png') return 'image/png';
  if (ext === 'jpg' || ext === 'jpeg') return 'image/jpeg';
  if (ext === 'webp') return 'image/webp';
  return null;
}

/** The Base64 text of a data URL, without its prefix. */
export function dataUrlBase64(dataUrl: string): string {
  const comma = dataUrl.indexOf(',');
  return comma < 0 ? '' : dataUrl.slice(comma + 1);
}

export const SAVE_FILTERS = [
  { name: 'PNG 图片', extensions: ['png'] },
  { name: 'JPEG 图片', extensions: ['jpg'] },
  { name: 'WebP 图片', extensions: ['webp'] },
];

/** The extensions the viewer shows (`dogfood.image.formats`), split at white space, as written. */
export const DEFAULT_FORMATS = 'jpg png gif webp';
export function formatsOf(setting: unknown): string[] {
  const text = typeof setting === 'string' ? setting : DEFAULT_FORMATS;
  return text.split(/\s+/u).filter(Boolean);
}

/** Whether the viewer shows a file of this name: its lower-cased name ends in "." and a format. */
export function isPictureName(name: string, formats: readonly string[]): boolean {
  const lower = name.toLowerCase();
  return formats.some((f) => lower.endsWith(`.${f}`));
}

/** The folder holding a file's path. */
export function folderOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash <= 0 ? '/' : path.slice(0, slash);
}

/** The pictures of a folder listing in the folder page's order: files only, by name. */
export function picturesIn(listing: FolderListing, formats: readonly string[]): string[] {
  return listing.entries
    .filter((e) => !e.is_dir && isPictureName(e.name, formats))
    .sort(compareEntries)
    .map((e) => e.name);
}

/**
 * The picture before (-1) or after (+1) `current` among `pictures` (in order), going round at
 * either end; null when there is no other picture. A current name missing from the list (renamed
 * or not a listed format) counts from where it would stand.
 */
export function neighbourOf(pictures: readonly string[], current: string, dir: 1 | -1): string | null {
  const others = pictures.filter((n) => n !== current);
  if (others.length === 0) return null;
  const self: FolderListingEntry = { name: current, is_dir: false, size: 0, modified: 0 };
  const entry = (name: string): FolderListingEntry => ({ ...self, name });
  // Index of the first other picture that sorts after the current one.
  let after = others.findIndex((n) => compareEntries(entry(n), self) > 0);
  if (after < 0) after = others.length;
  const index = dir > 0 ? after % others.length : (after - 1 + others.length) % others.length;
  return others[index];
}

export const imageApi = {
  dataUrl: (path: string) => invoke('read_desk_photo', { path }),
  edit: (path: string) => invoke('image_edit_open', { req: { path } }),
  saveAs: (src: string, dst: string) => invoke('image_save_as', { src, dst }),
  takePayload: () => invoke('image_edit_take_payload'),
  write: (path: string, dataB64: string) => invoke('image_write', { req: { path, dataB64 } }),
  settings: () => invoke('get_settings', {}),
};

/** Two-digit "HH:MM:SS" of a time. */
export function clockText(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** The bytes a data URL's Base64 carries. */
export function bytesOfDataUrl(dataUrl: string): Uint8Array {
  const text = atob(dataUrlBase64(dataUrl));
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

const ascii = (b: Uint8Array, at: number, text: string) =>
  at + text.length <= b.length && [...text].every((c, i) => b[at + i] === c.charCodeAt(0));
const be32 = (b: Uint8Array, at: number) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const le32 = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
const isPng = (b: Uint8Array) => b.length >= 8 && b[0] === 0x89 && ascii(b, 1, 'PNG\r\n\x1a\n');
const isWebp = (b: Uint8Array) => ascii(b, 0, 'RIFF') && ascii(b, 8, 'WEBP');

/** The Orientation tag (0x0112) of a TIFF-structured EXIF block, with or without "Exif\0\0". */
function orientationInExif(b: Uint8Array): number {
  if (ascii(b, 0, 'Exif\0\0')) b = b.subarray(6);
  if (b.length < 8) return 1;
  const little = ascii(b, 0, 'II');
  if (!little && !ascii(b, 0, 'MM')) return 1;
  const u16 = (at: number) => (little ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1]);
  const u32 = (at: number) => (little ? le32(b, at) : be32(b, at));
  if (u16(2) !== 42) return 1;
  const ifd = u32(4);
  if (ifd + 2 > b.length) return 1;
  for (let i = 0, n = u16(ifd); i < n; i++) {
    const at = ifd + 2 + i * 12;
    if (at + 12 > b.length) return 1;
    if (u16(at) !== 0x0112) continue;
    const value = u16(at + 2) === 3 ? u16(at + 8) : 1;
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

/** A picture's EXIF orientation, 1 (upright) to 8, from JPEG's APP1, WebP's EXIF or PNG's eXIf; 1 when none. */
export function exifOrientation(b: Uint8Array): number {
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) {
    for (let at = 2; at + 4 <= b.length && b[at] === 0xff; ) {
      const marker = b[at + 1];
      if (marker === 0xda || marker === 0xd9) break;
      const length = (b[at + 2] << 8) | b[at + 3];
      if (length < 2) break;
      if (marker === 0xe1 && ascii(b, at + 4, 'Exif\0\0')) return orientationInExif(b.subarray(at + 4, at + 2 + length));
      at += 2 + length;
    }
    return 1;
  }
  if (isWebp(b)) {
    for (let at = 12; at + 8 <= b.length; ) {
      const size = le32(b, at + 4);
      if (ascii(b, at, 'EXIF')) return orientationInExif(b.subarray(at + 8, at + 8 + size));
      at += 8 + size + (size & 1);
    }
    return 1;
  }
  if (isPng(b)) {
    for (let at = 8; at + 12 <= b.length; ) {
      const size = be32(b, at);
      if (ascii(b, at + 4, 'eXIf')) return orientationInExif(b.subarray(at + 8, at + 8 + size));
      if (ascii(b, at + 4, 'IDAT')) break;
      at += 12 + size;
    }
  }
  return 1;
}

/** The stored size of a PNG or WebP, before any orientation. */
export function storedSize(b: Uint8Array): { w: number; h: number } | null {
  if (isPng(b) && b.length >= 24) return { w: be32(b, 16), h: be32(b, 20) };
  if (!isWebp(b) || b.length < 30) return null;
  if (ascii(b, 12, 'VP8X')) return { w: 1 + (b[24] | (b[25] << 8) | (b[26] << 16)), h: 1 + (b[27] | (b[28] << 8) | (b[29] << 16)) };
  if (ascii(b, 12, 'VP8L')) {
    const bits = le32(b, 21);
    return { w: (bits & 0x3fff) + 1, h: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (ascii(b, 12, 'VP8 ')) return { w: (b[26] | (b[27] << 8)) & 0x3fff, h: (b[28] | (b[29] << 8)) & 0x3fff };
  return null;
}

/** How the viewer turns a stored picture upright: a quarter turn after an optional mirror. */
export interface Upright {
  turn: number;
  mirror: boolean;
}
const UPRIGHT: Record<number, Upright> = {
  1: { turn: 0, mirror: false },
  2: { turn: 0, mirror: true },
  3: { turn: 180, mirror: false },
  4: { turn: 180, mirror: true },
  5: { turn: 270, mirror: true },
  6: { turn: 90, mirror: false },
  7: { turn: 90, mirror: true },
  8: { turn: 270, mirror: false },
};
export const uprightOf = (orientation: number): Upright => UPRIGHT[orientation] ?? UPRIGHT[1];

/**
 * What the viewer does itself for a picture: the engine turns JPEG photos by their EXIF
 * orientation, not WebP or PNG ones, so for those the page turns the stored picture (shown with
 * image-orientation: none) and sizes it by its stored size. Null: the engine's own drawing holds.
 */
export function ownOrientation(b: Uint8Array): { upright: Upright; size: { w: number; h: number } } | null {
  if (!isPng(b) && !isWebp(b)) return null;
  const orientation = exifOrientation(b);
  const size = storedSize(b);
  if (orientation === 1 || !size) return null;
  return { upright: uprightOf(orientation), size };
}
