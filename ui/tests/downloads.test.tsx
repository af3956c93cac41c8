import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import {
  DOWNLOAD_PROGRESS,
  DOWNLOAD_UPDATED,
  DownloadsPage,
  DownloadsPopup,
  applyUpdate,
  downloadState,
  folderOf,
  formatSize,
  formatStartTime,
  popupHost,
  type DownloadItem,
} from '../src/pages/downloads';
import { mockBridge } from './mockBridge';

function item(over: Partial<DownloadItem> = {}): DownloadItem {
  return {
    id: 'd1',
    url: 'http://x.test/a.zip',
    filename: 'a.zip',
    destination: '/home/u/Downloads/a.zip',
    success: null,
    size: null,
    created_at: 1_700_000_000,
    interrupted: null,
    win_id: 'win-1',
    ...over,
  };
}

const rows = () => Array.from(document.querySelectorAll<HTMLElement>('#downloads-list [data-download-id]'));

describe('download texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3.25 * 1024 ** 3, '3.3 GB'],
    [2048 * 1024 ** 3, '2048.0 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [{ success: true }, 'completed'],
    [{ success: false }, 'failed'],
    [{ success: null, interrupted: true }, 'interrupted'],
    [{ success: null, interrupted: null }, 'running'],
  ] as const)('%o is %s', (fields, state) => {
    expect(downloadState(item(fields))).toBe(state);
  });

  it('finds the host, the folder and the local start time', () => {
    expect(popupHost('popup-downloads-7-win-12')).toBe('win-12');
    expect(folderOf('/home/u/a.zip')).toBe('/home/u');
    expect(folderOf('C:\\Users\\u\\a.zip')).toBe('C:\\Users\\u');
    expect(folderOf('/a.zip')).toBe('/');
    const t = new Date(2024, 0, 5, 9, 7).getTime() / 1000;
    expect(formatStartTime(t)).toBe('2024-01-05 09:07');
  });

  it('applies starts on top, ends by id and clears', () => {
    const a = item({ id: 'a' });
    const b = item({ id: 'b' });
    let list = applyUpdate([a], { reason: 'started', win_id: 'win-1', item: b });
    expect(list.map((d) => d.id)).toEqual(['b', 'a']);
    list = applyUpdate(list, { reason: 'finished', win_id: 'win-1', item: { ...a, success: true } });
    expect(list[1].success).toBe(true);
    expect(applyUpdate(list, { reason: 'cleared', win_id: null, item: null })).toEqual([]);
  });
});

describe('downloads popup', () => {
  it('lists its host window only and follows starts, progress, ends and clears', async () => {
    const bridge = mockBridge('popup-downloads-3-win-1', {
      download_list: () => [item({ id: 'other', win_id: 'win-2' }), item({ id: 'old', success: true, size: 2048 })],
      create_tab: () => ({}),
    });
    render(<DownloadsPopup />);
    await waitFor(() => expect(rows().map((r) => r.dataset.downloadId)).toEqual(['old']));
    expect(rows()[0].dataset.state).toBe('completed');
    expect(rows()[0].textContent).toContain('已完成');
    expect(rows()[0].textContent).toContain('2.0 KB');

    act(() => bridge.emit(DOWNLOAD_UPDATED, { reason: 'started', win_id: 'win-2', item: item({ id: 'x', win_id: 'win-2' }) }));
    act(() => bridge.emit(DOWNLOAD_UPDATED, { reason: 'started', win_id: 'win-1', item: item({ id: 'new' }) }));
    expect(rows().map((r) => r.dataset.downloadId)).toEqual(['new', 'old']);
    expect(rows()[0].dataset.state).toBe('running');
    expect(rows()[0].textContent).toContain('下载中');

    act(() => bridge.emit(DOWNLOAD_PROGRESS, { win_id: 'win-1', id: 'new', bytes: 1536, total: null, speed: null }));
    expect(rows()[0].querySelector('.download-progress')).not.toBeNull();
    expect(rows()[0].textContent).toContain('1.5 KB');
    expect(rows()[0].textContent).not.toContain('/s');
    act(() => bridge.emit(DOWNLOAD_PROGRESS, { win_id: 'win-1', id: 'new', bytes: 2048, total: 4096, speed: 1024 }));
    expect(rows()[0].textContent).toContain('2.0 KB / 4.0 KB');
    expect(rows()[0].textContent).toContain('1.0 KB/s');

    act(() => bridge.emit(DOWNLOAD_UPDATED, { reason: 'finished', win_id: 'win-1', item: item({ id: 'new', success: false }) }));
    expect(rows()[0].dataset.state).toBe('failed');
    expect(rows()[0].textContent).toContain('失败');
    expect(rows()[0].querySelector('.download-progress')).toBeNull();

    act(() => bridge.emit(DOWNLOAD_UPDATED, { reason: 'cleared', win_id: null, item: null }));
    expect(rows()).toEqual([]);
    expect(screen.getByText('暂无下载')).toBeTruthy();

    fireEvent.click(document.getElementById('downloads-all')!);
    await waitFor(() => expect(bridge.argsOf('create_tab')).toEqual([{ winId: 'win-1', url: 'about:downloads', active: true }]));
  });

  it('shows an interrupted download as such', async () => {
    mockBridge('popup-downloads-1-win-1', { download_list: () => [item({ interrupted: true })] });
    render(<DownloadsPopup />);
    await waitFor(() => expect(rows()[0]?.dataset.state).toBe('interrupted'));
    expect(rows()[0].textContent).toContain('已中断');
  });

  it('closes itself on Escape only', async () => {
    const bridge = mockBridge('popup-downloads-1-win-1', { download_list: () => [] });
    render(<DownloadsPopup />);
    await screen.findByText('暂无下载');
    fireEvent.keyDown(window, { key: 'Enter' });
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(bridge.argsOf('plugin:window|close')).toEqual([{ label: 'popup-downloads-1-win-1' }]));
  });
});

