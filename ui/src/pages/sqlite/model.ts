// The database viewer's data: its commands, how a cell is shown and how sorting cycles.
import { invoke } from '../../bridge';
import { viewerPathOf } from '../../urls';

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
  return viewerPathOf(SQLITE_PREFIX, url);
}

export const sqliteApi = {
  schema: (path: string) => invoke<SqliteColumn[]>('sqlite_schema', { path }),
  primaryKey: (path: string, table: string) => invoke<string[]>('sqlite_pk', { path, table }),
  count: (path: string, table: string) => invoke<number>('sqlite_count', { path, table }),
  rows: (path: string, table: string, offset: number, limit: number, sort: Sort | null) =>
    invoke<SqliteRows>('sqlite_rows', {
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
