// The image viewer (page kind image): the picture of the tab's file, fitted or zoomed in steps of
// 1.25, turned by quarters, handed to the editor or saved under another name; it reloads when
// the editor saved that file. Previous and next (buttons, or the left and right arrow keys) open
// the folder's other pictures in the same tab, going round at either end.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { useCommand } from '../../useCommand';
import { fileUrlOf, folderApi, joinPath } from '../folder/model';
import type { PageProps } from '../pageProps';
import {
  VIEWER_LOAD_FAILED,
  besideFile,
  bytesOfDataUrl,
  fileName,
  fitScale,
  folderOf,
  formatsOf,
  imageApi,
  imagePathOf,
  neighbourOf,
  ownOrientation,
  picturesIn,
  rotateStep,
  zoomStep,
} from './model';
import './image.css';

/** Keys typed into a field, or with a modifier, are not the viewer's. */
function isViewerKey(e: KeyboardEvent): boolean {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.defaultPrevented) return false;
  const t = e.target as HTMLElement | null;
  return !(t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName)));
}

export function ImageViewerPage({ url, tab, winId }: PageProps) {
  const inner = (tab as { inner_url?: string } | undefined)?.inner_url;
  const path = imagePathOf(inner || url);
  const [src, setSrc] = useState<string | null>(null);
  // The EXIF turn the page applies itself (WebP, PNG), null where the engine's drawing holds.
  const [own, setOwn] = useState<ReturnType<typeof ownOrientation>>(null);
  const [failed, setFailed] = useState(false);
  const [natural, setNatural] = useState({ w: 0, h: 0 });
  const [zoom, setZoom] = useState<number | null>(null); // null: fit
  const [deg, setDeg] = useState(0);
  // Opening a neighbour and saving a copy: one failure line.
  const step = useCommand<unknown>();
  const error = step.error;
  const [generation, setGeneration] = useState(0);
  const [pictures, setPictures] = useState<string[]>([]);
  const box = useRef<HTMLDivElement>(null);

  // The folder's pictures, read again for every picture shown so that new files count.
  useEffect(() => {
    let alive = true;
    setPictures([]);
    void Promise.all([folderApi.list(folderOf(path)), imageApi.settings().catch(() => ({}) as Record<string, unknown>)]).then(
      ([listing, settings]) => {
        if (alive && listing.is_dir) setPictures(picturesIn(listing, formatsOf(settings['dogfood.image.formats'])));
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [path]);

  const name = fileName(path);
  const previous = neighbourOf(pictures, name, -1);
  const next = neighbourOf(pictures, name, 1);
  const go = (target: string | null) => {
    if (!target || !tab || !winId) return;
    step.clearError();
    void step.run(() => folderApi.open(winId, tab.id, fileUrlOf(joinPath(folderOf(path), target))));
  };
  const goRef = useRef({ go, previous, next });
  goRef.current = { go, previous, next };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isViewerKey(e) || (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight')) return;
      const { go: open, previous: before, next: after } = goRef.current;
      const target = e.key === 'ArrowLeft' ? before : after;
      if (!target) return;
      e.preventDefault();
      open(target);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Another file starts fitted and upright; nothing of the last one stays under the new name.
  useEffect(() => {
    setSrc(null);
    setOwn(null);
    setNatural({ w: 0, h: 0 });
    setZoom(null);
    setDeg(0);
  }, [path]);

  useEffect(() => {
    let alive = true;
    setFailed(false);
    imageApi.dataUrl(path).then(
      (data) => {
        if (!alive) return;
        if (!data) return setFailed(true);
        let turned: ReturnType<typeof ownOrientation> = null;
        try {
          turned = ownOrientation(bytesOfDataUrl(data));
        } catch {
          turned = null;
        }
        setOwn(turned);
        setSrc(data);
      },
      () => alive && setFailed(true),
    );
    return () => {
      alive = false;
    };
  }, [path, generation]);

  useEffect(
    () =>
      listen<{ path?: string }>('image-editor://saved', (p) => {
        if (p && p.path === path) setGeneration((g) => g + 1);
      }),
    [path],
  );

  const boxW = box.current?.clientWidth ?? 0;
  const boxH = box.current?.clientHeight ?? 0;
  const turn = deg + (own?.upright.turn ?? 0);
  const size = own ? own.size : natural;
  const fit = fitScale(size.w, size.h, boxW - 32, boxH - 32, turn);
  const scale = zoom ?? fit;

  const saveAs = async () => {
    step.clearError();
    const dst = await dialog.save({ title: '另存为', defaultPath: besideFile(path, fileName(path)) }).catch(() => null);
    if (!dst) return;
    await step.run(() => imageApi.saveAs(path, dst));
  };

  return (
    <div id="image-viewer" class="image-viewer">
      <ControlBar
        title={name}
        end={
          <>
            {previous && (
              <button type="button" id="image-prev" title={previous} onClick={() => go(previous)}>
                上一张
              </button>
            )}
            {next && (
              <button type="button" id="image-next" title={next} onClick={() => go(next)}>
                下一张
              </button>
            )}
            <span id="image-zoom" class="muted">
              {Math.round(scale * 100)}%
            </span>
            <button type="button" id="image-fit" onClick={() => setZoom(null)}>
              适应窗口
            </button>
            <button type="button" id="image-zoom-out" onClick={() => setZoom(zoomStep(scale, -1))}>
              缩小
            </button>
            <button type="button" id="image-zoom-in" onClick={() => setZoom(zoomStep(scale, 1))}>
              放大
            </button>
            <button type="button" id="image-rotate" onClick={() => setDeg(rotateStep(deg))}>
              旋转
            </button>
            <button type="button" id="image-edit" onClick={() => void imageApi.edit(path)}>
              编辑
            </button>
            <button type="button" id="image-save-as" onClick={() => void saveAs()}>
              另存为
            </button>
          </>
        }
      />
      {error && <div class="error-text image-error">{error}</div>}
      <div class="image-stage" ref={box}>
        {failed ? (
          <p id="image-failed" class="placeholder-view error-text">
            {VIEWER_LOAD_FAILED}
          </p>
        ) : (
          src && (
            <img
              id="image-picture"
              class="image-picture"
              src={src}
              alt={fileName(path)}
              data-orientation-turn={own ? String(own.upright.turn) : undefined}
              style={{
                width: size.w ? `${size.w * scale}px` : undefined,
                transform: `rotate(${turn}deg)${own?.upright.mirror ? ' scaleX(-1)' : ''}`,
                imageOrientation: own ? 'none' : undefined,
              }}
              onLoad={(e) => {
                const img = e.currentTarget as HTMLImageElement;
                setNatural({ w: img.naturalWidth, h: img.naturalHeight });
              }}
              onError={() => setFailed(true)}
            />
          )
        )}
      </div>
    </div>
  );
}

export default ImageViewerPage;