describe('about:downloads', () => {
  it('shows every download with its details and opens files and folders', async () => {
    const bridge = mockBridge('win-1', {
      download_list: () => [
        item({ id: 'a', success: true, size: 10, destination: '/d/x.zip', filename: '<b>x</b>.zip' }),
        item({ id: 'b', win_id: 'win-2', interrupted: true }),
      ],
      open_in_file_manager: (a) => {
        if (a.path === '/d') throw '没有权限';
        return null;
      },
      download_clear: () => null,
    });
    render(<DownloadsPage />);
    await waitFor(() => expect(rows().map((r) => r.dataset.downloadId)).toEqual(['a', 'b']));
    // Names from the web are text, never markup.
    expect(rows()[0].querySelector('b')).toBeNull();
    expect(rows()[0].textContent).toContain('<b>x</b>.zip');
    expect(rows()[0].textContent).toContain('http://x.test/a.zip');
    expect(rows()[0].textContent).toContain(formatStartTime(1_700_000_000));

    fireEvent.click(rows()[0].querySelector('.download-open')!);
    await waitFor(() => expect(bridge.argsOf('open_in_file_manager')).toEqual([{ path: '/d/x.zip' }]));
    fireEvent.click(rows()[0].querySelector('.download-open-folder')!);
    await waitFor(() => expect(screen.getByText('打开失败：没有权限')).toBeTruthy());

    expect(screen.getByText('已下载的文件不会被删除')).toBeTruthy();
    fireEvent.click(document.getElementById('downloads-clear')!);
    await waitFor(() => expect(bridge.argsOf('download_clear')).toHaveLength(1));
    act(() => bridge.emit(DOWNLOAD_UPDATED, { reason: 'cleared', win_id: null, item: null }));
    expect(rows()).toEqual([]);
  });

  it('keeps a start that arrives before the list', async () => {
    let answer!: (v: DownloadItem[]) => void;
    const bridge = mockBridge('win-1', {
      download_list: () => new Promise<DownloadItem[]>((resolve) => (answer = resolve)),
    });
    render(<DownloadsPage />);
    await waitFor(() => expect(bridge.argsOf('download_list')).toHaveLength(1));
    act(() => bridge.emit(DOWNLOAD_UPDATED, { reason: 'started', win_id: 'win-3', item: item({ id: 'early', win_id: 'win-3' }) }));
    await act(async () => answer([item({ id: 'older' })]));
    await waitFor(() => expect(rows().map((r) => r.dataset.downloadId)).toEqual(['early', 'older']));
  });
});
