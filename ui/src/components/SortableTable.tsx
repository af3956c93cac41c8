import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';

export interface Column<Row> {
  key: string;
  title: string;
  /** Cell content; text is rendered as text. */
  render: (row: Row) => ComponentChildren;
  /** Orders two rows ascending; a column without it cannot be sorted. */
  compare?: (a: Row, b: Row) => number;
}

export type SortDir = 'asc' | 'desc';

interface Props<Row> {
  columns: Column<Row>[];
  rows: Row[];
  rowKey: (row: Row) => string;
  initialSort?: { key: string; dir: SortDir };
  /** With a selection, each row gets a check box and the header one for all rows. */
  selected?: ReadonlySet<string>;
  onSelectionChange?: (next: Set<string>) => void;
  empty?: ComponentChildren;
  id?: string;
  /** A right click on a row (the row's own menu). */
  onRowContextMenu?: (row: Row, event: MouseEvent) => void;
  /** A click on a row's text (not on its check box or a control in it). */
  onRowClick?: (row: Row) => void;
}

export function sortRows<Row>(
  rows: Row[],
  columns: Column<Row>[],
  sort: { key: string; dir: SortDir } | null,
): Row[] {
  const column = sort && columns.find((c) => c.key === sort.key);
  if (!sort || !column?.compare) return rows;
  const compare = column.compare;
  const sign = sort.dir === 'asc' ? 1 : -1;
  // Stable: equal rows keep their given order in either direction.
  return rows
    .map((row, index) => ({ row, index }))
    .sort((a, b) => sign * compare(a.row, b.row) || a.index - b.index)
    .map((e) => e.row);
}

export function SortableTable<Row>(props: Props<Row>) {
  const { columns, rows, rowKey, selected, onSelectionChange, empty, id, onRowContextMenu, onRowClick } = props;
  const [sort, setSort] = useState(props.initialSort ?? null);
  const shown = sortRows(rows, columns, sort);
  const selectable = selected !== undefined && onSelectionChange !== undefined;
  const allSelected = selectable && rows.length > 0 && rows.every((r) => selected.has(rowKey(r)));

  const toggleSort = (column: Column<Row>) => {
    if (!column.compare) return;
    setSort((s) =>
      s && s.key === column.key ? { key: column.key, dir: s.dir === 'asc' ? 'desc' : 'asc' } : { key: column.key, dir: 'asc' },
    );
  };
  const toggleRow = (key: string) => {
    if (!selectable) return;
    const next = new Set(selected);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    onSelectionChange(next);
  };
  const toggleAll = () => {
    if (!selectable) return;
    // Only this table's rows: a selection may span several tables.
    const next = new Set(selected);
    for (const r of rows) {
      if (allSelected) next.delete(rowKey(r));
      else next.add(rowKey(r));
    }
    onSelectionChange(next);
  };

  return (
    <table class="sortable-table" id={id}>
      <thead>
        <tr>
          {selectable && (
            <th>
              <input type="checkbox" aria-label="全选" checked={allSelected} onChange={toggleAll} />
            </th>
          )}
          {columns.map((c) => (
            <th
              key={c.key}
              data-key={c.key}
              class={c.compare ? 'sortable' : undefined}
              aria-sort={sort?.key === c.key ? (sort.dir === 'asc' ? 'ascending' : 'descending') : undefined}
              onClick={() => toggleSort(c)}
            >
              {c.title}
              {sort?.key === c.key ? (sort.dir === 'asc' ? ' ▲' : ' ▼') : ''}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {shown.length === 0 && empty !== undefined && (
          <tr>
            <td colSpan={columns.length + (selectable ? 1 : 0)} class="muted">
              {empty}
            </td>
          </tr>
        )}
        {shown.map((row) => {
          const key = rowKey(row);
          const isSelected = selectable && selected.has(key);
          return (
            <tr
              key={key}
              data-row={key}
              class={[isSelected ? 'selected' : '', onRowClick ? 'clickable' : ''].join(' ').trim() || undefined}
              onClick={
                onRowClick
                  ? (e) => {
                      const hit = e.target as Element | null;
                      if (hit?.closest('input, button, a, select, textarea, label')) return;
                      onRowClick(row);
                    }
                  : undefined
              }
              onContextMenu={
                onRowContextMenu
                  ? (e) => {
                      e.preventDefault();
                      onRowContextMenu(row, e);
                    }
                  : undefined
              }
            >
              {selectable && (
                <td>
                  <input type="checkbox" checked={isSelected} onChange={() => toggleRow(key)} />
                </td>
              )}
              {columns.map((c) => (
                <td key={c.key}>{c.render(row)}</td>
              ))}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
