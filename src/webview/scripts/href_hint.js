// Reports the address of the link under the pointer, and the empty text when it leaves links;
// only changes are sent.
(function () {
  'use strict';
  try {
    var bridge = window.__kesBridge || null;
    if (!bridge) return;
    var last = null;
    var linkOf = function (node) {
      var el = node && node.nodeType === 1 ? node : node && node.parentElement;
      return el && el.closest ? el.closest('a[href]') : null;
    };
    var hrefOf = function (a) {
      if (!a) return '';
      return typeof a.href === 'string' ? a.href : String(a.getAttribute('href') || '');
    };
    var send = function (value) {
      if (value === last) return;
      last = value;
      try {
        var pending = bridge.post('page_report_href', {href: value});
        if (pending && pending.catch) pending.catch(function () {});
      } catch (_) {}
    };
    document.addEventListener('mouseover', function (e) {
      try {
        send(hrefOf(linkOf(e.target)));
      } catch (_) {}
    }, true);
    document.addEventListener('mouseout', function (e) {
      try {
        if (!linkOf(e.target)) send('');
      } catch (_) {}
    }, true);
  } catch (_) {}
})();
