// A spare page: the shell keeps one page of the program loaded and started before any window
// needs it, and hands it to the next window that opens with this page, which then shows at once
// instead of loading the page afresh. Until then the page knows no window (its label holds no
// grants), so it only loads what the views need; once taken, its labels are the window's and it
// starts as any page does.

interface SpareNative {
  __KES__?: { spare?: unknown };
  webkit?: { messageHandlers?: { kesShown?: { postMessage(message: string): void } } };
}

/** Dispatched on the window once a window has taken the spare page. */
export const TAKEN_OVER_EVENT = 'kes-taken-over';
/** What the spare says through the kesShown handler once it has started. */
export const SPARE_READY_MESSAGE = 'spare-ready';

function native(): SpareNative {
  return globalThis as unknown as SpareNative;
}

/** Whether this page is a spare that no window has taken yet. */
export function isSparePage(): boolean {
  return native().__KES__?.spare === true;
}

/**
 * Runs `start` now, or, in a spare page, once a window has taken it; a spare first runs `warm`
 * (loading what its later view will need) and then tells the shell it is ready to be taken.
 */
export function startWhenWindowKnown(start: () => void, warm: () => Promise<unknown>): void {
  if (!isSparePage()) {
    start();
    return;
  }
  window.addEventListener(TAKEN_OVER_EVENT, () => start(), { once: true });
  void warm()
    .catch(() => undefined)
    .then(() => {
      if (isSparePage()) native().webkit?.messageHandlers?.kesShown?.postMessage(SPARE_READY_MESSAGE);
    });
}
