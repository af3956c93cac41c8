// The note editor (window "app-note"): title, address, keywords, tags and the Markdown text beside
// its preview; attachments added from files and referred to as "tmp:KEY" until the save stores
// them; saving with the button or Ctrl+S. The request the window was opened for is taken at start
// and on every note://open (after asking when the open note has unsaved changes). What is unsaved
// when the window closes goes to the native side through window.__KES_UNSAVED__.
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { askConfirm } from '../../confirm';
import { Markdown, type AttachmentView } from '../../pages/notes/markdown';
import {
  NOTE_OPEN,
  assetRefs,
  dataUrl,
  fileBase64,
  formatSize,
  insertOnOwnLines,
  newAssetKey,
  notesApi,
  type AssetIn,
  type NoteAsset,
  type NoteOpenReq,
  type NoteSaveReq,
} from '../../pages/notes/model';
import { offerUnsaved } from '../unsaved';
import '../../pages/notes/notes.css';

interface Fields {
  id: number | null;
  url: string;
  title: string;
  keywords: string;
  tags: string;
  note: string;
}

interface Pending extends AssetIn {
  size: number;
}

const DISCARD_QUESTION = {
  title: '放弃修改',
  message: '当前笔记有未保存的修改，放弃这些修改并打开新的笔记？',
  action: '放弃',
};

const EMPTY: Fields = { id: null, url: '', title: '', keywords: '', tags: '', note: '' };

