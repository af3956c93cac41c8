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
  // The catalogue leaves the tables' form open (any JSON): this page reads them as columns.
  schema: (path: string) => invoke('sqlite_schema', { path }) as Promise<SqliteColumn[]>,
  primaryKey: (path: string, table: string) => invoke('sqlite_pk', { path, table }),
  count: (path: string, table: string) => invoke('sqlite_count', { path, table }),
  rows: (path: string, table: string, offset: number, limit: number, sort: Sort | null) =>
    // Cells may hold any 64-bit integer: parsed exactly, the ones a double would round as bigint.
    invokeExact('sqlite_rows', {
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

export const MAX_COLUMN_CHARS = 40;
const MIN_COLUMN_SAMPLE = '000000';

/** The part of a value a column is made wide enough for: its first MAX_COLUMN_CHARS characters. */
export function widthSample(text: string): string {
  const chars = [...text];
  return chars.length > MAX_COLUMN_CHARS ? chars.slice(0, MAX_COLUMN_CHARS).join('') : text;
}

/** Whether a cell's text is longer than its column is made for (it then shows whole on hover). */
export function isCut(text: string): boolean {
  return [...text].length > MAX_COLUMN_CHARS;
}

/** Measures a text as drawn, in CSS pixels; `header` for the bolder header font. */
export type TextMeasure = (text: string, header: boolean) => number;

/**
 * Each column's text width in CSS pixels, from its header (with room for the sort mark " ▲") and
 * the rows at hand, each value up to MAX_COLUMN_CHARS characters, and at least six digits wide.
 * The grid fixes these once per table, so rows loaded later never move a header.
 */
export function columnWidths(columns: SqliteColumn[], rows: unknown[][], measure: TextMeasure): number[] {
  const least = measure(MIN_COLUMN_SAMPLE, false);
  return columns.map((c, j) => {
    let widest = Math.max(least, measure(`${c.name} ▲`, true));
    for (const row of rows) widest = Math.max(widest, measure(widthSample(cellText(row[j], c.type)), false));
    // Text measures in fractions of a pixel; a column rounded down would cut its widest value.
    return Math.ceil(widest) + 1;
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
