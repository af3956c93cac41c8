// The to-do records as the native side sends them, the commands behind the to-do views and the
// small rules of the page: titles, default due times, overdue marks and drop indexes.
import { invoke } from '../../bridge';
import { askConfirm } from '../../confirm';

export interface TodoItem {
  id: number;
  note: string;
  done: boolean;
  priority: number;
  due_at: number | null;
  order_pos: number;
  created_at: number;
  updated_at: number;
}

export const TODOS_CHANGED = 'todos://changed';
export const TODOS_PAGE_URL = 'about:todos';
export const TODOS_PAGE_TITLE = '待办事项';
export const PANEL_ITEMS = 4;

export const PRIORITIES: readonly { value: number; label: string }[] = [
  { value: 0, label: '低' },
  { value: 1, label: '中' },
  { value: 2, label: '高' },
];

export function priorityLabel(priority: number): string {
  return PRIORITIES.find((p) => p.value === priority)?.label ?? String(priority);
}

/** The item's first line, shown as its title. */
export function firstLine(note: string): string {
  const end = note.search(/\r?\n/);
  return end < 0 ? note : note.slice(0, end);
}

/** The rest of the note after its first line; empty when there is none. */
export function restOfNote(note: string): string {
  const m = /\r?\n/.exec(note);
  return m ? note.slice(m.index + m[0].length) : '';
}

const QUARTER_MS = 15 * 60 * 1000;

/** A new item's due time: four hours from now, rounded up to the next quarter hour. */
export function defaultDue(now: Date): Date {
  const later = now.getTime() + 4 * 60 * 60 * 1000;
  // Local quarter hours: offsets are whole quarter hours nearly everywhere, so rounding the local
  // clock reading is rounding the instant.
  const local = new Date(later);
  const intoQuarter =
    ((local.getMinutes() % 15) * 60 + local.getSeconds()) * 1000 + local.getMilliseconds();
  return new Date(intoQuarter === 0 ? later : later - intoQuarter + QUARTER_MS);
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

/** The value of a datetime-local field for a moment, in local time, to the minute. */
export function toLocalInput(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** A datetime-local field's value as whole Unix seconds; null when empty or unreadable. */
export function fromLocalInput(value: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m;
  const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s ?? 0));
  const ms = date.getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

export function formatDue(seconds: number): string {
  return toLocalInput(new Date(seconds * 1000)).replace('T', ' ');
}

/** An open item whose due time lies before now. */
export function isOverdue(item: TodoItem, nowSeconds: number): boolean {
  return !item.done && item.due_at !== null && item.due_at < nowSeconds;
}

/**
 * The position todo_move takes for a drop on the item at `targetIndex` of the group: after it on
 * its lower half, less one when the dragged item (at `draggedIndex`) stood above that place, so
 * that it counts among the other items of the group.
 */
export function dropPosition(targetIndex: number, lowerHalf: boolean, draggedIndex: number): number {
  const place = targetIndex + (lowerHalf ? 1 : 0);
  return draggedIndex < place ? place - 1 : place;
}

export function splitGroups(items: readonly TodoItem[]): { open: TodoItem[]; done: TodoItem[] } {
  return { open: items.filter((i) => !i.done), done: items.filter((i) => i.done) };
}

export const todosApi = {
  list: () => invoke('todo_list'),
  create: (note: string, priority: number, dueAt: number | null) =>
    invoke('todo_create', { note, priority, dueAt }),
  update: (item: TodoItem, changes: Partial<Pick<TodoItem, 'note' | 'priority' | 'due_at'>>) =>
    invoke('todo_update', {
      id: item.id,
      note: changes.note ?? item.note,
      priority: changes.priority ?? item.priority,
      dueAt: changes.due_at !== undefined ? changes.due_at : item.due_at,
    }),
  toggle: (id: number) => invoke('todo_toggle', { id }),
  remove: (id: number) => invoke('todo_delete', { id }),
  move: (id: number, position: number) => invoke('todo_move', { id, position }),
};

/** Asks before a delete, with the item's first line. */
export function confirmDelete(item: TodoItem): Promise<boolean> {
  return askConfirm({ title: '删除待办', message: `确定删除待办「${firstLine(item.note)}」？`, action: '删除' });
}

/** Shows about:todos in the window: the tab that shows it already, else a new one. */
export async function openTodosPage(winId: string): Promise<void> {
  const tabs = await invoke('list_tabs', { winId });
  const open = tabs.find((t) => t.url === TODOS_PAGE_URL);
  if (open) await invoke('set_active_tab', { winId, id: open.id });
  else await invoke('create_tab', { winId, url: TODOS_PAGE_URL, active: true });
}
