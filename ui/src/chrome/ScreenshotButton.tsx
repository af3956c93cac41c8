// The function bar's "截图" button: it opens the screenshot menu, shows "截图完成" with an "编辑"
// button for 2 s after a screenshot was saved, and a message titled "截图" when one failed.
import { useEffect, useState } from 'preact/hooks';
import { dialog, invoke, listen } from '../bridge';

export const SAVED_BUBBLE_MS = 2000;

export function ScreenshotButton({ openMenu }: { openMenu: (button: HTMLElement) => void }) {
  const [saved, setSaved] = useState<string | null>(null);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stopSaved = listen<string>('tab://screenshot-saved', (path) => {
      if (typeof path !== 'string') return;
      setSaved(path);
      clearTimeout(timer);
      timer = setTimeout(() => setSaved(null), SAVED_BUBBLE_MS);
    });
    const stopFailed = listen<string>('tab://screenshot-failed', (text) => {
      void dialog.message(String(text), '截图', 'error').catch(() => {});
    });
    return () => {
      clearTimeout(timer);
      stopSaved();
      stopFailed();
    };
  }, []);

  return (
    <span class="func-bar-screenshot">
      {saved && (
        <span id="screenshot-bubble" class="func-bar-bubble" role="status">
          截图完成
          <button
            type="button"
            id="screenshot-edit"
            onClick={() => void invoke('image_edit_open', { req: { path: saved } }).catch(() => {})}
          >
            编辑
          </button>
        </span>
      )}
      <button type="button" id="fb-screenshot" onClick={(e) => openMenu(e.currentTarget as HTMLElement)}>
        截图
      </button>
    </span>
  );
}
