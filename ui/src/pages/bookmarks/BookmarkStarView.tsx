// The star popup under the address bar ("popup-bookmark-star"): edits the bookmark of the page
// just starred. It saves and closes on "完成", on its close button and when it loses the focus;
// with nothing changed it only closes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { appWindow } from '../../bridge';
import { BookmarkFields, ConfirmButton } from './BookmarkFields';
import { saveForm, sameForm, targetOf, validationError, type EditForm, type EditTarget } from './editing';
import { bookmarkApi } from './model';
import { holdShow } from '../../shown';
import './bookmarks.css';

export const STAR_TITLE = '编辑书签';

export function BookmarkStarView() {
  const [target, setTarget] = useState<EditTarget | null>(null);
  const [form, setForm] = useState<EditForm | null>(null);
  const [error, setError] = useState('');
  // The latest state for the window listeners, and whether the window is already on its way out.
  const latest = useRef<{ target: EditTarget | null; form: EditForm | null }>({ target: null, form: null });
  const finishing = useRef(false);
  latest.current = { target, form };

  const finish = async () => {
    if (finishing.current) return;
    const { target: t, form: f } = latest.current;
    if (!t || !f || sameForm(t.initial, f)) {
      finishing.current = true;
      await appWindow.destroy();
      return;
    }
    const invalid = validationError(t, f);
    if (invalid) {
      setError(invalid);
      return;
    }
    finishing.current = true;
    try {
      await saveForm(t, f);
    } catch {
      // The bookmark is already stored; a failed edit is not worth keeping the popup for.
    }
    await appWindow.destroy();
  };

  const remove = async () => {
    const t = latest.current.target;
    if (!t || t.id === null || finishing.current) return;
    finishing.current = true;
    try {
      await bookmarkApi.remove(t.id);
    } catch {
      // As above: the popup closes either way.
    }
    await appWindow.destroy();
  };

  // The popup goes on the screen with the bookmark's fields filled in.
  const [releaseShow] = useState(holdShow);

  useEffect(() => {
    bookmarkApi.starPayload().then(
      (payload) => {
        releaseShow();
        const t = targetOf(payload);
        if (!t) {
          finishing.current = true;
          void appWindow.destroy();
          return;
        }
        setTarget(t);
        setForm(t.initial);
      },
      () => {
        releaseShow();
        void appWindow.destroy();
      },
    );
    const onBlur = () => void finish();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void finish();
    };
    window.addEventListener('blur', onBlur);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  useEffect(() => {
    if (target) document.getElementById('bookmark-title')?.focus();
  }, [target]);

  return (
    <div id="bookmark-star" class="bookmark-star">
      <div
        class="bookmark-star-head"
        onMouseDown={(e) => {
          if (e.button === 0 && e.target === e.currentTarget) void appWindow.startDragging();
        }}
      >
        <span class="bookmark-star-title">{STAR_TITLE}</span>
        <button type="button" id="bookmark-star-close" aria-label="关闭" title="关闭" onClick={() => void finish()}>
          ×
        </button>
      </div>
      {target && form && (
        <>
          <BookmarkFields target={target} form={form} onChange={setForm} />
          {error && (
            <div id="bookmark-error" class="error-text">
              {error}
            </div>
          )}
          <div class="bookmark-star-buttons">
            <ConfirmButton id="bookmark-remove" label="移除书签" question="确定移除这个书签？" onConfirm={remove} />
            <span class="spacer" />
            <button type="button" id="bookmark-done" class="primary" onClick={() => void finish()}>
              完成
            </button>
          </div>
        </>
      )}
    </div>
  );
}

export default BookmarkStarView;
