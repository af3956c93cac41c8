// Keeps new-window links and window.open inside the browser's tabs. Runs in every frame; only the
// top frame has the bridge. "__WIN__" becomes the window label as a string literal.
(function () {
  'use strict';
  try {
    var bridge = window.__kesBridge || null;
    var WIN = __WIN__;

    var resolve = function (address) {
      try {
        return new URL(String(address), location.href).href;
      } catch (_) {
        return null;
      }
    };
    // Only a user's click or key press may open a tab; engines without the activation API leave
    // the check to the native side.
    var userActive = function () {
      var activation = navigator.userActivation;
      return !activation || activation.isActive === true;
    };
    var open = function (url, fromLink) {
      if (!bridge) {
        if (fromLink) location.href = url;
        return;
      }
      if (!userActive()) return;
      try {
        var pending = bridge.post('page_new_window', {url: url, win: WIN});
        if (pending && pending.catch) pending.catch(function () {});
      } catch (_) {}
    };
    var linkOf = function (node) {
      var el = node && node.nodeType === 1 ? node : node && node.parentElement;
      return el && el.closest ? el.closest('a[href]') : null;
    };

    window.addEventListener('click', function (e) {
      try {
        if (e.button !== 0 || e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return;
        var a = linkOf(e.target);
        if (!a) return;
        var target = String(a.getAttribute('target') || '').toLowerCase();
        if (target !== '_blank' && target !== 'new') return;
        var url = resolve(a.getAttribute('href'));
        if (!url) return;
        e.preventDefault();
        e.stopPropagation();
        open(url, true);
      } catch (_) {}
    }, true);

    var replacement = function (address) {
      try {
        if (address === null || address === undefined || address === '') return null;
        var url = resolve(address);
        if (url) open(url, false);
      } catch (_) {}
      return null;
    };
    try {
      window.open = replacement;
    } catch (_) {}
  } catch (_) {}
})();
