// The database viewer (page kind sqlite): the file's tables and views on the left, the rows of
// the one chosen on the right, loaded 200 at first and 100 more while scrolling, sorted by a
// header click (none, ascending, descending). Column widths are fixed from a table's first page,
// measured in the grid's own fonts, so rows loaded later never move a header; a value longer than
// a column is made for shows whole in a tip. A new table or sort starts at the top.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ControlBar } from '../../components/ControlBar';
import type { PageProps } from '../pageProps';
import {
  FIRST_PAGE,
  NEXT_PAGE,
  cellText,
  columnWidths,
  isCut,
  dbPathOf,
  nextSort,
  sqliteApi,
  type Sort,
  type SqliteColumn,
  type TextMeasure,
} from './model';
import './sqlite.css';

interface Grid {
  table: string;
  columns: SqliteColumn[];
  pinFirst: boolean;
  rows: unknown[][];
  done: boolean;
  /** Column text widths in CSS pixels; null until the first page is in. */
  widths: number[] | null;
}

// Horizontal padding and border of a grid cell, beside its text.
const CELL_PAD_PX = 17;

/** A measure in the fonts a grid inside `host` draws its headers and cells in. */
function gridMeasure(host: HTMLElement | null): TextMeasure {
  let cell = '';
  let header = '';
  if (host) {
    const probe = document.createElement('table');
    probe.className = 'sortable-table sqlite-grid';
    probe.style.cssText = 'position:absolute;visibility:hidden;left:0;top:0';
    const th = probe.createTHead().insertRow().appendChild(document.createElement('th'));
    const td = probe.createTBody().insertRow().insertCell();
    th.textContent = '0';
    td.textContent = '0';
    host.appendChild(probe);
    header = getComputedStyle(th).font;
    cell = getComputedStyle(td).font;
    probe.remove();
  }
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = cell ? document.createElement('canvas').getContext('2d') : null;
  } catch {
    ctx = null;
  }
  if (!ctx) {
    // No fonts to measure with: a wide guess per character, wider for CJK.
    return (text) => [...text].reduce((n, c) => n + (c.charCodeAt(0) > 0x2e80 ? 16 : 9), 0);
  }
  const drawn = ctx;
  return (text, inHeader) => {
    drawn.font = inHeader ? header || cell : cell;
    return drawn.measureText(text).width;
  };
}

