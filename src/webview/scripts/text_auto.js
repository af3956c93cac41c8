// Switches off automatic capitalisation, correction and spell checking in text fields as the
// settings say. The attributes it writes are listed in data-kes-text-auto, so that switching a
// feature on again removes only what this script wrote. "__CAP__", "__CORR__" and "__SPELL__"
// become true or false.
(function () {
  'use strict';
  try {
    var MARK = 'data-kes-text-auto';
    var FEATURES = [
      {key: 'cap', attr: 'autocapitalize', value: 'off'},
      {key: 'corr', attr: 'autocorrect', value: 'off'},
      {key: 'spell', attr: 'spellcheck', value: 'false'}
    ];
    window.__kesTextAutoCfg = {cap: __CAP__, corr: __CORR__, spell: __SPELL__};

    var config = function () {
      return window.__kesTextAutoCfg || {};
    };
    var featureOf = function (attr) {
      for (var i = 0; i < FEATURES.length; i++)
        if (FEATURES[i].attr === attr) return FEATURES[i];
      return null;
    };
    var isField = function (el) {
      var tag = el && el.tagName ? String(el.tagName).toUpperCase() : '';
      return tag === 'INPUT' || tag === 'TEXTAREA';
    };
    var processField = function (el) {
      var cfg = config();
      var kept = [];
      FEATURES.forEach(function (f) {
        if (cfg[f.key] || el.hasAttribute(f.attr)) return;
        el.setAttribute(f.attr, f.value);
        kept.push(f.attr);
      });
      String(el.getAttribute(MARK) || '').split(/\s+/).forEach(function (name) {
        var f = featureOf(name);
        if (!f || kept.indexOf(name) >= 0) return;
        if (el.getAttribute(name) !== f.value) return;
        if (cfg[f.key]) el.removeAttribute(name);
        else kept.push(name);
      });
      if (kept.length) el.setAttribute(MARK, kept.join(' '));
      else el.removeAttribute(MARK);
    };
    var processTree = function (node) {
      if (!node || node.nodeType !== 1) return;
      if (isField(node)) processField(node);
      if (!node.querySelectorAll) return;
      var inner = node.querySelectorAll('input, textarea');
      for (var i = 0; i < inner.length; i++) processField(inner[i]);
    };
    var scan = function () {
      var fields = document.querySelectorAll('input, textarea');
      for (var i = 0; i < fields.length; i++) processField(fields[i]);
    };
    var ensureObserver = function () {
      var cfg = config();
      if ((cfg.cap && cfg.corr && cfg.spell) || document.__kesTextAutoObs) return;
      var observer = new MutationObserver(function (records) {
        try {
          records.forEach(function (r) {
            for (var i = 0; i < r.addedNodes.length; i++) processTree(r.addedNodes[i]);
          });
        } catch (_) {}
      });
      observer.observe(document, {childList: true, subtree: true});
      document.__kesTextAutoObs = observer;
    };

    window.__kesTextAuto = function (next) {
      try {
        if (next && typeof next === 'object') {
          var cfg = config();
          for (var key in next)
            if (Object.prototype.hasOwnProperty.call(next, key)) cfg[key] = next[key];
          window.__kesTextAutoCfg = cfg;
        }
        scan();
        ensureObserver();
      } catch (_) {}
    };
    window.__kesTextAuto();
  } catch (_) {}
})();
