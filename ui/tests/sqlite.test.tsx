import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { SqlitePage } from '../src/pages/sqlite/SqlitePage';
import { cellText, dbPathOf, nextSort } from '../src/pages/sqlite/model';
import { archiveMenuItems, runArchiveAction, NEED_PASSWORD } from '../src/pages/folder/archiveMenu';
import { parseExactJson } from '../src/bridge';
import { mockBridge, rawReply } from './mockBridge';
import { useRealStyles } from './realStyles';

describe('database viewer cells and sorting', () => {
  it('shows null, blobs and text as the viewer says', () => {
    const cases: [unknown, string, string][] = [
      [null, 'TEXT', 'NULL'],
      [1, 'INTEGER', '1'],
      ['YWJj', 'BLOB', '[BLOB 3 B]'],
      ['A'.repeat(68), '', '[BLOB 51 B]'],
      ['A'.repeat(64), '', 'A'.repeat(64)],
      ['hello world', 'TEXT', 'hello world'],
      ['Q'.repeat(2048 * 4 / 3), 'blob', '[BLOB 2.0 KB]'],
    ];
    for (const [value, type, shown] of cases) expect(cellText(value, type)).toBe(shown);
  });
  it('cycles none, ascending, descending', () => {
    expect(nextSort(null, 'a')).toEqual({ column: 'a', dir: 'ASC' });
    expect(nextSort({ column: 'a', dir: 'ASC' }, 'a')).toEqual({ column: 'a', dir: 'DESC' });
    expect(nextSort({ column: 'a', dir: 'DESC' }, 'a')).toBeNull();
    expect(nextSort({ column: 'a', dir: 'DESC' }, 'b')).toEqual({ column: 'b', dir: 'ASC' });
    expect(dbPathOf('internal:sqlite/home/u/x.db')).toBe('/home/u/x.db');
    expect(dbPathOf('file:///home/u/a%20b.db')).toBe('/home/u/a b.db');
  });
});

