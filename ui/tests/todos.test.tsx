import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import {
  TodosPage,
  TodosPanel,
  defaultDue,
  dropPosition,
  fromLocalInput,
  isOverdue,
  toLocalInput,
  type TodoItem,
} from '../src/pages/todos';
import { mockBridge } from './mockBridge';

function item(over: Partial<TodoItem>): TodoItem {
  return {
    id: 1,
    note: 'item',
    done: false,
    priority: 0,
    due_at: null,
    order_pos: 1,
    created_at: 1_700_000_000,
    updated_at: 1_700_000_000,
    ...over,
  };
}

describe('to-do rules', () => {
  it('a new item is due four hours on, rounded up to the next quarter hour', () => {
    const cases: [string, string][] = [
      ['2026-12-16T09:00:00', '2026-12-16T13:00'],
      ['2026-12-16T09:00:01', '2026-12-16T13:15'],
      ['2026-12-16T09:14:00', '2026-12-16T13:15'],
      ['2026-12-16T09:46:30', '2026-12-16T14:00'],
      ['2026-12-16T21:50:00', '2026-12-17T02:00'],
    ];
    for (const [now, due] of cases) expect(toLocalInput(defaultDue(new Date(now))), now).toBe(due);
    expect(fromLocalInput('2026-12-16T13:15')).toBe(new Date('2026-12-16T13:15:00').getTime() / 1000);
    expect(fromLocalInput('')).toBeNull();
  });

  it('a drop counts among the other items of the group', () => {
    // [target index, lower half, dragged index] -> position
    const cases: [number, boolean, number, number][] = [
      [2, false, 0, 1], // dragged from above: its own place no longer counts
      [2, true, 0, 2],
      [0, false, 3, 0],
      [0, true, 3, 1],
      [1, true, 1, 1], // onto itself, lower half: stays
    ];
    for (const [target, lower, dragged, position] of cases)
      expect(dropPosition(target, lower, dragged), `${target} ${lower} ${dragged}`).toBe(position);
  });

  it('only open items due before now are overdue', () => {
    expect(isOverdue(item({ due_at: 99 }), 100)).toBe(true);
    expect(isOverdue(item({ due_at: 100 }), 100)).toBe(false);
    expect(isOverdue(item({ due_at: 99, done: true }), 100)).toBe(false);
    expect(isOverdue(item({ due_at: null }), 100)).toBe(false);
  });
});

