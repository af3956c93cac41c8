// The path dialog (window "dialog-open-filepath"): asks for a folder to show in the file manager,
// or for any path to open in a tab.
import { useEffect, useRef, useState } from 'preact/hooks';
import { appWindow, invoke } from '../bridge';
import { holdShow } from '../shown';
import { failureText, useCommand } from '../useCommand';
import './popups.css';

export const PATH_DIALOG_WIDTH = 480;
export const PATH_DIALOG_HEIGHT = 210;

export type PathMode = 'open-folder' | 'browse';

/** The payload's mode; anything but "open-folder" browses. */
export function pathMode(payload: unknown): PathMode {
  const mode = payload && typeof payload === 'object' ? (payload as Record<string, unknown>).mode : undefined;
  return mode === 'open-folder' ? 'open-folder' : 'browse';
}

export function PathDialog() {
  const [mode, setMode] = useState<PathMode | null>(null);
  const [path, setPath] = useState('');
  // The dialog's calls share one failure line; the open call's also disables the buttons.
  const opening = useCommand<null>();
  const { error, pending: busy } = opening;
  const running = useRef(false);
  // Shown with its field, not as the empty frame drawn before the payload's answer.
  const [release] = useState(holdShow);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    invoke('get_open_filepath_payload').then(
      (payload) => {
        if (payload === null || payload === undefined) {
          void appWindow.destroy().catch(() => {});
          return;
        }
        setMode(pathMode(payload));
        void appWindow.setSize(PATH_DIALOG_WIDTH, PATH_DIALOG_HEIGHT).catch(() => {});
        void appWindow.setResizable(false).catch(() => {});
        void appWindow.setFocus().catch(() => {});
      },
      (e: unknown) => opening.fail(failureText(e)),
    ).finally(release);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void appWindow.destroy().catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (mode) input.current?.focus();
  }, [mode]);

  if (!mode)
    return <div class="path-dialog">{error && <div id="path-error" class="error-text">{error}</div>}</div>;

  const pick = async (hint: 'file' | 'folder') => {
    try {
      const chosen = await invoke('pick_path', { hint });
      if (typeof chosen === 'string') {
        setPath(chosen);
        opening.clearError();
      }
    } catch (e) {
      opening.fail(failureText(e));
    }
  };

  const open = async () => {
    // One call at a time: Enter held down or a second click must not open the path twice.
    if (running.current) return;
    running.current = true;
    opening.clearError();
    const opened = await opening.run(() =>
      invoke(mode === 'open-folder' ? 'open_folder_via_dialog' : 'open_filepath_via_dialog', { path }),
    );
    running.current = false;
    if (opened !== undefined) void appWindow.destroy().catch(() => {});
  };

  const folderOnly = mode === 'open-folder';
  return (
    <div class="path-dialog" data-mode={mode}>
      <label class="path-label" for="path-input">
        {folderOnly ? '文件夹路径' : '路径'}
      </label>
      <div class="path-row">
        <input
          id="path-input"
          ref={input}
          type="text"
          value={path}
          spellcheck={false}
          autocomplete="off"
          onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.isComposing) {
              e.preventDefault();
              void open();
            }
          }}
        />
        {!folderOnly && (
          <>
            <button id="path-pick-file" type="button" class="btn" onClick={() => void pick('file')}>
              选择文件…
            </button>
            <button id="path-pick-folder" type="button" class="btn" onClick={() => void pick('folder')}>
              选择文件夹…
            </button>
          </>
        )}
      </div>
      <div id="path-error" class="error-text" role="alert">
        {error}
      </div>
      <div class="path-footer">
        <button id="path-cancel" type="button" class="btn" onClick={() => void appWindow.destroy().catch(() => {})}>
          取消
        </button>
        <button id="path-open" type="button" class="btn btn-primary" disabled={busy} onClick={() => void open()}>
          {busy ? '打开中…' : '打开'}
        </button>
      </div>
    </div>
  );
}

export default PathDialog;
