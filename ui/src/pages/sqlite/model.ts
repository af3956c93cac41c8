// The database viewer's data: its commands, how a cell is shown and how sorting cycles.
import { invoke, invokeExact } from '../../bridge';
import { localPathOf } from '../../urls';

export const SQLITE_PREFIX = 'internal:sqlite';
export const FIRST_PAGE = 200;
export const NEXT_PAGE = 100;

export interface SqliteColumn {
  name: string;
  type: string;
}
export interface SqliteRows {
  columns: SqliteColumn[];
  rows: unknown[][];
}
export type SortDir = 'ASC' | 'DESC';
export interface Sort {
  column: string;
  dir: SortDir;
}

/** The file a viewer address names: the text after "internal:sqlite", a file: URL's path, or a path. */
export function dbPathOf(url: string): string {
  return localPathOf(url, [SQLITE_PREFIX]);
}

export const sqliteApi = {
  schema: (path: string) => invoke<SqliteColumn[]>('sqlite_schema', { path }),
  primaryKey: (path: string, table: string) => invoke<string[]>('sqlite_pk', { path, table }),
  count: (path: string, table: string) => invoke<number>('sqlite_count', { path, table }),
  rows: (path: string, table: string, offset: number, limit: number, sort: Sort | null) =>
    // Cells may hold any 64-bit integer: parsed exactly, the ones a double would round as bigint.
    invokeExact<SqliteRows>('sqlite_rows', {
      path,
      table,
      offset,
      limit,
      orderBy: sort ? sort.column : null,
      orderDir: sort ? sort.dir : null,
    }),
};

/** None, then ascending, then descending, then none again; another column starts ascending. */
export function nextSort(current: Sort | null, column: string): Sort | null {
  if (!current || current.column !== column) return { column, dir: 'ASC' };
  if (current.dir === 'ASC') return { column, dir: 'DESC' };
  return null;
}

const BASE64_ONLY = /^[A-Za-z0-9+/]+={0,2}$/;

/** The byte count a Base64 text stands for. */
export function base64Bytes(text: string): number {
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return Math.floor((text.length * 3) / 4) - padding;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// Display widths in character cells: a wide (CJK) character takes two.
function textCells(text: string): number {
  let n = 0;
  for (const ch of text) n += /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/.test(ch) ? 2 : 1;
  return n;
}

export const MIN_COLUMN_CELLS = 6;
export const MAX_COLUMN_CELLS = 40;

/**
 * Each column's width in character cells, from its header and the rows at hand, within
 * MIN_COLUMN_CELLS..MAX_COLUMN_CELLS. The grid fixes these once per table, so rows loaded later
 * never move a header.
 */
export function columnCells(columns: SqliteColumn[], rows: unknown[][]): number[] {
  return columns.map((c, j) => {
    // The header also holds the sort mark (" ▲").
    let widest = textCells(c.name) + 2;
    for (const row of rows) widest = Math.max(widest, textCells(cellText(row[j], c.type)));
    return Math.min(MAX_COLUMN_CELLS, Math.max(MIN_COLUMN_CELLS, widest));
  });
}

/** What a grid cell shows: "NULL", a blob's size, or the value as text. */
export function cellText(value: unknown, columnType: string): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'string') {
    const blobColumn = columnType.toUpperCase().includes('BLOB');
    if (blobColumn || (value.length > 64 && BASE64_ONLY.test(value))) {
      return `[BLOB ${formatSize(base64Bytes(value))}]`;
    }
    return value;
  }
  return String(value);
}
