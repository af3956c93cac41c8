// Tells the shell when this page's window may go on the screen: once a frame showing the page's
// content has been painted, so a window never appears as an empty rectangle. The shell keeps the
// window out of sight until then (with a time limit of its own), and again each time it is shown
// after being hidden, since the engine may drop a hidden page's pixels.
//
// The view of the window's route marks itself drawn when it is mounted; a view whose first frame
// waits for something (the chrome for its first tab, a popup for its payload) holds the signal
// from its first render until it has it.

interface ShownHandler {
  postMessage(message: string): void;
}

let drawn = false;
let holds = 0;
let pending = false;

function handler(): ShownHandler | null {
  const w = globalThis as unknown as { webkit?: { messageHandlers?: { kesShown?: ShownHandler } } };
  return w.webkit?.messageHandlers?.kesShown ?? null;
}

function ready(): boolean {
  return drawn && holds === 0;
}

// Two frames: the first paints the content, and the second starts only once that one is done.
function signalAfterPaint(): void {
  if (pending || !ready()) return;
  const target = handler();
  if (!target) return;
  pending = true;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      pending = false;
      if (ready() && document.visibilityState === 'visible') target.postMessage('');
    }),
  );
}

/** Holds the signal until the returned function is called (once; later calls do nothing). */
export function holdShow(): () => void {
  holds += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holds -= 1;
    signalAfterPaint();
  };
}

/** The route's view is in the document: its next frame shows it, unless something holds it. */
export function markViewDrawn(): void {
  drawn = true;
  signalAfterPaint();
}

if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') signalAfterPaint();
  });
}

/** For tests: back to the state of a page that has drawn nothing. */
export function resetShownForTests(): void {
  drawn = false;
  holds = 0;
  pending = false;
}
