// The bookmark edit dialog (windows labelled "dialog-<n>"): creates or edits one bookmark or
// folder from the payload the opener left, then closes its window.
import { useEffect, useState } from 'preact/hooks';
import { appWindow } from '../../bridge';
import { holdShow } from '../../shown';
import { failureText, useCommand } from '../../useCommand';
import { DialogFrame } from '../../components/DialogFrame';
import { BookmarkFields, ConfirmButton } from './BookmarkFields';
import { saveForm, targetOf, validationError, type EditForm, type EditTarget } from './editing';
import { bookmarkApi } from './model';
import './bookmarks.css';

export const DIALOG_WIDTH = 440;
export const DIALOG_HEIGHT = 490;

export function dialogTitle(target: EditTarget): string {
  if (target.isNew) return target.isFolder ? '新建文件夹' : '新建书签';
  return target.isFolder ? '编辑文件夹' : '编辑书签';
}

export function BookmarkEditView() {
  const [target, setTarget] = useState<EditTarget | null>(null);
  const [form, setForm] = useState<EditForm | null>(null);
  // The dialog's calls share one failure line; a save that succeeded keeps the buttons off
  // until the window has gone.
  const step = useCommand<'closing'>();
  const error = step.error;
  const busy = step.pending || step.value === 'closing';
  // Shown with its form, not as the empty frame drawn before the payload's answer.
  const [release] = useState(holdShow);

  useEffect(() => {
    void appWindow.setSize(DIALOG_WIDTH, DIALOG_HEIGHT).catch(() => {});
    void appWindow.setResizable(true).catch(() => {});
    bookmarkApi.editPayload().then(
      (payload) => {
        const t = targetOf(payload);
        if (!t) {
          void appWindow.destroy();
          return;
        }
        setTarget(t);
        setForm(t.initial);
        void appWindow.setFocus().catch(() => {});
      },
      (e: unknown) => step.fail(failureText(e)),
    ).finally(release);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void appWindow.destroy();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (target) document.getElementById('bookmark-title')?.focus();
  }, [target]);

  if (!target || !form)
    return (
      <div id="bookmark-edit" class="bookmark-edit">
        {error && <div class="error-text">{error}</div>}
      </div>
    );

  const save = async () => {
    const invalid = validationError(target, form);
    if (invalid) {
      step.fail(invalid);
      return;
    }
    await step.run(async () => {
      await saveForm(target, form);
      await appWindow.destroy();
      return 'closing';
    });
  };

  const remove = async () => {
    if (target.id === null) return;
    try {
      await bookmarkApi.remove(target.id);
      await appWindow.destroy();
    } catch (e) {
      step.fail(failureText(e));
    }
  };

  return (
    <DialogFrame
      id="bookmark-edit"
      class="bookmark-edit"
      title={dialogTitle(target)}
      buttons={
        <>
          {!target.isNew && !target.isFolder && (
            <ConfirmButton id="bookmark-remove" label="移除书签" question="确定移除这个书签？" onConfirm={remove} />
          )}
          <span class="spacer" />
          <button type="button" id="bookmark-cancel" onClick={() => void appWindow.destroy()}>
            取消
          </button>
          <button type="button" id="bookmark-save" class="primary" disabled={busy} onClick={save}>
            保存
          </button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <BookmarkFields target={target} form={form} onChange={setForm} />
      </form>
      {error && (
        <div id="bookmark-error" class="error-text">
          {error}
        </div>
      )}
    </DialogFrame>
  );
}

export default BookmarkEditView;
