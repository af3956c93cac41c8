// The folder page's archive menu on a file or folder entry: pack it as zip or 7z (a password
// optional), or unpack an archive here or into a folder named after it. An extraction goes
// first without a password; on exactly NEED_PASSWORD it asks for one and tries again.
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { DialogFrame } from '../../components/DialogFrame';
import { PopupMenu, type MenuItem } from '../../components/PopupMenu';

export const NEED_PASSWORD = '该压缩包已加密，需要密码';

export interface FolderEntry {
  path: string;
  name: string;
  isDir: boolean;
}

export interface ArchiveResult {
  path: string;
  entries: number;
}

export type ArchiveAction = 'zip' | '7z' | 'extract-here' | 'extract-into';

type Format = 'zip' | '7z';

/** The format an archive's name says, or null. */
export function archiveFormat(name: string): Format | null {
  const lower = name.toLowerCase();
  if (lower.endsWith('.zip')) return 'zip';
  if (lower.endsWith('.7z')) return '7z';
  return null;
}

/** The archive's name without ".zip" or ".7z". */
export function archiveStem(name: string): string {
  const format = archiveFormat(name);
  return format ? name.slice(0, name.length - format.length - 1) : name;
}

function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

export function archiveMenuItems(entry: FolderEntry): MenuItem[] {
  const items: MenuItem[] = [
    { id: 'zip', label: '压缩为 zip' },
    { id: '7z', label: '压缩为 7z' },
  ];
  if (!entry.isDir && archiveFormat(entry.name)) {
    items.push({ separator: true });
    items.push({ id: 'extract-here', label: '解压到此处' });
    items.push({ id: 'extract-into', label: `解压到“${archiveStem(entry.name)}”` });
  }
  return items;
}

export interface ArchiveDeps {
  /** Asks for a password; null when the user cancels. `optional` for a new 7z archive. */
  askPassword: (optional: boolean) => Promise<string | null>;
  call?: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
}

/** Runs one menu action in `folder`; resolves with the result, rejects with the error text. */
export async function runArchiveAction(
  action: ArchiveAction,
  entry: FolderEntry,
  folder: string,
  deps: ArchiveDeps,
): Promise<ArchiveResult | null> {
  const call = deps.call ?? invoke;
  if (action === 'zip' || action === '7z') {
    let password: string | null = null;
    if (action === '7z') {
      const typed = await deps.askPassword(true);
      if (typed === null) return null;
      password = typed === '' ? null : typed;
    }
    return call<ArchiveResult>(action === 'zip' ? 'zip_compress' : 'sevenz_compress', {
      src: entry.path,
      destDir: folder,
      password,
    });
  }
  const format = archiveFormat(entry.name);
  if (!format) return null;
  const destDir = action === 'extract-here' ? folder : joinPath(folder, archiveStem(entry.name));
  const extract = (password: string | null) =>
    format === 'zip'
      ? call<ArchiveResult>('zip_extract', { zipPath: entry.path, destDir, password })
      : call<ArchiveResult>('sevenz_extract', { archivePath: entry.path, destDir, password });
  try {
    return await extract(null);
  } catch (e) {
    if (String(e) !== NEED_PASSWORD) throw e;
    const password = await deps.askPassword(false);
    if (password === null) return null;
    return extract(password);
  }
}

interface HostProps {
  entry: FolderEntry;
  folder: string;
  x: number;
  y: number;
  onClose: () => void;
  /** Called after a success, to list the folder again. */
  onReload: () => void;
}

/** The menu, its password prompt and the outcome line, for the folder page to place. */
export function ArchiveMenuHost({ entry, folder, x, y, onClose, onReload }: HostProps) {
  const [menuOpen, setMenuOpen] = useState(true);
  const [prompt, setPrompt] = useState<{ optional: boolean; resolve: (p: string | null) => void } | null>(null);
  const [password, setPassword] = useState('');
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);

  const askPassword = (optional: boolean) =>
    new Promise<string | null>((resolve) => {
      setPassword('');
      setPrompt({ optional, resolve });
    });
  const answer = (value: string | null) => {
    prompt?.resolve(value);
    setPrompt(null);
  };
  const onSelect = (id: string) => {
    setMenuOpen(false);
    runArchiveAction(id as ArchiveAction, entry, folder, { askPassword }).then(
      (result) => {
        if (!result) return onClose();
        setOutcome({ ok: true, text: `${result.path}（${result.entries} 个文件）` });
        onReload();
      },
      (e) => setOutcome({ ok: false, text: String(e) }),
    );
  };

  return (
    <div class="archive-menu-host">
      {menuOpen && (
        <PopupMenu
          items={archiveMenuItems(entry)}
          x={x}
          y={y}
          onSelect={onSelect}
          onClose={() => {
            setMenuOpen(false);
            if (!prompt && !outcome) onClose();
          }}
        />
      )}
      {prompt && (
        <DialogFrame
          id="archive-password"
          title={prompt.optional ? '设置密码（可留空）' : '输入压缩包密码'}
          buttons={
            <>
              <button type="button" class="btn" onClick={() => answer(null)}>
                取消
              </button>
              <button id="archive-password-ok" type="button" class="btn btn-primary" onClick={() => answer(password)}>
                确定
              </button>
            </>
          }
        >
          <input
            id="archive-password-input"
            type="password"
            value={password}
            onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === 'Enter' && answer(password)}
          />
        </DialogFrame>
      )}
      {outcome && (
        <div id="archive-outcome" class={outcome.ok ? 'status-line' : 'error-text'}>
          {outcome.text}
          <button type="button" class="btn" onClick={onClose}>
            关闭
          </button>
        </div>
      )}
    </div>
  );
}
