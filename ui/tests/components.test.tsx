import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { HoverTips } from '../src/components/HoverTip';
import { describe, expect, it, vi } from 'vitest';
import { PopupMenu } from '../src/components/PopupMenu';
import { SortableTable, sortRows, type Column } from '../src/components/SortableTable';
import { drawnRange, OVERSCAN_ROWS, VirtualRows } from '../src/components/VirtualRows';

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

describe('VirtualRows', () => {
  it.each([
    // count, the row at the top of the view, rows the view holds: the drawn range, with a few
    // rows kept beyond each edge
    [0, 0, 25, { first: 0, last: 0 }],
    [10, 0, 25, { first: 0, last: 10 }],
    [50000, 0, 25, { first: 0, last: 25 + OVERSCAN_ROWS }],
    [50000, 1000, 25, { first: 1000 - OVERSCAN_ROWS, last: 1025 + OVERSCAN_ROWS }],
    [50000, 49990, 25, { first: 49990 - OVERSCAN_ROWS, last: 50000 }],
    // Scrolled past the end of a list that shrank: nothing inverted, the room stays whole.
    [30, 1000, 25, { first: 30, last: 30 }],
  ])('of %i rows from row %i in a view of %i draws %o', (count, top, rows, range) => {
    expect(drawnRange(count, top, rows)).toEqual(range);
  });

  it('draws the rows in view and keeps the room of the others, and a scroll draws the rows it shows', () => {
    const items = Array.from({ length: 10000 }, (_, i) => `row ${i}`);
    const { container } = render(
      <VirtualRows id="rows" items={items} rowHeight={20} row={(t) => <li key={t}>{t}</li>} after={<li id="end" />} />,
    );
    const list = container.querySelector<HTMLElement>('#rows')!;
    const drawn = () =>
      Array.from(list.querySelectorAll('li:not(#end):not(.virtual-rows-room)')).map((li) => li.textContent);
    const room = () => list.querySelector<HTMLElement>('.virtual-rows-room')?.style.height;
    expect(list.dataset.count).toBe('10000');
    // Without layout the view counts as 800 pixels: 40 rows, one cut at an edge and a few below.
    expect(drawn()).toEqual(items.slice(0, 41 + OVERSCAN_ROWS));
    expect(room()).toBe(`${(10000 - 41 - OVERSCAN_ROWS) * 20}px`);
    const box = list.parentElement!;
    Object.defineProperty(box, 'scrollTop', { configurable: true, value: 5000 * 20 });
    fireEvent.scroll(box);
    expect(drawn()).toEqual(items.slice(5000 - OVERSCAN_ROWS, 5041 + OVERSCAN_ROWS));
    expect(list.style.paddingTop).toBe(`${(5000 - OVERSCAN_ROWS) * 20}px`);
    // What follows the rows stands after the room of the rows not drawn, at the list's end.
    expect(room()).toBe(`${(10000 - 5041 - OVERSCAN_ROWS) * 20}px`);
    expect(list.lastElementChild?.id).toBe('end');
    Object.defineProperty(box, 'scrollTop', { configurable: true, value: 10000 * 20 });
    fireEvent.scroll(box);
    expect(drawn().at(-1)).toBe('row 9999');
    expect(room()).toBeUndefined();
  });

  it('shows the top of new rows when its scroll key changes, and keeps the place otherwise', () => {
    const items = (name: string) => Array.from({ length: 1000 }, (_, i) => `${name} ${i}`);
    const view = (name: string, key: string) => (
      <VirtualRows id="rows" items={items(name)} rowHeight={20} scrollKey={key} row={(t) => <li key={t}>{t}</li>} />
    );
    const { container, rerender } = render(view('a', 'one'));
    const box = container.querySelector<HTMLElement>('#rows')!.parentElement!;
    let scrolled = 0;
    Object.defineProperty(box, 'scrollTop', {
      configurable: true,
      get: () => scrolled,
      set: (v: number) => {
        scrolled = v;
      },
    });
    scrolled = 500 * 20;
    fireEvent.scroll(box);
    const firstDrawn = () => container.querySelector('#rows li')?.textContent;
    expect(firstDrawn()).toBe(`a ${500 - OVERSCAN_ROWS}`);
    // New rows of the same key (a reload) stay where the view was.
    rerender(view('b', 'one'));
    expect(firstDrawn()).toBe(`b ${500 - OVERSCAN_ROWS}`);
    expect(scrolled).toBe(500 * 20);
    rerender(view('c', 'two'));
    expect(scrolled).toBe(0);
    expect(firstDrawn()).toBe('c 0');
  });
});

describe('HoverTips', () => {
  function Rows({ rows }: { rows: string[] }) {
    return (
      <div>
        <HoverTips />
        <ul id="tip-rows">
          {rows.map((r) => (
            <li key={r} data-tip={`https://${r}.test/`}>
              {r}
            </li>
          ))}
        </ul>
        <button type="button" id="hinted" title="关闭像素尺">
          <span id="hinted-icon">×</span>
        </button>
      </div>
    );
  }

  it('shows the rested-on row whole and goes with the row, the pointer or a press', async () => {
    const { container, rerender } = render(<Rows rows={['a', 'b']} />);
    const tipText = () => container.querySelector('.hover-tip')?.textContent ?? null;
    const row = () => container.querySelector('#tip-rows li') as HTMLElement;
    fireEvent.mouseOver(row());
    await waitFor(() => expect(tipText()).toBe('https://a.test/'));
    // The list emptied under the pointer takes the tip with it.
    rerender(<Rows rows={[]} />);
    await waitFor(() => expect(tipText()).toBeNull());
    rerender(<Rows rows={['c']} />);
    fireEvent.mouseOver(row());
    await waitFor(() => expect(tipText()).toBe('https://c.test/'));
    fireEvent.mouseDown(row());
    expect(tipText()).toBeNull();
    fireEvent.mouseOver(row());
    fireEvent.mouseLeave(document.documentElement);
    await new Promise((r) => setTimeout(r, 500));
    expect(tipText()).toBeNull();
  });

  it("draws a control's title hint, from the control or anything inside it", async () => {
    const { container } = render(<Rows rows={[]} />);
    const tipText = () => container.querySelector('.hover-tip')?.textContent ?? null;
    fireEvent.mouseOver(container.querySelector('#hinted-icon') as HTMLElement);
    await waitFor(() => expect(tipText()).toBe('关闭像素尺'));
  });
});
