// The folder page (page kind folder): a local folder's entries, folders first and then by name,
// with their sizes and dates. A click on a name opens the entry in this tab; a right click offers
// the archive actions (pack, unpack) for the entry, whose progress and outcome show in a status
// line under the header.
import { useEffect, useState } from 'preact/hooks';
import { ControlBar } from '../../components/ControlBar';
import { SortableTable, type Column } from '../../components/SortableTable';
import { StatusLine, useStatus } from '../../components/StatusLine';
import type { PageProps } from '../pageProps';
import { failureText, useCommand } from '../../useCommand';
import { ArchiveMenuHost, type FolderEntry } from './archiveMenu';
import {
  compareEntries,
  dateText,
  fileUrlOf,
  folderApi,
  folderPathOf,
  joinPath,
  parentOf,
  sizeText,
  type FolderListing,
  type FolderListingEntry,
} from './model';
import './folder.css';

interface MenuAt {
  entry: FolderEntry;
  x: number;
  y: number;
}

export function FolderPage({ url, tab, winId }: PageProps) {
  const inner = (tab as { inner_url?: string } | undefined)?.inner_url;
  const folder = folderPathOf(inner || url);
  const list = useCommand<FolderListing>();
  // The last listing read stays while the next loads and when it fails.
  const listing = list.value ?? null;
  const error = list.error;
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const [generation, setGeneration] = useState(0);
  // The archive actions' progress and outcome; it stays until the next one.
  const [status, setStatus] = useStatus(null);

  useEffect(() => {
    list.clearError();
    void list.run(() => folderApi.list(folder));
  }, [folder, generation]);

  const open = (path: string) => {
    if (!tab || !winId) return;
    folderApi.open(winId, tab.id, fileUrlOf(path)).catch((e: unknown) => list.fail(failureText(e)));
  };

  const columns: Column<FolderListingEntry>[] = [
    {
      key: 'name',
      title: '名称',
      compare: compareEntries,
      render: (e) => (
        <button
          type="button"
          class={`folder-entry${e.is_dir ? ' is-dir' : ''}`}
          data-name={e.name}
          onClick={() => open(joinPath(folder, e.name))}
        >
          {e.is_dir ? `${e.name}/` : e.name}
        </button>
      ),
    },
    {
      key: 'size',
      title: '大小',
      compare: (a, b) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1) : a.size - b.size),
      render: (e) => <span class="muted">{sizeText(e)}</span>,
    },
    {
      key: 'modified',
      title: '修改时间',
      compare: (a, b) => a.modified - b.modified,
      render: (e) => <span class="muted">{dateText(e.modified)}</span>,
    },
  ];

  const parent = parentOf(folder);
  return (
    <div class="folder-page" id="folder-page" data-path={folder}>
      <ControlBar
        title={folder}
        end={
          parent !== null && (
            <button id="folder-up" type="button" class="btn" onClick={() => open(parent)}>
              上一级
            </button>
          )
        }
      />
      {error && (
        <div id="folder-error" class="error-text">
          {error}
        </div>
      )}
      <StatusLine id="archive-outcome" status={status} />
      {listing && !listing.is_dir && <div class="muted folder-note">这不是文件夹</div>}
      {listing && listing.is_dir && (
        <div class="folder-body">
          <SortableTable
            id="folder-entries"
            columns={columns}
            rows={listing.entries}
            rowKey={(e) => e.name}
            initialSort={{ key: 'name', dir: 'asc' }}
            empty="（空文件夹）"
            onRowContextMenu={(e, event) =>
              setMenu({
                entry: { path: joinPath(folder, e.name), name: e.name, isDir: e.is_dir },
                x: event.clientX,
                y: event.clientY,
              })
            }
          />
        </div>
      )}
      {menu && (
        <ArchiveMenuHost
          key={`${menu.entry.path}:${menu.x}:${menu.y}`}
          entry={menu.entry}
          folder={folder}
          x={menu.x}
          y={menu.y}
          onStatus={(s) => setStatus(s.text ? s : null)}
          onDone={() => setMenu(null)}
          onReload={() => setGeneration((g) => g + 1)}
        />
      )}
    </div>
  );
}

export default FolderPage;
