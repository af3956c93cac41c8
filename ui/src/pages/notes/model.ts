// The note records as the native side sends them, the commands behind the note list and the note
// editor, and the editor's small rules: attachment keys, references and their data URLs.
import { invoke } from '../../bridge';

export interface NoteSummary {
  id: number;
  title: string;
  url: string;
  tags: string;
  keywords: string;
  updatedAt: number;
}

export interface NotePage {
  items: NoteSummary[];
  hasMore: boolean;
}

export interface Note {
  id: number;
  url: string;
  title: string;
  note: string;
  keywords: string;
  tags: string;
  meta: string;
  createdAt: number;
  updatedAt: number;
}

export interface NoteAsset {
  id: number;
  name: string;
  mime: string;
  size: number;
}

export interface NoteAssetData {
  name: string;
  mime: string;
  dataB64: string;
}

export interface AssetIn {
  key: string;
  name: string;
  mime: string;
  dataB64: string;
}

export interface NoteSaveReq {
  id: number | null;
  url: string;
  title: string;
  note: string;
  keywords: string;
  tags: string;
  assets: AssetIn[];
}

export interface NoteOpenReq {
  op: 'new' | 'edit';
  url?: string | null;
  title?: string | null;
  id?: number | null;
}

export const NOTES_CHANGED = 'notes://changed';
export const NOTE_OPEN = 'note://open';
export const NOTES_PAGE_TITLE = '阅读笔记';
export const NOTES_PAGE_SIZE = 20;

export const notesApi = {
  list: (page: number, q: string | null) => invoke('note_list', { page, q }),
  load: (id: number) => invoke('note_load', { id }),
  save: (req: NoteSaveReq) => invoke('note_save', { req }),
  remove: (id: number) => invoke('note_delete', { id }),
  assets: (noteId: number) => invoke('note_asset_list', { noteId }),
  removeAsset: (assetId: number, noteId: number) => invoke('note_asset_delete', { assetId, noteId }),
  asset: (id: number) => invoke('note_asset_get', { id }),
  open: (req: NoteOpenReq) => invoke('note_open_editor', { req }),
  takePayload: () => invoke('note_take_payload', {}),
};

/** A new attachment key: letters and digits only, so "tmp:KEY" never runs into the next key. */
export function newAssetKey(taken: ReadonlySet<string>): string {
  for (let n = taken.size + 1; ; n += 1) {
    const key = `a${Date.now().toString(36)}${n}`;
    if (!taken.has(key)) return key;
  }
}

/**
 * `lines` put into `text` at `at` on lines of their own: a line break is added before them unless
 * they start the text or a line, and after them unless they end the text or one follows. `caret` is
 * where the insertion ends, so the next one goes below it.
 */
export function insertOnOwnLines(text: string, at: number, lines: string): { text: string; caret: number } {
  const before = text.slice(0, at);
  const after = text.slice(at);
  const head = before === '' || before.endsWith('\n') ? '' : '\n';
  const tail = after === '' || after.startsWith('\n') ? '' : '\n';
  const inserted = `${head}${lines}${tail}`;
  return { text: before + inserted + after, caret: before.length + head.length + lines.length };
}

/** The stored attachment ids a text refers to as "asset:ID", in order of first mention. */
export function assetRefs(text: string): number[] {
  const out: number[] = [];
  for (const m of text.matchAll(/asset:(\d+)/g)) {
    const id = Number(m[1]);
    if (!out.includes(id)) out.push(id);
  }
  return out;
}

export function dataUrl(mime: string, dataB64: string): string {
  return `data:${mime};base64,${dataB64}`;
}

/** Bytes as the user reads them. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function formatTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** A file's bytes as standard Base64 without a data-URL prefix. */
export async function fileBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}
