// The fields of the bookmark editor and the folder picker, shared by the edit dialog and the star
// popup.
import { useEffect, useState } from 'preact/hooks';
import type { EditForm, EditTarget } from './editing';
import { listFolders, type FolderOption } from './model';

function FolderPicker({
  value,
  exclude,
  onChange,
}: {
  value: number;
  /** A folder being edited cannot go inside itself. */
  exclude: number | null;
  onChange: (id: number) => void;
}) {
  const [folders, setFolders] = useState<FolderOption[] | null>(null);
  useEffect(() => {
    let alive = true;
    listFolders().then(
      (found) => alive && setFolders(found),
      () => alive && setFolders([]),
    );
    return () => {
      alive = false;
    };
  }, []);
  const options = (folders ?? []).filter((f) => f.id !== exclude);
  if (!options.some((f) => f.id === value)) options.push({ id: value, title: `#${value}`, depth: 0 });
  return (
    <select
      id="bookmark-folder"
      value={String(value)}
      onChange={(e) => onChange(Number((e.currentTarget as HTMLSelectElement).value))}
    >
      {options.map((f) => (
        <option key={f.id} value={String(f.id)}>
          {`${'\u3000'.repeat(f.depth)}${f.title}`}
        </option>
      ))}
    </select>
  );
}

export function BookmarkFields({
  target,
  form,
  onChange,
}: {
  target: EditTarget;
  form: EditForm;
  onChange: (next: EditForm) => void;
}) {
  const set = (key: keyof EditForm) => (e: Event) =>
    onChange({ ...form, [key]: (e.currentTarget as HTMLInputElement).value });
  return (
    <div class="bookmark-fields">
      <label>
        <span>标题</span>
        <input id="bookmark-title" type="text" value={form.title} onInput={set('title')} />
      </label>
      {!target.isFolder && (
        <label>
          <span>网址</span>
          <input id="bookmark-url" type="text" spellcheck={false} value={form.url} onInput={set('url')} />
        </label>
      )}
      <label>
        <span>文件夹</span>
        <FolderPicker
          value={form.parentId}
          exclude={target.isFolder ? target.id : null}
          onChange={(parentId) => onChange({ ...form, parentId })}
        />
      </label>
      {!target.isFolder && (
        <>
          <label>
            <span>标签</span>
            <input id="bookmark-tags" type="text" placeholder="用逗号分隔" value={form.tags} onInput={set('tags')} />
          </label>
          <label>
            <span>关键字</span>
            <input id="bookmark-keyword" type="text" spellcheck={false} value={form.keyword} onInput={set('keyword')} />
          </label>
          <label>
            <span>备注</span>
            <textarea id="bookmark-note" rows={3} value={form.note} onInput={set('note')} />
          </label>
        </>
      )}
    </div>
  );
}

/** A button that asks once more before it acts. */
export function ConfirmButton({
  id,
  label,
  question,
  onConfirm,
}: {
  id: string;
  label: string;
  question: string;
  onConfirm: () => void;
}) {
  const [asking, setAsking] = useState(false);
  if (!asking)
    return (
      <button type="button" id={id} class="danger" onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  return (
    <span class="confirm-row">
      <span class="confirm-question">{question}</span>
      <button type="button" id={`${id}-yes`} class="danger" onClick={onConfirm}>
        确定
      </button>
      <button type="button" id={`${id}-no`} onClick={() => setAsking(false)}>
        取消
      </button>
    </span>
  );
}
