// Reports same-document navigations (history.pushState, history.replaceState, hash changes) of
// the top document; the page-load driver does not see them.
(function () {
  'use strict';
  try {
    if (window.top !== window) return;
    var bridge = window.__kesBridge || null;
    if (!bridge) return;
    var report = function () {
      try {
        var pending = bridge.post('page_report_nav', {url: location.href});
        if (pending && pending.catch) pending.catch(function () {});
      } catch (_) {}
    };
    ['pushState', 'replaceState'].forEach(function (name) {
      var original = history[name];
      if (typeof original !== 'function') return;
      history[name] = function () {
        var result = original.apply(history, arguments);
        report();
        return result;
      };
    });
    window.addEventListener('hashchange', report);
  } catch (_) {}
})();
