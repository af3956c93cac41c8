// Reports the title and icon of the top document: at once, on DOMContentLoaded, on load, when the
// page comes back from the back-forward cache and on every batch of changes, and once more when
// the icon's bytes have been fetched.
(function () {
  'use strict';
  try {
    if (window.top !== window) return;
    var bridge = window.__kesBridge || null;
    if (!bridge) return;
    var MAX_ICON_BYTES = 524288;
    var iconData = '';

    var iconAddress = function () {
      var links = document.getElementsByTagName('link');
      for (var i = 0; i < links.length; i++) {
        var rel = String(links[i].getAttribute('rel') || '').toLowerCase().split(/\s+/);
        if (rel.indexOf('icon') < 0 || !links[i].getAttribute('href')) continue;
        return links[i].href;
      }
      if (/^https?:$/.test(location.protocol)) return new URL('/favicon.ico', location.origin).href;
      return '';
    };
    var report = function () {
      try {
        var pending = bridge.post('page_report_meta',
                                  {title: document.title || '', favicon: iconAddress(),
                                   faviconData: iconData});
        if (pending && pending.catch) pending.catch(function () {});
      } catch (_) {}
    };
    var fetchIcon = function () {
      try {
        if (window.__faviconDataTried__) return;
        window.__faviconDataTried__ = true;
        var address = iconAddress();
        if (!/^https?:/i.test(address)) return;
        fetch(address, {credentials: 'omit'}).then(function (response) {
          if (response.status < 200 || response.status > 299) return null;
          return response.blob();
        }).then(function (blob) {
          if (!blob || blob.size > MAX_ICON_BYTES) return;
          var reader = new FileReader();
          reader.onload = function () {
            iconData = typeof reader.result === 'string' ? reader.result : '';
            if (iconData) report();
          };
          reader.readAsDataURL(blob);
        }).catch(function () {});
      } catch (_) {}
    };

    report();
    document.addEventListener('DOMContentLoaded', report);
    window.addEventListener('load', function () {
      report();
      fetchIcon();
    });
    // A page restored by Back or Forward runs no script again: it says who it is once more.
    window.addEventListener('pageshow', function (e) {
      if (e.persisted) report();
    });
    if (document.readyState === 'complete') fetchIcon();
    new MutationObserver(report).observe(document, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ['title', 'href']
    });
  } catch (_) {}
})();