describe('database viewer page', () => {
  it('lists tables and views apart and pages a chosen table', async () => {
    const rows = Array.from({ length: 250 }, (_, i) => [i + 1, `v${i}`]);
    const bridge = mockBridge('win-1', {
      sqlite_schema: () => [
        { name: 't', type: 'table' },
        { name: 'v', type: 'view' },
      ],
      sqlite_pk: () => ['id'],
      sqlite_count: () => 250,
      sqlite_rows: (a) => ({
        columns: [
          { name: 'id', type: 'INTEGER' },
          { name: 'name', type: 'TEXT' },
        ],
        rows: rows.slice(a.offset as number, (a.offset as number) + (a.limit as number)),
      }),
    });
    const { container } = render(<SqlitePage url="internal:sqlite/tmp/x.db" />);
    await waitFor(() => expect(container.querySelector('#sqlite-tables [data-name="t"]')).not.toBeNull());
    expect(screen.getByText('表')).toBeTruthy();
    expect(screen.getByText('视图')).toBeTruthy();
    fireEvent.click(container.querySelector('#sqlite-tables [data-name="t"]')!);
    await waitFor(() => expect(container.querySelectorAll('#sqlite-grid tbody tr').length).toBe(200));
    await waitFor(() => expect(container.querySelector('#sqlite-total')!.textContent).toBe('共 250 行'));
    expect(container.querySelector('#sqlite-grid')!.classList.contains('pin-first')).toBe(true);
    expect(bridge.argsOf('sqlite_rows')[0]).toMatchObject({ offset: 0, limit: 1, orderBy: null, orderDir: null });
    fireEvent.click(screen.getByText('name'));
    await waitFor(() =>
      expect(bridge.argsOf('sqlite_rows').some((a) => a.orderBy === 'name' && a.orderDir === 'ASC')).toBe(true),
    );
  });
  it('shows 64-bit integers with their stored digits', async () => {
    const cases: [string, unknown][] = [
      ['[9223372036854775807,-9223372036854775808,9007199254740993]', [9223372036854775807n, -9223372036854775808n, 9007199254740993n]],
      ['[9007199254740991,1.5e300,1e-12345678901234567,12345678901234567.5]', [9007199254740991, 1.5e300, 0, 12345678901234567.5]],
      ['{"a":"9223372036854775807 in text","b":"x\\"12345678901234567890"}', { a: '9223372036854775807 in text', b: 'x"12345678901234567890' }],
    ];
    for (const [text, value] of cases) expect(parseExactJson(text)).toEqual(value);
    mockBridge('win-1', {
      sqlite_schema: () => [{ name: 't', type: 'table' }],
      sqlite_pk: () => [],
      sqlite_count: () => 1,
      sqlite_rows: () => rawReply('{"columns":[{"name":"n","type":"INTEGER"}],"rows":[[9223372036854775807],[-9223372036854775808]]}'),
    });
    const { container } = render(<SqlitePage url="internal:sqlite/tmp/x.db" />);
    await waitFor(() => expect(container.querySelector('#sqlite-tables [data-name="t"]')).not.toBeNull());
    fireEvent.click(container.querySelector('#sqlite-tables [data-name="t"]')!);
    await waitFor(() => expect(container.querySelectorAll('#sqlite-grid tbody td').length).toBe(2));
    expect([...container.querySelectorAll('#sqlite-grid tbody td')].map((td) => td.textContent)).toEqual([
      '9223372036854775807',
      '-9223372036854775808',
    ]);
  });

  it('keeps column widths while rows load and sorts, starts a sort at the top and asks for a table first', async () => {
    const dropStyles = useRealStyles('pages/sqlite/sqlite.css');
    try {
      // The first page holds short names only; a long one comes with the next page.
      const rows = Array.from({ length: 300 }, (_, i) => [i + 1, i < 200 ? `v${i}` : 'x'.repeat(200)]);
      const bridge = mockBridge('win-1', {
        sqlite_schema: () => [{ name: 't', type: 'table' }],
        sqlite_pk: () => ['id'],
        sqlite_count: () => 300,
        sqlite_rows: (a) => ({
          columns: [
            { name: 'id', type: 'INTEGER' },
            { name: 'name', type: 'TEXT' },
          ],
          rows: rows.slice(a.offset as number, (a.offset as number) + (a.limit as number)),
        }),
      });
      const { container } = render(<SqlitePage url="internal:sqlite/tmp/x.db" />);
      await waitFor(() => expect(container.querySelector('#sqlite-hint')).not.toBeNull());
      fireEvent.click(container.querySelector('#sqlite-tables [data-name="t"]')!);
      await waitFor(() => expect(container.querySelectorAll('#sqlite-grid tbody tr').length).toBe(200));
      expect(container.querySelector('#sqlite-hint')).toBeNull();
      const widths = () => [...container.querySelectorAll('#sqlite-grid col')].map((c) => (c as HTMLElement).style.width);
      const before = widths();
      expect(getComputedStyle(container.querySelector('#sqlite-grid')!).getPropertyValue('table-layout')).toBe('fixed');

      const wrap = container.querySelector('.sqlite-grid-wrap') as HTMLElement;
      Object.defineProperty(wrap, 'scrollHeight', { configurable: true, value: 1000 });
      Object.defineProperty(wrap, 'clientHeight', { configurable: true, value: 400 });
      wrap.scrollTop = 600;
      fireEvent.scroll(wrap);
      await waitFor(() => expect(container.querySelectorAll('#sqlite-grid tbody tr').length).toBe(300));
      expect(widths()).toEqual(before);

      wrap.scrollTop = 600;
      fireEvent.click(screen.getByText('name'));
      await waitFor(() => expect(bridge.argsOf('sqlite_rows').some((a) => a.orderBy === 'name')).toBe(true));
      await waitFor(() => expect(container.querySelectorAll('#sqlite-grid tbody tr').length).toBe(200));
      expect(wrap.scrollTop).toBe(0);
      expect(widths()).toEqual(before);

      // The pinned column's header sits above the pinned cells and the other headers.
      const z = (el: Element) => Number(getComputedStyle(el).zIndex);
      const corner = container.querySelector('#sqlite-grid thead th')!;
      const pinnedCell = container.querySelector('#sqlite-grid tbody td')!;
      const header = container.querySelectorAll('#sqlite-grid thead th')[1];
      expect(getComputedStyle(corner).position).toBe('sticky');
      expect(z(corner)).toBeGreaterThan(z(pinnedCell));
      expect(z(corner)).toBeGreaterThan(z(header));
    } finally {
      dropStyles();
    }
  });

  it('shows an empty database and errors as text', async () => {
    mockBridge('win-1', { sqlite_schema: () => [] });
    const empty = render(<SqlitePage url="internal:sqlite/tmp/e.db" />);
    await waitFor(() => expect(empty.container.textContent).toContain('（空库）'));
    empty.unmount();
    mockBridge('win-1', {
      sqlite_schema: () => {
        throw '读取数据库结构失败: file is not a database';
      },
    });
    const bad = render(<SqlitePage url="internal:sqlite/tmp/bad.db" />);
    await waitFor(() =>
      expect(bad.container.querySelector('#sqlite-error')!.textContent).toBe('读取数据库结构失败: file is not a database'),
    );
  });
});

describe('folder archive menu', () => {
  const archive = { path: '/d/pics.7z', name: 'pics.7z', isDir: false };
  it('offers extraction only on archives', () => {
    const labels = (items: ReturnType<typeof archiveMenuItems>) =>
      items.filter((i) => 'label' in i).map((i) => ('label' in i ? i.label : ''));
    expect(labels(archiveMenuItems({ path: '/d/docs', name: 'docs', isDir: true }))).toEqual(['压缩为 zip', '压缩为 7z']);
    expect(labels(archiveMenuItems(archive))).toEqual(['压缩为 zip', '压缩为 7z', '解压到此处', '解压到“pics”']);
  });
  it('asks for a password only on the exact reply and calls again', async () => {
    const calls: Record<string, unknown>[] = [];
    const call = async <T,>(command: string, args: Record<string, unknown>): Promise<T> => {
      calls.push({ command, ...args });
      if (args.password === null) throw NEED_PASSWORD;
      return { path: args.destDir, entries: 2 } as T;
    };
    const result = await runArchiveAction('extract-into', archive, '/d', { askPassword: async () => 'pw', call });
    expect(result).toEqual({ path: '/d/pics', entries: 2 });
    expect(calls).toEqual([
      { command: 'sevenz_extract', archivePath: '/d/pics.7z', destDir: '/d/pics', password: null },
      { command: 'sevenz_extract', archivePath: '/d/pics.7z', destDir: '/d/pics', password: 'pw' },
    ]);
    const other = async () => {
      throw '解压失败：not a 7z archive';
    };
    await expect(
      runArchiveAction('extract-here', archive, '/d', { askPassword: async () => 'never', call: other }),
    ).rejects.toBe('解压失败：not a 7z archive');
  });
});