export function SqlitePage({ url, tab }: PageProps) {
  // The tab's inner address names the file exactly; the shown address may be its file: form.
  const inner = (tab as { inner_url?: string } | undefined)?.inner_url;
  const path = dbPathOf(inner || url);
  const [tables, setTables] = useState<SqliteColumn[] | null>(null);
  const [error, setError] = useState('');
  const [grid, setGrid] = useState<Grid | null>(null);
  const [sort, setSort] = useState<Sort | null>(null);
  const [total, setTotal] = useState<number | null>(null);
  const loading = useRef(false);
  const wrap = useRef<HTMLDivElement>(null);
  // Only the newest choice may fill the grid.
  const generation = useRef(0);

  useEffect(() => {
    sqliteApi.schema(path).then(setTables, (e: string) => setError(String(e)));
  }, [path]);

  const loadMore = (current: Grid, gen: number, currentSort: Sort | null) => {
    if (loading.current || current.done) return;
    loading.current = true;
    const limit = current.rows.length === 0 ? FIRST_PAGE : NEXT_PAGE;
    sqliteApi.rows(path, current.table, current.rows.length, limit, currentSort).then(
      (page) => {
        loading.current = false;
        if (gen !== generation.current) return;
        const first = current.rows.length === 0;
        setGrid({
          ...current,
          rows: current.rows.concat(page.rows),
          done: page.rows.length < limit,
          widths: current.widths ?? columnWidths(current.columns, page.rows, gridMeasure(wrap.current)),
        });
        if (first && wrap.current) wrap.current.scrollTop = 0;
      },
      (e: string) => {
        loading.current = false;
        if (gen === generation.current) setError(String(e));
      },
    );
  };

  const choose = (table: string, nextSortValue: Sort | null = null) => {
    const gen = ++generation.current;
    // A sort of the same table keeps its widths, so the headers stay under the pointer.
    const keptWidths = grid && grid.table === table ? grid.widths : null;
    if (wrap.current) wrap.current.scrollTop = 0;
    loading.current = false;
    setError('');
    setSort(nextSortValue);
    setTotal(null);
    Promise.all([sqliteApi.rows(path, table, 0, 1, null), sqliteApi.primaryKey(path, table)]).then(
      ([probe, pk]) => {
        if (gen !== generation.current) return;
        const columns = probe.columns;
        const fresh: Grid = {
          table,
          columns,
          pinFirst: pk.length > 0 && columns.length > 0 && columns[0].name === pk[0],
          rows: [],
          done: false,
          widths: keptWidths && keptWidths.length === columns.length ? keptWidths : null,
        };
        setGrid(fresh);
        sqliteApi.count(path, table).then(
          (n) => gen === generation.current && setTotal(n),
          (e: string) => gen === generation.current && setError(String(e)),
        );
        loadMore(fresh, gen, nextSortValue);
      },
      (e: string) => {
        if (gen === generation.current) setError(String(e));
      },
    );
  };

  const onHeader = (column: string) => {
    if (!grid) return;
    choose(grid.table, nextSort(sort, column));
  };

  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLElement;
    if (grid && el.scrollTop + el.clientHeight >= el.scrollHeight - 40) loadMore(grid, generation.current, sort);
  };

  const listed = (type: string) => (tables ?? []).filter((t) => t.type === type);
  const section = (title: string, type: string) => {
    const items = listed(type);
    if (items.length === 0) return null;
    return (
      <div class="sqlite-section">
        <div class="sqlite-section-title">{title}</div>
        <div class="tree-list">
          {items.map((t) => (
            <div
              key={t.name}
              class={grid?.table === t.name ? 'tree-row selected' : 'tree-row'}
              data-name={t.name}
              onClick={() => choose(t.name)}
            >
              {t.name}
            </div>
          ))}
        </div>
      </div>
    );
  };

  return (
    <div class="sqlite-page">
      <ControlBar title={path} end={grid && <span id="sqlite-total" class="muted">{total === null ? '' : `共 ${total} 行`}</span>} />
      <div class="sqlite-body">
        <div id="sqlite-tables" class="sqlite-tables">
          {tables && tables.length === 0 && <div class="muted">（空库）</div>}
          {section('表', 'table')}
          {section('视图', 'view')}
        </div>
        <div class="sqlite-grid-wrap" ref={wrap} onScroll={onScroll}>
          {error && (
            <div id="sqlite-error" class="error-text sqlite-error">
              {error}
            </div>
          )}
          {!grid && tables && tables.length > 0 && (
            <div id="sqlite-hint" class="hint-text sqlite-hint">
              请在左侧选择一个表或视图
            </div>
          )}
          {grid && grid.widths && (
            <table
              id="sqlite-grid"
              class={grid.pinFirst ? 'sortable-table sqlite-grid pin-first' : 'sortable-table sqlite-grid'}
              style={{ width: `${grid.widths.reduce((a, b) => a + b + CELL_PAD_PX, 0)}px` }}
            >
              <colgroup>
                {grid.widths.map((w, j) => (
                  <col key={j} style={{ width: `${w + CELL_PAD_PX}px` }} />
                ))}
              </colgroup>
              <thead>
                <tr>
                  {grid.columns.map((c) => (
                    <th key={c.name} class="sortable" data-tip={c.type || undefined} onClick={() => onHeader(c.name)}>
                      {c.name}
                      {sort?.column === c.name ? (sort.dir === 'ASC' ? ' ▲' : ' ▼') : ''}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {grid.rows.map((row, i) => (
                  <tr key={i}>
                    {row.map((value, j) => {
                      const text = cellText(value, grid.columns[j]?.type ?? '');
                      return (
                        <td key={j} class={value === null ? 'muted' : undefined} data-tip={isCut(text) ? text : undefined}>
                          {text}
                        </td>
                      );
                    })}
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      </div>
    </div>
  );
}

export default SqlitePage;