export function NoteEditorView() {
  const [fields, setFields] = useState<Fields>(EMPTY);
  const [pending, setPending] = useState<Pending[]>([]);
  const [stored, setStored] = useState<NoteAsset[]>([]);
  const [assetData, setAssetData] = useState<Record<number, string>>({});
  const [dirty, setDirty] = useState(false);
  const [message, setMessage] = useState('');
  const [saved, setSaved] = useState(false);
  const text = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const current = useRef({ fields, pending, dirty });
  current.current = { fields, pending, dirty };

  const request = (): NoteSaveReq => {
    const { fields: f, pending: p } = current.current;
    return {
      id: f.id,
      url: f.url,
      title: f.title,
      note: f.note,
      keywords: f.keywords,
      tags: f.tags,
      assets: p.map(({ key, name, mime, dataB64 }) => ({ key, name, mime, dataB64 })),
    };
  };

  // Pictures the text refers to are fetched once each, to show them in the preview.
  const fetchAssets = (note: string, known: Record<number, string>) => {
    for (const id of assetRefs(note)) {
      if (known[id] !== undefined) continue;
      notesApi.asset(id).then(
        (a) => setAssetData((d) => ({ ...d, [id]: dataUrl(a.mime, a.dataB64) })),
        () => {},
      );
    }
  };

  const loadAssets = (noteId: number) =>
    notesApi.assets(noteId).then(setStored, (e: string) => setMessage(String(e)));

  const open = (req: NoteOpenReq | null) => {
    setPending([]);
    setStored([]);
    setAssetData({});
    setDirty(false);
    setSaved(false);
    setMessage('');
    if (req && req.op === 'edit' && req.id != null) {
      const id = req.id;
      notesApi.load(id).then(
        (n) => {
          setFields({ id: n.id, url: n.url, title: n.title, keywords: n.keywords, tags: n.tags, note: n.note });
          fetchAssets(n.note, {});
          void loadAssets(n.id);
        },
        (e: string) => {
          setFields(EMPTY);
          setMessage(String(e));
        },
      );
      return;
    }
    setFields({ ...EMPTY, url: req?.url ?? '', title: req?.title ?? '' });
    text.current?.focus();
  };

  useEffect(() => {
    notesApi.takePayload().then(open, () => open(null));
    const unlisten = listen(NOTE_OPEN, () => {
      notesApi.takePayload().then(async (req) => {
        if (!req) return;
        if (current.current.dirty && !(await askConfirm(DISCARD_QUESTION))) return;
        open(req);
      }, () => {});
    });
    const unoffer = offerUnsaved(() => (current.current.dirty ? request() : null));
    return () => {
      unlisten();
      unoffer();
    };
  }, []);

  const edit = (key: keyof Omit<Fields, 'id'>, value: string) => {
    setFields((f) => ({ ...f, [key]: value }));
    setDirty(true);
    setSaved(false);
  };

  const save = () => {
    const req = request();
    const sentNote = req.note;
    notesApi.save(req).then(
      (r) => {
        setMessage('');
        setSaved(true);
        const typedMeanwhile = current.current.fields.note !== sentNote;
        // The stored text (with "asset:ID" in place of "tmp:KEY") becomes the text shown.
        setFields((f) => ({ ...f, id: r.id, note: typedMeanwhile ? f.note : r.note }));
        setPending((p) => p.filter((a) => !req.assets.some((s) => s.key === a.key)));
        if (!typedMeanwhile) setDirty(false);
        fetchAssets(r.note, assetData);
        void loadAssets(r.id);
      },
      (e: string) => setMessage(String(e)),
    );
  };

  const addFiles = async (files: FileList | null) => {
    if (!files) return;
    const taken = new Set(current.current.pending.map((p) => p.key));
    const added: Pending[] = [];
    for (const file of Array.from(files)) {
      const key = newAssetKey(taken);
      taken.add(key);
      added.push({ key, name: file.name, mime: file.type || 'application/octet-stream', dataB64: await fileBase64(file), size: file.size });
    }
    const refs = added
      .map((a) => (a.mime.startsWith('image/') ? `![${a.name}](tmp:${a.key})` : `[${a.name}](tmp:${a.key})`))
      .join('\n');
    const area = text.current;
    const at = area ? area.selectionStart : current.current.fields.note.length;
    const note = current.current.fields.note;
    setPending((p) => [...p, ...added]);
    // Each reference on a line of its own, and the caret after them for the next one.
    const placed = insertOnOwnLines(note, at, refs);
    edit('note', placed.text);
    requestAnimationFrame(() => area?.setSelectionRange(placed.caret, placed.caret));
  };

  const removeStored = async (asset: NoteAsset) => {
    const noteId = current.current.fields.id;
    if (noteId === null) return;
    const message = `删除附件「${asset.name}」？`;
    if (!(await askConfirm({ title: '删除附件', message, action: '删除' }))) return;
    notesApi.removeAsset(asset.id, noteId).then(() => loadAssets(noteId), (e: string) => setMessage(String(e)));
  };

  const lookup = (ref: string): AttachmentView | undefined => {
    if (ref.startsWith('tmp:')) {
      const p = pending.find((a) => a.key === ref.slice(4));
      return p && { name: p.name, mime: p.mime, size: p.size, url: dataUrl(p.mime, p.dataB64) };
    }
    const id = Number(ref.slice(6));
    const a = stored.find((s) => s.id === id);
    return a && { name: a.name, mime: a.mime, size: a.size, url: assetData[id] };
  };

  const field = (key: keyof Omit<Fields, 'id' | 'note'>, label: string) => (
    <>
      <label for={`note-${key}`}>{label}</label>
      <input id={`note-${key}`} type="text" value={fields[key]} onInput={(e) => edit(key, (e.target as HTMLInputElement).value)} />
    </>
  );

  return (
    <div
      class="note-editor"
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's') {
          e.preventDefault();
          save();
        }
      }}
    >
      <ControlBar title={fields.id === null ? '新建笔记' : '编辑笔记'} kind="page">
        {dirty && (
          <span id="note-unsaved" class="note-unsaved" title="有未保存的修改">
            ●未保存
          </span>
        )}
        {saved && !dirty && (
          <span id="note-saved" class="muted">
            已保存
          </span>
        )}
      </ControlBar>
      <div class="note-fields">
        {field('title', '标题')}
        {field('url', '网址')}
        {field('keywords', '关键词')}
        {field('tags', '标签')}
      </div>
      <div class="note-body">
        <textarea
          id="note-text"
          ref={text}
          class="note-text"
          placeholder="用 Markdown 写笔记"
          value={fields.note}
          onInput={(e) => edit('note', (e.target as HTMLTextAreaElement).value)}
        />
        <div class="note-preview" id="note-preview">
          <Markdown text={fields.note} lookup={lookup} />
        </div>
      </div>
      <div class="note-attachments" id="note-attachments">
        {stored.map((a) => (
          <span class="note-attachment" key={`s${a.id}`} data-asset-id={String(a.id)}>
            {a.name}（{formatSize(a.size)}）
            <button type="button" class="btn btn-danger" onClick={() => removeStored(a)}>
              删除
            </button>
          </span>
        ))}
        {pending.map((a) => (
          <span class="note-attachment muted" key={a.key}>
            {a.name}（{formatSize(a.size)}，未保存）
          </span>
        ))}
      </div>
      <div class="note-actions">
        {message && <span class="error-text" id="note-message">{message}</span>}
        <span class="ctlbar-spacer" />
        <input ref={fileInput} type="file" multiple hidden onChange={(e) => void addFiles((e.target as HTMLInputElement).files)} />
        <button type="button" class="btn" id="note-attach" onClick={() => fileInput.current?.click()}>
          添加附件
        </button>
        <button type="button" class="btn btn-primary" id="note-save" onClick={save}>
          保存
        </button>
      </div>
    </div>
  );
}

export default NoteEditorView;
