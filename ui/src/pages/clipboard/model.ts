// The clipboard records as the native side sends them, the commands behind the clipboard pages
// and the save request each block makes of what it shows.
import { invoke } from '../../bridge';

export type ClipCategory = 'text' | 'image' | 'binary';

export interface ClipFormat {
  name: string;
  category: ClipCategory;
  text: string | null;
  image_png_base64: string | null;
  image_width: number | null;
  image_height: number | null;
  size: number;
  /** A small PNG made from the picture by the native side: pages never decode a whole picture. */
  preview_png_base64?: string | null;
}

export interface ClipItem {
  id: number;
  category: string;
  name: string;
  text_content: string | null;
  image_png_base64: string | null;
  image_width: number | null;
  image_height: number | null;
  binary_size: number | null;
  created_at: number;
  preview_png_base64?: string | null;
}

export interface ClipItemPage {
  items: ClipItem[];
  total: number;
  page: number;
  page_size: number;
}

export const CLIPBOARD_PAGE_TITLE = '剪贴板';
export const CLIPBOARD_LIST_TITLE = '剪贴板数据';
export const CLIP_PAGE_SIZE = 20;

export const CATEGORY_LABELS: Record<string, string> = { text: '文本', image: '图片', binary: '二进制' };

export interface ClipSave {
  category: string;
  name: string;
  textContent: string | null;
  imagePngBase64: string | null;
  imageWidth: number | null;
  imageHeight: number | null;
  binarySize: number | null;
}

/** What a block's "保存" sends: only the field of its own category, the size only for binary. */
export function saveRequest(f: ClipFormat): ClipSave {
  return {
    category: f.category,
    name: f.name,
    textContent: f.category === 'text' ? f.text : null,
    imagePngBase64: f.category === 'image' ? f.image_png_base64 : null,
    imageWidth: f.category === 'image' ? f.image_width : null,
    imageHeight: f.category === 'image' ? f.image_height : null,
    binarySize: f.category === 'binary' ? f.size : null,
  };
}

/** Pages of the history: the total over 20, rounded up, at least one. */
export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / CLIP_PAGE_SIZE));
}

/** The page to show after deleting an item: the one before when the page had only that item. */
export function pageAfterDelete(page: number, itemsOnPage: number): number {
  return itemsOnPage === 1 && page > 1 ? page - 1 : page;
}

/** Shown in place of a picture too large to preview. */
export const NO_PREVIEW = '图片过大，不显示预览';

export function pngUrl(base64: string): string {
  return `data:image/png;base64,${base64}`;
}

export const clipboardApi = {
  read: () => invoke('clipboard_read', {}),
  clear: () => invoke('clipboard_clear', {}),
  save: (req: ClipSave) => invoke('clip_item_save', { ...req }),
  list: (page: number) => invoke('clip_item_list', { page }),
  remove: (id: number) => invoke('clip_item_delete', { id }),
  copy: (id: number) => invoke('clip_item_copy', { id }),
};
