// The image editor (window app-image-editor): the picture handed over by image_edit_open, cut to
// a rectangle or marked with a pen or frames, saved over its file or under another name.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke, listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { askConfirm } from '../../confirm';
import {
  EDITOR_LOAD_FAILED,
  ENCODING_NAMES,
  LOSSY_QUALITY,
  SAVE_FILTERS,
  clockText,
  dataUrlBase64,
  besideFile,
  editedName,
  encodingFor,
  fileName,
  imageApi,
  type Encoding,
} from '../../pages/image/model';
import '../../pages/image/image.css';

type Tool = 'none' | 'crop' | 'pen' | 'frame';
const MARK_COLOUR = '#e53935';
const MARK_WIDTH = 3;
const UNSAVED_QUESTION = {
  title: '放弃修改',
  message: '当前图片有未保存的修改，确定放弃修改并打开新的图片吗？',
  action: '放弃',
};

/** Where the page reads an image resource's RGBA rows (one body; a JSON array of a photo's bytes
 * took seconds and hundreds of MiB). */
export const IMAGE_PIXELS_URL = '/image-pixels/';

/** The picture at `path` as pixels, through the shell's image resources (PNG, JPEG, GIF, WebP, BMP). */
async function loadPixels(path: string): Promise<ImageData> {
  const rid = await invoke('plugin:image|from_path', { path });
  try {
    const answer = await fetch(IMAGE_PIXELS_URL + rid, { cache: 'no-store' });
    if (!answer.ok) throw await answer.text();
    const width = Number(answer.headers.get('X-Image-Width'));
    const height = Number(answer.headers.get('X-Image-Height'));
    const bytes = await answer.arrayBuffer();
    if (!(width > 0 && height > 0) || bytes.byteLength !== width * height * 4) throw 'invalid image';
    return new ImageData(new Uint8ClampedArray(bytes), width, height);
  } finally {
    void invoke('plugin:resources|close', { rid }).catch(() => {});
  }
}

/**
 * The canvas as a data URL for `type`; the lossy types are drawn over white first. WebP goes out
 * as the PNG of that flattened picture and image_write encodes it (at the same quality), as the
 * engine's canvas may have no WebP encoder. An engine without a JPEG encoder answers PNG instead:
 * that is refused rather than written under a name that says otherwise.
 */
function encoded(canvas: HTMLCanvasElement, type: Encoding): string {
  if (type === 'image/png') return canvas.toDataURL(type);
  if (type === 'image/webp') return flattened(canvas).toDataURL('image/png');
  const url = flattened(canvas).toDataURL(type, LOSSY_QUALITY);
  if (!url.startsWith(`data:${type};`)) throw `无法编码为 ${ENCODING_NAMES[type]} 图片`;
  return url;
}

function flattened(canvas: HTMLCanvasElement): HTMLCanvasElement {
  const flat = document.createElement('canvas');
  flat.width = canvas.width;
  flat.height = canvas.height;
  const ctx = flat.getContext('2d')!;
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, flat.width, flat.height);
  ctx.drawImage(canvas, 0, 0);
  return flat;
}

