// The side panel beside the content region, with a handle to change its width.
import { useRef } from 'preact/hooks';
import { sidePanel } from './registry';

export const SIDEBAR_MIN = 160;
export const SIDEBAR_MAX = 600;
export const SIDEBAR_DEFAULT = 240;

const FALLBACK_TITLES: Record<string, string> = { bookmarks: '书签', history: '历史' };

/** The `sidebar.width` setting as a width in pixels. */
export function sidebarWidth(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n)) return SIDEBAR_DEFAULT;
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(n)));
}

export interface SidePanelProps {
  winId: string;
  panel: string;
  focusSearch: boolean;
  width: number;
  side: 'left' | 'right';
  onResize: (width: number) => void;
  onResizeEnd: (width: number) => void;
  close: () => void;
}

export function SidePanel(props: SidePanelProps) {
  const def = sidePanel(props.panel);
  const title = def?.title ?? FALLBACK_TITLES[props.panel] ?? props.panel;
  const drag = useRef<{ startX: number; startWidth: number; width: number } | null>(null);

  const onPointerDown = (e: PointerEvent) => {
    e.preventDefault();
    drag.current = { startX: e.clientX, startWidth: props.width, width: props.width };
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const delta = props.side === 'left' ? e.clientX - d.startX : d.startX - e.clientX;
    d.width = Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(d.startWidth + delta)));
    props.onResize(d.width);
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (d) props.onResizeEnd(d.width);
  };

  const Body = def?.component;
  return (
    <aside id="side-panel" class={`side-panel side-${props.side}`} data-panel={props.panel} style={{ width: `${props.width}px` }}>
      <div class="side-panel-head">
        <span class="side-panel-title">{title}</span>
        <button type="button" id="side-panel-close" title="关闭侧栏" aria-label="关闭侧栏" onClick={props.close}>
          ×
        </button>
      </div>
      <div class="side-panel-body">
        {Body ? (
          <Body winId={props.winId} focusSearch={props.focusSearch} close={props.close} />
        ) : (
          <p class="side-panel-empty">暂无内容</p>
        )}
      </div>
      <div
        id="side-panel-resizer"
        class="side-panel-resizer"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
      />
    </aside>
  );
}
