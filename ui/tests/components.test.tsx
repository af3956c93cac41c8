import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { PopupMenu } from '../src/components/PopupMenu';
import { SortableTable, sortRows, type Column } from '../src/components/SortableTable';

interface Row {
  name: string;
  size: number;
}

const columns: Column<Row>[] = [
  { key: 'name', title: '名称', render: (r) => r.name, compare: (a, b) => a.name.localeCompare(b.name) },
  { key: 'size', title: '大小', render: (r) => String(r.size), compare: (a, b) => a.size - b.size },
  { key: 'note', title: '备注', render: () => '' },
];

const rows: Row[] = [
  { name: 'b', size: 1 },
  { name: 'a', size: 2 },
  { name: 'c', size: 1 },
];

describe('sortRows', () => {
  it.each([
    [{ key: 'name', dir: 'asc' as const }, ['a', 'b', 'c']],
    [{ key: 'name', dir: 'desc' as const }, ['c', 'b', 'a']],
    // Equal sizes keep their given order both ways.
    [{ key: 'size', dir: 'asc' as const }, ['b', 'c', 'a']],
    [{ key: 'size', dir: 'desc' as const }, ['a', 'b', 'c']],
    [{ key: 'note', dir: 'asc' as const }, ['b', 'a', 'c']],
  ])('%o', (sort, names) => {
    expect(sortRows(rows, columns, sort).map((r) => r.name)).toEqual(names);
  });
});

describe('SortableTable', () => {
  const names = (c: Element) => [...c.querySelectorAll('tbody tr')].map((tr) => tr.getAttribute('data-row'));

  it('sorts by a clicked header and reverses on a second click', () => {
    const { container } = render(<SortableTable columns={columns} rows={rows} rowKey={(r) => r.name} />);
    fireEvent.click(screen.getByText('名称'));
    expect(names(container)).toEqual(['a', 'b', 'c']);
    fireEvent.click(screen.getByText(/名称/));
    expect(names(container)).toEqual(['c', 'b', 'a']);
  });

  it('selects all of its own rows without dropping other selections', () => {
    const onChange = vi.fn();
    render(
      <SortableTable
        columns={columns}
        rows={rows}
        rowKey={(r) => r.name}
        selected={new Set(['elsewhere'])}
        onSelectionChange={onChange}
      />,
    );
    fireEvent.click(screen.getByLabelText('全选'));
    expect([...onChange.mock.calls[0][0]].sort()).toEqual(['a', 'b', 'c', 'elsewhere']);
  });

  it('renders cell text as text', () => {
    const { container } = render(
      <SortableTable columns={columns} rows={[{ name: '<script>x</script>', size: 0 }]} rowKey={(r) => r.name} />,
    );
    expect(container.querySelector('script')).toBeNull();
    expect(screen.getByText('<script>x</script>')).toBeTruthy();
  });
});

describe('PopupMenu', () => {
  const items = [
    { id: 'edit', label: '编辑' },
    { id: 'off', label: '不可用', disabled: true },
    { separator: true as const },
    { id: 'delete', label: '删除' },
  ];

  it('picks with the keyboard, skipping disabled items, and closes', () => {
    const onSelect = vi.fn();
    const onClose = vi.fn();
    const { container } = render(<PopupMenu items={items} x={0} y={0} onSelect={onSelect} onClose={onClose} />);
    const menu = container.querySelector('[role="menu"]') as HTMLElement;
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    fireEvent.keyDown(menu, { key: 'Enter' });
    expect(onSelect).toHaveBeenCalledWith('delete');
    expect(onClose).toHaveBeenCalled();
  });

  it('ignores clicks on disabled items and closes on Escape or a click outside', () => {
    const onSelect = vi.fn();
    const onClose = vi.fn();
    const { container } = render(<PopupMenu items={items} x={0} y={0} onSelect={onSelect} onClose={onClose} />);
    fireEvent.click(screen.getByText('不可用'));
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.keyDown(container.querySelector('[role="menu"]') as HTMLElement, { key: 'Escape' });
    fireEvent.mouseDown(document.body);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
