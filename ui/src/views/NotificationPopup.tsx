// The notification popup (windows labelled "popup-notification-<n>-<host>"): one card that fills
// its window, closing itself after its time, on its close button or when its host asks.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, windowLabel } from '../bridge';
import { usePopupPayload } from './popupPayload';
import './popups.css';

export const DEFAULT_NOTIFICATION_MS = 5000;

export type NotificationType = 'success' | 'error' | 'warning' | 'info';

export interface NotificationContent {
  id: number;
  winId: string;
  title: string;
  message: string;
  type: NotificationType;
  /** 0: stays until closed. */
  durationMs: number;
  showClose: boolean;
}

const MARKS: Record<NotificationType, string> = { success: '✓', error: '✕', warning: '!', info: 'i' };

function isType(v: unknown): v is NotificationType {
  return typeof v === 'string' && Object.hasOwn(MARKS, v);
}

/** The payload the opener stored, read defensively: null when there is nothing to show. */
export function notificationContent(payload: unknown): NotificationContent | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.message !== 'string') return null;
  const duration = p.durationMs;
  return {
    id: typeof p.id === 'number' ? p.id : 0,
    winId: typeof p.winId === 'string' ? p.winId : '',
    title: typeof p.title === 'string' ? p.title : '',
    message: p.message,
    type: isType(p.type) ? p.type : 'info',
    durationMs:
      typeof duration === 'number' && Number.isFinite(duration) && duration >= 0
        ? duration
        : DEFAULT_NOTIFICATION_MS,
    showClose: p.showClose !== false,
  };
}

/**
 * Whether a `notification-close-request` is meant for this popup: it names the popup's host
 * (notification ids are numbered per window) and either no id, which closes them all, or its own.
 */
export function closeRequestMatches(request: unknown, own: { id: number; winId: string }): boolean {
  if (!request || typeof request !== 'object') return false;
  const r = request as Record<string, unknown>;
  if (typeof r.winId !== 'string' || r.winId !== own.winId) return false;
  return r.id === null || r.id === undefined || r.id === own.id;
}

/** Height of the drawn card in CSS pixels, rounded up so that no line is cut. */
function cardHeight(el: HTMLElement): number {
  return Math.ceil(el.getBoundingClientRect().height);
}

// Runs `onEnd` after `ms`, counting only while not paused.
function usePausableTimer(ms: number | null, paused: boolean, onEnd: () => void) {
  const left = useRef<number | null>(null);
  const end = useRef(onEnd);
  end.current = onEnd;
  useEffect(() => {
    if (ms === null || ms <= 0) return;
    if (left.current === null) left.current = ms;
    if (paused) return;
    const started = Date.now();
    const timer = setTimeout(() => end.current(), left.current);
    return () => {
      clearTimeout(timer);
      left.current = Math.max(0, (left.current ?? 0) - (Date.now() - started));
    };
  }, [ms, paused]);
}

export function NotificationPopup({ label = windowLabel() }: { label?: string }) {
  const { content, close } = usePopupPayload('get_notification_payload', notificationContent);
  const [hovered, setHovered] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const reported = useRef(0);

  useEffect(() => {
    if (!content) return;
    return listen('notification-close-request', (request) => {
      if (closeRequestMatches(request, content)) close();
    });
  }, [content]);

  // The window is sized to the card, so the card fills it with no see-through margin.
  useLayoutEffect(() => {
    const el = card.current;
    if (!content || !el) return;
    const report = () => {
      const height = cardHeight(el);
      if (height <= 0 || height === reported.current) return;
      reported.current = height;
      void invoke('notification_set_height', { label, height }).catch(() => {});
    };
    report();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(report);
    observer.observe(el);
    return () => observer.disconnect();
  }, [content, label]);

  usePausableTimer(content ? content.durationMs : null, hovered, close);

  if (!content) return null;
  const counting = content.durationMs > 0;
  return (
    <div
      id="notification"
      ref={card}
      class={`notification notification-${content.type}`}
      data-type={content.type}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onClick={() => {
        void invoke('plugin:event|emit_to', {
          target: content.winId,
          event: 'notification-click',
          payload: { id: content.id },
        }).catch(() => {});
      }}
    >
      <span class="notification-mark" aria-hidden="true">
        {MARKS[content.type]}
      </span>
      <div class="notification-body">
        {content.title && <div id="notification-title">{content.title}</div>}
        <div id="notification-message">{content.message}</div>
      </div>
      {content.showClose && (
        <button
          id="notification-close"
          type="button"
          title="关闭"
          aria-label="关闭"
          onClick={(e) => {
            e.stopPropagation();
            close();
          }}
        >
          ×
        </button>
      )}
      {counting && (
        <div
          id="notification-countdown"
          data-paused={hovered ? 'true' : 'false'}
          style={{ animationDuration: `${content.durationMs}ms` }}
        />
      )}
    </div>
  );
}

export default NotificationPopup;
