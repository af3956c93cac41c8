// about:clipboard: what the system clipboard holds now, one block per format (its name, its
// category and its text as text, its picture, or its size), each with "保存" into the history;
// "刷新" reads again, "清空剪切板" empties the clipboard after a question and reads again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ControlBar } from '../../components/ControlBar';
import { askConfirm } from '../../confirm';
import { formatSize } from '../notes/model';
import {
  CATEGORY_LABELS,
  CLIPBOARD_PAGE_TITLE,
  NO_PREVIEW,
  clipboardApi,
  pngUrl,
  saveRequest,
  type ClipFormat,
} from './model';
import { StatusLine } from '../../components/StatusLine';
import './clipboard.css';

export function ClipboardPage() {
  const [formats, setFormats] = useState<ClipFormat[] | null>(null);
  const [error, setError] = useState('');
  const [savedBlocks, setSavedBlocks] = useState<Set<number>>(new Set());
  const generation = useRef(0);

  const read = () => {
    const mine = ++generation.current;
    setSavedBlocks(new Set());
    clipboardApi.read().then(
      (content) => {
        if (mine !== generation.current) return;
        setFormats(content.formats);
        setError('');
      },
      (e: string) => {
        if (mine !== generation.current) return;
        setFormats([]);
        setError(String(e));
      },
    );
  };

  useEffect(read, []);

  const save = (f: ClipFormat, index: number) =>
    clipboardApi.save(saveRequest(f)).then(
      () => setSavedBlocks((s) => new Set(s).add(index)),
      (e: string) => setError(String(e)),
    );

  const clear = async () => {
    const message = '清空系统剪切板中的全部内容？';
    if (!(await askConfirm({ title: '清空剪切板', message, action: '清空' }))) return;
    clipboardApi.clear().then(read, (e: string) => setError(String(e)));
  };

  return (
    <div class="clipboard-page settings-main">
      <ControlBar
        title={CLIPBOARD_PAGE_TITLE}
        kind="page"
        end={
          <>
            <button type="button" class="btn" id="clipboard-refresh" onClick={read}>
              刷新
            </button>
            <button type="button" class="btn btn-danger" id="clipboard-clear" onClick={clear}>
              清空剪切板
            </button>
          </>
        }
      />
      <StatusLine id="clipboard-status" status={error ? { text: error, error: true } : null} />
      {formats !== null && formats.length === 0 && !error && (
        <div class="muted" id="clipboard-empty">
          剪贴板中没有内容
        </div>
      )}
      <div class="clip-blocks" id="clipboard-formats">
        {(formats ?? []).map((f, index) => (
          <section class="settings-group clip-block" key={`${index}-${f.name}`} data-format={f.name}>
            <div class="clip-block-head">
              <span class="settings-group-title clip-name">{f.name}</span>
              <span class="muted clip-category">{CATEGORY_LABELS[f.category] ?? f.category}</span>
              <span class="ctlbar-spacer" />
              <button type="button" class="btn clip-save" disabled={savedBlocks.has(index) || (f.category === 'image' && !f.image_png_base64)} onClick={() => void save(f, index)}>
                {savedBlocks.has(index) ? '已保存' : '保存'}
              </button>
            </div>
            {f.category === 'text' && <pre class="clip-text">{f.text ?? ''}</pre>}
            {f.category === 'image' && (
              <div class="clip-image">
                {f.preview_png_base64 ? (
                  <img src={pngUrl(f.preview_png_base64)} alt={f.name} />
                ) : (
                  <span class="muted clip-no-preview">{NO_PREVIEW}</span>
                )}
                <span class="muted">
                  {f.image_width} × {f.image_height}，{formatSize(f.size)}
                </span>
              </div>
            )}
            {f.category === 'binary' && <div class="muted clip-size">{formatSize(f.size)}</div>}
          </section>
        ))}
      </div>
    </div>
  );
}

export default ClipboardPage;
