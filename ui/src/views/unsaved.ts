// The hook a tool window's page offers for its close: what the page holds unsaved (a JSON value
// the native side stores), or null when nothing is.
declare global {
  interface Window {
    __KES_UNSAVED__?: () => unknown;
  }
}

export function offerUnsaved(answer: () => unknown): () => void {
  window.__KES_UNSAVED__ = answer;
  return () => {
    delete window.__KES_UNSAVED__;
  };
}
