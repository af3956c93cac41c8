// The image viewer (page kind image): the picture of the tab's file, fitted or zoomed in steps of
// 1.25, turned by quarters, handed to the editor or saved under another name; it reloads when
// the editor saved that file.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import type { PageProps } from '../pageProps';
import {
  VIEWER_LOAD_FAILED,
  fileName,
  fitScale,
  imageApi,
  imagePathOf,
  rotateStep,
  zoomStep,
} from './model';
import './image.css';

export function ImageViewerPage({ url, tab }: PageProps) {
  const inner = (tab as { inner_url?: string } | undefined)?.inner_url;
  const path = imagePathOf(inner || url);
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [natural, setNatural] = useState({ w: 0, h: 0 });
  const [zoom, setZoom] = useState<number | null>(null); // null: fit
  const [deg, setDeg] = useState(0);
  const [error, setError] = useState('');
  const [generation, setGeneration] = useState(0);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let alive = true;
    setFailed(false);
    imageApi.dataUrl(path).then(
      (data) => {
        if (!alive) return;
        if (data) setSrc(data);
        else setFailed(true);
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
  const fit = fitScale(natural.w, natural.h, boxW - 32, boxH - 32, deg);
  const scale = zoom ?? fit;

  const saveAs = async () => {
    setError('');
    const dst = await dialog.save({ title: '另存为', defaultPath: fileName(path) }).catch(() => null);
    if (!dst) return;
    await imageApi.saveAs(path, dst).catch((e: unknown) => setError(String(e)));
  };

  return (
    <div id="image-viewer" class="image-viewer">
      <ControlBar
        title={fileName(path)}
        end={
          <>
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
              style={{
                width: natural.w ? `${natural.w * scale}px` : undefined,
                transform: `rotate(${deg}deg)`,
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
