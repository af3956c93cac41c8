// The toast popup (windows labelled "popup-toast-<n>-<host>"): a bubble whose arrow points at the
// element it was asked for, gone after a short while. The window ignores the mouse, so the toast
// only shows.
import { useEffect } from 'preact/hooks';
import { usePopupPayload } from './popupPayload';
import { useTransparentPage } from './transparent';
import './popups.css';

export const DEFAULT_TOAST_MS = 2000;

export type ToastArrow = 'top' | 'left' | 'right' | 'bottom';

export interface ToastContent {
  text: string;
  arrow: ToastArrow;
  bgColor: string | null;
  textColor: string | null;
  durationMs: number;
}

/** The arrow side as the window was placed for it: exact names, everything else the bottom. */
export function toastArrow(v: unknown): ToastArrow {
  return v === 'top' || v === 'left' || v === 'right' ? v : 'bottom';
}

/** A colour the engine takes as one colour, or null: nothing else reaches the style. */
export function safeColour(v: unknown): string | null {
  if (typeof v !== 'string' || v.trim() === '') return null;
  const css = globalThis.CSS;
  if (typeof css?.supports !== 'function') return null;
  return css.supports('color', v) ? v : null;
}

export function toastContent(payload: unknown): ToastContent | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.text !== 'string') return null;
  const duration = p.durationMs;
  return {
    text: p.text,
    arrow: toastArrow(p.arrow),
    bgColor: safeColour(p.bgColor),
    textColor: safeColour(p.textColor),
    durationMs:
      typeof duration === 'number' && Number.isFinite(duration) && duration >= 0 ? duration : DEFAULT_TOAST_MS,
  };
}

export function ToastPopup() {
  const { content, close } = usePopupPayload('get_toast_payload', toastContent);
  useTransparentPage();

  useEffect(() => {
    if (!content) return;
    const timer = setTimeout(close, content.durationMs);
    return () => clearTimeout(timer);
  }, [content]);

  if (!content) return null;
  const style: Record<string, string> = {};
  if (content.bgColor) style['--toast-bg'] = content.bgColor;
  if (content.textColor) style['--toast-fg'] = content.textColor;
  return (
    <div id="toast" class="toast" data-arrow={content.arrow} style={style}>
      <div class="toast-bubble">
        <span id="toast-text">{content.text}</span>
      </div>
    </div>
  );
}

export default ToastPopup;
