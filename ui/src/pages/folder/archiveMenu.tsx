// The folder page's archive menu on a file or folder entry: pack it as zip or 7z (a password
// optional for both), or unpack an archive here or into a folder named after it. An extraction goes
// first without a password; on exactly NEED_PASSWORD it asks for one and tries again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, type CommandArgs } from '../../bridge';
import { PageDialog } from '../../components/PageDialog';
import { PopupMenu, type MenuItem } from '../../components/PopupMenu';
import type { Status } from '../../components/StatusLine';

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

/** The archive commands a menu action calls. */
type ArchiveCommand = 'zip_compress' | 'sevenz_compress' | 'zip_extract' | 'sevenz_extract';

export interface ArchiveDeps {
  /** Asks for a password; null when the user cancels. `optional` for a new archive. */
  askPassword: (optional: boolean) => Promise<string | null>;
  call?: (command: ArchiveCommand, args: CommandArgs[ArchiveCommand]) => Promise<ArchiveResult>;
  /** Told when the command starts, after any prompt. */
  onStart?: (action: ArchiveAction) => void;
}

/** Runs one menu action in `folder`; resolves with the result (null when cancelled), rejects with the error text. */
export async function runArchiveAction(
  action: ArchiveAction,
  entry: FolderEntry,
  folder: string,
  deps: ArchiveDeps,
): Promise<ArchiveResult | null> {
  const call = deps.call ?? invoke;
  if (action === 'zip' || action === '7z') {
    // Either format may be encrypted; an empty answer packs without a password.
    const typed = await deps.askPassword(true);
    if (typed === null) return null;
    deps.onStart?.(action);
    return call(action === 'zip' ? 'zip_compress' : 'sevenz_compress', {
      src: entry.path,
      destDir: folder,
      password: typed === '' ? null : typed,
    });
  }
  const format = archiveFormat(entry.name);
  if (!format) return null;
  const destDir = action === 'extract-here' ? folder : joinPath(folder, archiveStem(entry.name));
  const extract = (password: string | null) =>
    format === 'zip'
      ? call('zip_extract', { zipPath: entry.path, destDir, password })
      : call('sevenz_extract', { archivePath: entry.path, destDir, password });
  deps.onStart?.(action);
  try {
    return await extract(null);
  } catch (e) {
    if (String(e) !== NEED_PASSWORD) throw e;
    const password = await deps.askPassword(false);
    if (password === null) return null;
    deps.onStart?.(action);
    return extract(password);
  }
}

/** The outcome line of a success. */
export function outcomeText(result: ArchiveResult): string {
  return `${result.path}（${result.entries} 个文件）`;
}

interface HostProps {
  entry: FolderEntry;
  folder: string;
  x: number;
  y: number;
  /** Progress and the outcome, for the page's status line. */
  onStatus: (status: Status) => void;
  /** Called once the menu, its prompt and its command are over. */
  onDone: () => void;
  /** Called after a success, to list the folder again. */
  onReload: () => void;
}

interface Prompt {
  optional: boolean;
  resolve: (password: string | null) => void;
}

/**
 * The menu and its password prompt. The host stays while a picked action runs (the menu closes
 * first), so the prompt and the reply always have somewhere to go.
 */
export function ArchiveMenuHost({ entry, folder, x, y, onStatus, onDone, onReload }: HostProps) {
  const [menuOpen, setMenuOpen] = useState(true);
  const [running, setRunning] = useState(false);
  const [prompt, setPrompt] = useState<Prompt | null>(null);
  const [password, setPassword] = useState('');
  const input = useRef<HTMLInputElement>(null);

  // The menu closed without a pick (Escape, a click elsewhere): nothing more to do.
  useEffect(() => {
    if (!menuOpen && !running) onDone();
  }, [menuOpen, running]);
  useEffect(() => {
    if (prompt) input.current?.focus();
  }, [prompt]);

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
    setRunning(true);
    const action = id as ArchiveAction;
    const onStart = (a: ArchiveAction) =>
      onStatus({ text: a === 'zip' || a === '7z' ? `正在压缩 ${entry.name}…` : `正在解压 ${entry.name}…` });
    runArchiveAction(action, entry, folder, { askPassword, onStart }).then(
      (result) => {
        if (result) {
          onStatus({ text: outcomeText(result) });
          onReload();
        } else {
          // Cancelled at a prompt: a progress line would be stale.
          onStatus({ text: '' });
        }
        onDone();
      },
      (e: unknown) => {
        onStatus({ text: String(e), error: true });
        onDone();
      },
    );
  };

  return (
    <>
      {menuOpen && (
        <PopupMenu
          items={archiveMenuItems(entry)}
          x={x}
          y={y}
          onSelect={onSelect}
          onClose={() => setMenuOpen(false)}
        />
      )}
      {prompt && (
        <PageDialog
          id="archive-password"
          title={prompt.optional ? '设置密码（可留空）' : '输入压缩包密码'}
          onCancel={() => answer(null)}
          buttons={
            <>
              <button id="archive-password-cancel" type="button" class="btn" onClick={() => answer(null)}>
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
            ref={input}
            type="password"
            class="setting-input"
            autocomplete="off"
            value={password}
            onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                answer((e.currentTarget as HTMLInputElement).value);
              }
            }}
          />
        </PageDialog>
      )}
    </>
  );
}
