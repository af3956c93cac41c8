// The to-do side panel: the first four items (open ones first) and the way to the full page.
import type { SidePanelProps } from '../../chrome/registry';
import { PANEL_ITEMS, TODOS_PAGE_TITLE, firstLine, openTodosPage, todosApi } from './model';
import { failureText } from '../../useCommand';
import { useTodos } from './TodosPage';
import './todos.css';

export const TODOS_PANEL = { id: 'todos', title: '待办' } as const;

export function TodosPanel({ winId }: SidePanelProps) {
  const { items, error, fail, run } = useTodos();
  return (
    <div class="todos-panel">
      {error && <div class="error-text">{error}</div>}
      <ul id="todos-panel-items" class="todos-list">
        {items.slice(0, PANEL_ITEMS).map((item) => (
          <li key={item.id} class={`todo-row${item.done ? ' todo-done' : ''}`} data-todo-id={String(item.id)}>
            <input
              type="checkbox"
              class="todo-toggle"
              checked={item.done}
              aria-label={item.done ? '标记为未完成' : '标记为已完成'}
              onChange={() => void run(todosApi.toggle(item.id))}
            />
            <span class="todo-title">{firstLine(item.note)}</span>
          </li>
        ))}
      </ul>
      <button
        type="button"
        class="btn"
        id="todos-panel-open"
        onClick={() => openTodosPage(winId).catch((e: unknown) => fail(failureText(e)))}
      >
        {TODOS_PAGE_TITLE}
      </button>
    </div>
  );
}

export default TodosPanel;
