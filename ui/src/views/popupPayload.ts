// A popup page's content, asked for once from its host: a payload the parser refuses, or a failed
// call, closes the window (the popup outlived its request). `close` runs at most once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { appWindow, invoke } from '../bridge';

/** The commands that hand a popup its content. */
export type PopupPayloadCommand = 'get_notification_payload' | 'get_toast_payload';
import { holdShow } from '../shown';

export function usePopupPayload<T>(command: PopupPayloadCommand, parse: (payload: unknown) => T | null) {
  const [content, setContent] = useState<T | null>(null);
  const closing = useRef(false);
  // The popup goes on the screen with its content, not before.
  const [release] = useState(holdShow);

  const close = () => {
    if (closing.current) return;
    closing.current = true;
    void appWindow.close().catch(() => {});
  };

  useEffect(() => {
    let alive = true;
    invoke(command).then(
      (payload) => {
        if (!alive) return;
        const c = parse(payload);
        if (c) setContent(c);
        else close();
        release();
      },
      () => {
        if (alive) close();
        release();
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  return { content, close };
}
