// about:todos: the open items above the done ones, a field for a new item with its priority and
// due time, toggling, priority changes, deletion after a question, and reordering by drag and
// drop within a group. Every call, and every todos://changed, reloads the list.
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { useCommand } from '../../useCommand';
import {
  PRIORITIES,
  TODOS_CHANGED,
  TODOS_PAGE_TITLE,
  confirmDelete,
  defaultDue,
  dropPosition,
  firstLine,
  formatDue,
  fromLocalInput,
  isOverdue,
  priorityLabel,
  restOfNote,
  splitGroups,
  toLocalInput,
  todosApi,
  type TodoItem,
} from './model';
import './todos.css';

export interface TodosPageProps {
  /** The clock, in milliseconds (tests fix it). */
  now?: () => number;
}

/**
 * The list, reloaded on every change of the store; `run` runs a call of the page and reloads
 * after it. A failed call's text stays (the reload after it does not wipe it) until a call
 * succeeds.
 */
export function useTodos() {
  const list = useCommand<TodoItem[]>([]);
  const action = useCommand<unknown>();
  const reload = () => void list.run(() => todosApi.list());
  useEffect(() => {
    reload();
    return listen(TODOS_CHANGED, reload);
  }, []);
  const run = (work: Promise<unknown>) => action.run(() => work).then(reload);
  return { items: list.value ?? [], error: action.error || list.error, fail: action.fail, run };
}

interface Drag {
  id: number;
  done: boolean;
  index: number;
}

export function TodosPage({ now = () => Date.now() }: TodosPageProps) {
  const { items, error, run } = useTodos();
  const [text, setText] = useState('');
  const [priority, setPriority] = useState(0);
  const [due, setDue] = useState(() => toLocalInput(defaultDue(new Date(now()))));
  const input = useRef<HTMLInputElement>(null);
  const drag = useRef<Drag | null>(null);
  const [dropTarget, setDropTarget] = useState<number | null>(null);

  useEffect(() => input.current?.focus(), []);

  const add = () => {
    const note = text.trim();
    if (!note) return;
    void run(
      todosApi.create(note, priority, fromLocalInput(due)).then(() => {
        setText('');
        setPriority(0);
        setDue(toLocalInput(defaultDue(new Date(now()))));
      }),
    );
  };

  const remove = async (item: TodoItem) => {
    if (await confirmDelete(item)) void run(todosApi.remove(item.id));
  };

  const onDrop = (e: DragEvent, target: TodoItem, index: number) => {
    e.preventDefault();
    setDropTarget(null);
    const from = drag.current;
    drag.current = null;
    if (!from || from.done !== target.done || from.id === target.id) return;
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const y = typeof e.clientY === 'number' ? e.clientY : 0;
    const lower = y > box.top + box.height / 2;
    void run(todosApi.move(from.id, dropPosition(index, lower, from.index)));
  };

  const nowSeconds = Math.floor(now() / 1000);
  const groups = splitGroups(items);
  const section = (title: string, id: string, group: TodoItem[]) => (
    <section class="todos-section" id={id}>
      <h3 class="todos-section-title">
        {title}（{group.length}）
      </h3>
      <ul class="todos-list">
        {group.map((item, index) => (
          <li
            key={item.id}
            class={`todo-row${item.done ? ' todo-done' : ''}${dropTarget === item.id ? ' todo-drop' : ''}`}
            data-todo-id={String(item.id)}
            draggable
            onDragStart={(e) => {
              drag.current = { id: item.id, done: item.done, index };
              e.dataTransfer?.setData('text/plain', String(item.id));
            }}
            onDragOver={(e) => {
              if (drag.current?.done !== item.done) return;
              e.preventDefault();
              setDropTarget(item.id);
            }}
            onDragLeave={() => setDropTarget(null)}
            onDrop={(e) => onDrop(e, item, index)}
          >
            <input
              type="checkbox"
              class="todo-toggle"
              checked={item.done}
              aria-label={item.done ? '标记为未完成' : '标记为已完成'}
              onChange={() => void run(todosApi.toggle(item.id))}
            />
            <div class="todo-body">
              <span class="todo-title">{firstLine(item.note)}</span>
              {restOfNote(item.note) && <span class="todo-rest">{restOfNote(item.note)}</span>}
            </div>
            <select
              class="todo-priority"
              value={String(item.priority)}
              aria-label="优先级"
              onChange={(e) =>
                void run(todosApi.update(item, { priority: Number((e.target as HTMLSelectElement).value) }))
              }
            >
              {PRIORITIES.map((p) => (
                <option key={p.value} value={String(p.value)}>
                  {p.label}
                </option>
              ))}
              {!PRIORITIES.some((p) => p.value === item.priority) && (
                <option value={String(item.priority)}>{priorityLabel(item.priority)}</option>
              )}
            </select>
            {item.due_at !== null && (
              <span class={`todo-due${isOverdue(item, nowSeconds) ? ' todo-overdue' : ''}`}>
                {formatDue(item.due_at)}
                {isOverdue(item, nowSeconds) && <span class="todo-overdue-mark">已过期</span>}
              </span>
            )}
            <button type="button" class="btn btn-danger todo-delete" onClick={() => void remove(item)}>
              删除
            </button>
          </li>
        ))}
      </ul>
    </section>
  );

  return (
    <div class="todos-page">
      <ControlBar title={TODOS_PAGE_TITLE} kind="page" />
      <div class="todos-new">
        <input
          id="todo-new"
          ref={input}
          type="text"
          placeholder="新的待办，按回车添加"
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.isComposing) add();
          }}
        />
        <select
          id="todo-new-priority"
          aria-label="优先级"
          value={String(priority)}
          onChange={(e) => setPriority(Number((e.target as HTMLSelectElement).value))}
        >
          {PRIORITIES.map((p) => (
            <option key={p.value} value={String(p.value)}>
              {p.label}
            </option>
          ))}
        </select>
        <input
          id="todo-new-due"
          type="datetime-local"
          aria-label="截止时间"
          value={due}
          onInput={(e) => setDue((e.target as HTMLInputElement).value)}
        />
        <button type="button" class="btn btn-primary" id="todo-add" onClick={add}>
          添加
        </button>
      </div>
      {error && <div class="error-text todos-error">{error}</div>}
      {section('未完成', 'todos-open', groups.open)}
      {section('已完成', 'todos-done', groups.done)}
    </div>
  );
}

export default TodosPage;