describe('about:todos', () => {
  const listed = [
    item({ id: 1, note: 'first\nmore text', due_at: 1_000 }),
    item({ id: 2, note: 'second' }),
    item({ id: 3, note: 'third' }),
    item({ id: 4, note: 'done one', done: true, due_at: 1_000 }),
  ];

  it('shows the groups with their counts, titles as text and the overdue mark', async () => {
    mockBridge('win-1', { todo_list: () => [...listed, item({ id: 5, note: '<b>x</b>' })] });
    render(<TodosPage now={() => 2_000_000} />);
    await waitFor(() => expect(screen.getByText('未完成（4）')).toBeTruthy());
    expect(screen.getByText('已完成（1）')).toBeTruthy();
    expect(screen.getByText('first')).toBeTruthy();
    expect(screen.getByText('<b>x</b>').tagName).toBe('SPAN');
    expect(document.querySelectorAll('.todo-overdue-mark')).toHaveLength(1);
    expect(document.activeElement?.id).toBe('todo-new');
  });

  it('Enter adds the trimmed text; blank text is not sent', async () => {
    const bridge = mockBridge('win-1', { todo_list: () => [], todo_create: () => item({}) });
    render(<TodosPage now={() => new Date('2026-12-16T09:00:00').getTime()} />);
    const field = document.getElementById('todo-new') as HTMLInputElement;
    fireEvent.input(field, { target: { value: '   ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.input(field, { target: { value: '  buy milk ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(bridge.argsOf('todo_create')).toHaveLength(1));
    expect(bridge.argsOf('todo_create')[0]).toEqual({
      note: 'buy milk',
      priority: 0,
      dueAt: new Date('2026-12-16T13:00:00').getTime() / 1000,
    });
    await waitFor(() => expect(bridge.argsOf('todo_list').length).toBeGreaterThanOrEqual(2));
  });

  it('drags within a group move; drops on the other group do nothing', async () => {
    const bridge = mockBridge('win-1', { todo_list: () => listed, todo_move: () => null });
    render(<TodosPage />);
    await waitFor(() => expect(screen.getByText('third')).toBeTruthy());
    const row = (id: number) => document.querySelector(`[data-todo-id="${id}"]`)!;
    fireEvent.dragStart(row(1));
    // A drop on the lower half of the third row: the test DOM's drag events carry no position, so
    // the row stands above the pointer instead.
    (row(3) as HTMLElement).getBoundingClientRect = () => ({ top: -100, height: 20 }) as DOMRect;
    fireEvent.drop(row(3));
    await waitFor(() => expect(bridge.argsOf('todo_move')).toEqual([{ id: 1, position: 2 }]));
    fireEvent.dragStart(row(2));
    fireEvent.drop(row(4));
    fireEvent.dragStart(row(3));
    fireEvent.drop(row(1));
    await waitFor(() => expect(bridge.argsOf('todo_move')).toHaveLength(2));
    expect(bridge.argsOf('todo_move')[1]).toEqual({ id: 3, position: 0 });
  });

  it('asks before a delete and reloads on todos://changed', async () => {
    let answer = false;
    const bridge = mockBridge('win-1', {
      todo_list: () => listed,
      todo_delete: () => null,
      'plugin:dialog|message': () => answer,
    });
    render(<TodosPage />);
    await waitFor(() => expect(screen.getByText('second')).toBeTruthy());
    const del = () => row2().querySelector('.todo-delete') as HTMLElement;
    const row2 = () => document.querySelector('[data-todo-id="2"]')!;
    fireEvent.click(del());
    await waitFor(() => expect(bridge.argsOf('plugin:dialog|message')).toHaveLength(1));
    expect(bridge.argsOf('todo_delete')).toHaveLength(0);
    answer = true;
    fireEvent.click(del());
    await waitFor(() => expect(bridge.argsOf('todo_delete')).toEqual([{ id: 2 }]));
    const before = bridge.argsOf('todo_list').length;
    bridge.emit('todos://changed', null);
    await waitFor(() => expect(bridge.argsOf('todo_list').length).toBe(before + 1));
  });

  it('the question names the first line', async () => {
    const bridge = mockBridge('win-1', { todo_list: () => listed, 'plugin:dialog|message': () => false });
    render(<TodosPage />);
    await waitFor(() => expect(screen.getByText('first')).toBeTruthy());
    fireEvent.click(document.querySelector('[data-todo-id="1"] .todo-delete')!);
    await waitFor(() => expect(bridge.argsOf('plugin:dialog|message')).toHaveLength(1));
    expect(bridge.argsOf('plugin:dialog|message')[0]).toMatchObject({
      title: '删除待办',
      message: '确定删除待办「first」？',
    });
  });
});

describe('the to-do panel', () => {
  it('shows four items and activates an open about:todos tab, else opens one', async () => {
    let tabs = [{ id: 'tab-3', url: 'about:todos' }];
    const bridge = mockBridge('win-2', {
      todo_list: () => [...listed5()],
      list_tabs: () => tabs,
      set_active_tab: () => null,
      create_tab: () => ({}),
    });
    render(<TodosPanel winId="win-2" focusSearch={false} close={() => {}} />);
    await waitFor(() => expect(document.querySelectorAll('#todos-panel-items li')).toHaveLength(4));
    fireEvent.click(screen.getByText('待办事项'));
    await waitFor(() => expect(bridge.argsOf('set_active_tab')).toEqual([{ winId: 'win-2', id: 'tab-3' }]));
    tabs = [];
    fireEvent.click(screen.getByText('待办事项'));
    await waitFor(() =>
      expect(bridge.argsOf('create_tab')).toEqual([{ winId: 'win-2', url: 'about:todos', active: true }]),
    );
  });
});

function listed5(): TodoItem[] {
  return [1, 2, 3, 4, 5].map((id) => item({ id, note: `n${id}` }));
}
