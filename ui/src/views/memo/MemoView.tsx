// The memo editor (window "app-memo"): a name, the text, opening a memo file, saving with the
// button or Ctrl+S, an unsaved mark and the timed autosave into the side file. What is unsaved
// when the window closes is handed to the native side through window.__KES_UNSAVED__, which keeps
// it in the side file; the window offers the newest such text again when it opens.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ControlBar } from '../../components/ControlBar';
import {
  DEFAULT_AUTOSAVE,
  MEMO_EXTENSIONS,
  autosaveMinutes,
  defaultMemoName,
  isMemoExtension,
  memoApi,
  withExtension,
  type MemoExtension,
  type MemoFile,
} from './model';
import { offerUnsaved } from '../unsaved';
import './memo.css';


export interface MemoViewProps {
  now?: () => Date;
}

export function MemoView({ now = () => new Date() }: MemoViewProps) {
  const [name, setName] = useState(() => defaultMemoName(now()));
  const [content, setContent] = useState('');
  const [path, setPath] = useState<string | null>(null);
  const [ext, setExt] = useState<MemoExtension>('txt');
  const [nameTouched, setNameTouched] = useState(false);
  const [dirty, setDirty] = useState(false);
  const [message, setMessage] = useState('');
  const [unsaved, setUnsaved] = useState<MemoFile | null>(null);
  const text = useRef<HTMLTextAreaElement>(null);
  // The latest values, for the autosave timer and the close hook.
  const current = useRef({ name, content, path, dirty });
  current.current = { name, content, path, dirty };

  useEffect(() => text.current?.focus(), []);

  useEffect(() => {
    memoApi.unsaved().then(
      (file) => file && setUnsaved(file),
      () => {},
    );
  }, []);

  const restore = (file: MemoFile) => {
    setUnsaved(null);
    setName(file.name);
    setContent(file.content);
    setPath(file.path);
    if (isMemoExtension(file.ext)) setExt(file.ext);
    // Still unsaved: the side file goes only when the memo is saved.
    setDirty(true);
    setMessage('');
    text.current?.focus();
  };
  const discard = (file: MemoFile) => {
    setUnsaved(null);
    memoApi.discardUnsaved(file.path).catch((e: string) => setMessage(`丢弃失败：${e}`));
  };

  useEffect(() => {
    return offerUnsaved(() => {
      const c = current.current;
      return c.dirty ? { name: c.name, content: c.content, path: c.path } : null;
    });
  }, []);

  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | undefined;
    let alive = true;
    memoApi.settings().then(
      (map) => {
        const minutes = autosaveMinutes(map?.['memo.autosave_min'] ?? DEFAULT_AUTOSAVE);
        if (!alive || minutes === null) return;
        timer = setInterval(() => {
          const c = current.current;
          if (!c.dirty) return;
          memoApi.saveTmp(c.name, c.content, c.path).catch((e: string) => setMessage(`自动保存失败：${e}`));
        }, minutes * 60_000);
      },
      () => {},
    );
    return () => {
      alive = false;
      if (timer !== undefined) clearInterval(timer);
    };
  }, []);

  const save = () => {
    const c = current.current;
    memoApi.save(c.name, c.content, c.path).then(
      () => {
        setMessage('');
        // Only what was saved counts as saved: text typed meanwhile stays marked.
        if (current.current.content === c.content && current.current.name === c.name) setDirty(false);
      },
      (e: string) => setMessage(e),
    );
  };

  const open = () => {
    memoApi.pick().then(
      (file) => {
        if (!file) return;
        setName(file.name);
        setContent(file.content);
        setPath(file.path);
        if (isMemoExtension(file.ext)) setExt(file.ext);
        setDirty(false);
        setMessage('');
      },
      (e: string) => setMessage(`打开文件失败：${e}`),
    );
  };

  const switchable = !nameTouched && path === null;

  return (
    <div
      class="memo-view"
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's') {
          e.preventDefault();
          save();
        }
      }}
    >
      <ControlBar kind="page">
        <input
          id="memo-name"
          class="memo-name"
          type="text"
          aria-label="文件名"
          value={name}
          onInput={(e) => {
            setName((e.target as HTMLInputElement).value);
            setNameTouched(true);
            setDirty(true);
          }}
        />
        {switchable &&
          MEMO_EXTENSIONS.map((x) => (
            <button
              type="button"
              key={x}
              class={x === ext ? 'btn btn-primary memo-ext' : 'btn memo-ext'}
              data-ext={x}
              onClick={() => {
                setExt(x);
                setName((n) => withExtension(n, x));
              }}
            >
              {x}
            </button>
          ))}
        {dirty && (
          <span id="memo-unsaved" class="memo-unsaved" title="有未保存的修改">
            ●未保存
          </span>
        )}
      </ControlBar>
      <textarea
        id="memo-text"
        ref={text}
        class="memo-text"
        value={content}
        onInput={(e) => {
          setContent((e.target as HTMLTextAreaElement).value);
          setDirty(true);
        }}
      />
      <div class="memo-actions">
        {message && <span class="error-text memo-message">{message}</span>}
        {/* Offered while the editor is still empty; typing keeps the side file for another time. */}
        {!message && unsaved && content === '' && (
          <span class="memo-unsaved-offer" id="memo-unsaved-offer">
            <span class="hint-text">上次关闭时未保存：{unsaved.name}</span>
            <button type="button" class="btn" id="memo-unsaved-restore" onClick={() => restore(unsaved)}>
              恢复
            </button>
            <button type="button" class="btn" id="memo-unsaved-discard" onClick={() => discard(unsaved)}>
              丢弃
            </button>
          </span>
        )}
        <span class="ctlbar-spacer" />
        <button type="button" class="btn" id="memo-open" onClick={open}>
          打开
        </button>
        <button type="button" class="btn btn-primary" id="memo-save" onClick={save}>
          保存
        </button>
      </div>
    </div>
  );
}

export default MemoView;
