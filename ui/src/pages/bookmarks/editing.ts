// The editor shared by the edit dialog and the star popup: the form read from a payload, its
// validation and how a save becomes bookmark commands.
import { bookmarkApi, parseTags, tagsText } from './model';

export interface EditForm {
  title: string;
  url: string;
  parentId: number;
  /** The tags as typed, comma separated. */
  tags: string;
  keyword: string;
  note: string;
}

export interface EditTarget {
  isNew: boolean;
  isFolder: boolean;
  /** The node's id when editing. */
  id: number | null;
  /** The form as it was opened, to tell a change and a move. */
  initial: EditForm;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function integer(v: unknown): number {
  return typeof v === 'number' && Number.isInteger(v) ? v : 0;
}

/** The target of a payload; null for a payload that is not an object (the window closes). */
export function targetOf(payload: unknown): EditTarget | null {
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  const tags = Array.isArray(p.tags) ? p.tags.filter((t): t is string => typeof t === 'string') : [];
  return {
    isNew: p.mode === 'new',
    isFolder: p.kind === 'folder',
    id: typeof p.id === 'number' ? p.id : null,
    initial: {
      title: text(p.title),
      url: text(p.url),
      parentId: integer(p.parentId),
      tags: tagsText(tags),
      keyword: text(p.keyword),
      note: text(p.note),
    },
  };
}

export function sameForm(a: EditForm, b: EditForm): boolean {
  return (
    a.title === b.title &&
    a.url === b.url &&
    a.parentId === b.parentId &&
    a.tags === b.tags &&
    a.keyword === b.keyword &&
    a.note === b.note
  );
}

/** The complaint about a form that cannot be saved, or null. */
export function validationError(target: EditTarget, form: EditForm): string | null {
  if (target.isFolder) return form.title.trim() === '' ? '请填写标题' : null;
  return form.title.trim() === '' || form.url.trim() === '' ? '请填写标题和网址' : null;
}

function keywordOf(form: EditForm): string | null {
  const k = form.keyword.trim();
  return k === '' ? null : k;
}

/**
 * Saves the form: creates or updates the node, moves it to the end of the chosen folder when that
 * changed, and remembers the folder of a bookmark for the star popup. Rejects with the first
 * failing command's text.
 */
export async function saveForm(target: EditTarget, form: EditForm): Promise<void> {
  const tags = parseTags(form.tags);
  const url = target.isFolder ? '' : form.url.trim();
  const title = form.title.trim();
  if (target.isNew || target.id === null) {
    const created = await bookmarkApi.create({
      parentId: form.parentId,
      title,
      url,
      tags,
      keyword: target.isFolder ? null : keywordOf(form),
    });
    if (!target.isFolder && form.note !== '') {
      await bookmarkApi.update({
        id: created.id,
        title: created.title,
        url: created.url,
        tags: created.tags,
        keyword: created.keyword,
        note: form.note,
      });
    }
  } else {
    await bookmarkApi.update({
      id: target.id,
      title,
      url,
      tags,
      keyword: keywordOf(form),
      note: form.note,
    });
    if (form.parentId !== target.initial.parentId) await bookmarkApi.moveToEnd(target.id, form.parentId);
  }
  if (!target.isFolder) await bookmarkApi.rememberFolder(form.parentId);
}