export function ImageEditorView() {
  const canvas = useRef<HTMLCanvasElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  // The save dialog while it is open: a second 另存为 (Return on the button) waits for it.
  const [asking, setAsking] = useState(false);
  const askingRef = useRef(false);
  const [path, setPath] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [status, setStatus] = useState('');
  const [tool, setTool] = useState<Tool>('none');
  const dirty = useRef(false);
  const history = useRef<ImageData[]>([]);
  const pending = useRef<Promise<void> | null>(null);
  const stroke = useRef<{ x: number; y: number; base: ImageData } | null>(null);

  const show = (pixels: ImageData) => {
    const c = canvas.current;
    if (!c) return;
    c.width = pixels.width;
    c.height = pixels.height;
    c.getContext('2d')!.putImageData(pixels, 0, 0);
    stage.current?.scrollTo(0, 0);
  };

  const open = async (next: string) => {
    setPath(next);
    setStatus('');
    setLoaded(false);
    history.current = [];
    dirty.current = false;
    try {
      show(await loadPixels(next));
      setLoaded(true);
    } catch {
      setStatus(EDITOR_LOAD_FAILED);
    }
  };

  // One take at a time: concurrent askers share the pending call.
  const take = () => {
    if (!pending.current) {
      pending.current = imageApi
        .takePayload()
        .then(async (payload) => {
          if (!payload) return;
          if (dirty.current && !(await askConfirm(UNSAVED_QUESTION))) return;
          await open(payload.path);
        })
        .catch(() => {})
        .finally(() => {
          pending.current = null;
        });
    }
    return pending.current;
  };

  useEffect(() => {
    void take();
    return listen('image-editor://open', () => void take());
  }, []);

  const context = () => canvas.current?.getContext('2d') ?? null;
  const snapshot = () => {
    const c = canvas.current!;
    return context()!.getImageData(0, 0, c.width, c.height);
  };
  const remember = () => {
    history.current.push(snapshot());
    if (history.current.length > 30) history.current.shift();
  };
  const undo = () => {
    const last = history.current.pop();
    if (last) {
      show(last);
      dirty.current = history.current.length > 0;
    }
  };

  const at = (e: MouseEvent) => {
    const c = canvas.current!;
    const r = c.getBoundingClientRect();
    return { x: ((e.clientX - r.left) * c.width) / r.width, y: ((e.clientY - r.top) * c.height) / r.height };
  };
  const onDown = (e: MouseEvent) => {
    if (!loaded || tool === 'none' || e.button !== 0) return;
    const p = at(e);
    stroke.current = { ...p, base: snapshot() };
    if (tool === 'pen') {
      remember();
      const ctx = context()!;
      ctx.strokeStyle = MARK_COLOUR;
      ctx.lineWidth = MARK_WIDTH;
      ctx.lineCap = 'round';
      ctx.beginPath();
      ctx.moveTo(p.x, p.y);
    }
  };
  const onMove = (e: MouseEvent) => {
    const s = stroke.current;
    if (!s) return;
    const p = at(e);
    const ctx = context()!;
    if (tool === 'pen') {
      ctx.lineTo(p.x, p.y);
      ctx.stroke();
      return;
    }
    ctx.putImageData(s.base, 0, 0);
    ctx.lineWidth = tool === 'crop' ? 1 : MARK_WIDTH;
    ctx.strokeStyle = tool === 'crop' ? '#ffffff' : MARK_COLOUR;
    ctx.setLineDash(tool === 'crop' ? [6, 4] : []);
    ctx.strokeRect(s.x, s.y, p.x - s.x, p.y - s.y);
    ctx.setLineDash([]);
  };
  const onUp = (e: MouseEvent) => {
    const s = stroke.current;
    stroke.current = null;
    if (!s) return;
    const p = at(e);
    if (tool === 'pen') {
      dirty.current = true;
      return;
    }
    const x = Math.round(Math.min(s.x, p.x));
    const y = Math.round(Math.min(s.y, p.y));
    const w = Math.round(Math.abs(p.x - s.x));
    const h = Math.round(Math.abs(p.y - s.y));
    const ctx = context()!;
    ctx.putImageData(s.base, 0, 0);
    if (w < 1 || h < 1) return;
    history.current.push(s.base);
    if (tool === 'crop') {
      const c = canvas.current!;
      const cut = ctx.getImageData(Math.max(0, x), Math.max(0, y), Math.min(w, c.width - x), Math.min(h, c.height - y));
      show(cut);
    } else {
      ctx.strokeStyle = MARK_COLOUR;
      ctx.lineWidth = MARK_WIDTH;
      ctx.strokeRect(x, y, w, h);
    }
    dirty.current = true;
  };

  const writeTo = async (target: string) => {
    const type = encodingFor(target);
    if (!type) {
      setStatus('保存失败：只能保存为 PNG、JPEG 或 WebP 图片');
      return;
    }
    try {
      await imageApi.write(target, dataUrlBase64(encoded(canvas.current!, type)));
      dirty.current = false;
      setPath(target);
      setStatus(`已保存 ${clockText(new Date())} · ${fileName(target)}`);
    } catch (e) {
      setStatus(`保存失败：${String(e)}`);
    }
  };
  const saveAs = async () => {
    if (askingRef.current) return;
    askingRef.current = true;
    setAsking(true);
    try {
      const target = await dialog
        .save({ title: '图片另存为', defaultPath: besideFile(path, editedName(path)), filters: SAVE_FILTERS })
        .catch(() => null);
      if (target) await writeTo(target);
    } finally {
      askingRef.current = false;
      setAsking(false);
    }
  };

  const toolButton = (id: Tool, text: string) => (
    <button
      type="button"
      class="btn"
      id={`editor-tool-${id}`}
      aria-pressed={tool === id}
      disabled={!loaded}
      onClick={() => setTool(tool === id ? 'none' : id)}
    >
      {text}
    </button>
  );

  return (
    <div id="image-editor" class="image-editor">
      <ControlBar
        title={path ? fileName(path) : '图片编辑'}
        end={
          <>
            {toolButton('crop', '裁剪')}
            {toolButton('pen', '画笔')}
            {toolButton('frame', '方框')}
            <button type="button" class="btn" id="editor-undo" disabled={!loaded} onClick={undo}>
              撤销
            </button>
            <button type="button" id="editor-save" class="btn btn-primary" disabled={!loaded || asking} onClick={() => void writeTo(path)}>
              保存
            </button>
            <button type="button" class="btn" id="editor-save-as" disabled={!loaded || asking} onClick={() => void saveAs()}>
              另存为
            </button>
          </>
        }
      />
      <div class="image-stage" ref={stage}>
        <canvas
          id="editor-canvas"
          class="image-editor-canvas"
          ref={canvas}
          hidden={!loaded}
          onMouseDown={(e) => onDown(e as unknown as MouseEvent)}
          onMouseMove={(e) => onMove(e as unknown as MouseEvent)}
          onMouseUp={(e) => onUp(e as unknown as MouseEvent)}
        />
      </div>
      <div id="editor-status" class="image-editor-status muted">
        {status}
      </div>
    </div>
  );
}
