// Tells the top document which window and web view it lives in: window.__KES__ = {label, webview}.
// The shell fills in both names as string literals.
(function () {
  if (window.top !== window) return;
  Object.defineProperty(window, '__KES__', {
    value: Object.freeze({label:__LABEL__, webview:__WEBVIEW__}),
    writable: false,
    configurable: false
  });
})();
