// Offers the saved accounts of the page's origin under a focused login field; a click on one
// asks for it to be filled. The rows sit in a closed shadow root, so the page's own scripts
// cannot read the user names from the document.
(function () {
  'use strict';
  if (location.origin !== __ORIGIN__) return;
  if (window.__keschooser) return;
  window.__keschooser = true;
  var names = __NAMES__;
  var bridge = window.__kesBridge || null;
  var KINDS = {password: true, text: true, email: true, tel: true, '': true};
  var box = null;
  var stopListening = null;

  var isLoginInput = function (el) {
    return !!el && el.tagName === 'INPUT' &&
        KINDS[String(el.type || '').toLowerCase()] === true;
  };
  var style = function (el, rules) {
    for (var k in rules) el.style[k] = rules[k];
  };
  var close = function () {
    if (!box) return;
    box.remove();
    box = null;
    if (stopListening) stopListening();
    stopListening = null;
  };
  var choose = function (name) {
    close();
    try {
      if (!bridge) return;
      var pending = bridge.post('autofill_select', {url: location.href, username: name});
      if (pending && pending.catch) pending.catch(function () {});
    } catch (_) {}
  };
  var open = function (anchor) {
    if (box) return;
    var field = document.querySelector('input[type=password]');
    if (!field) return;
    if (anchor.value && field.value) return;
    var r = anchor.getBoundingClientRect();
    box = document.createElement('div');
    box.setAttribute('data-kes-chooser', '');
    style(box, {
      position: 'fixed', zIndex: '2147483647', background: '#fff',
      border: '1px solid #d0d0d0', borderRadius: '8px', boxShadow: '0 4px 16px rgba(0,0,0,.15)',
      padding: '6px 0', minWidth: '200px', maxWidth: '320px', boxSizing: 'border-box',
      font: '13px -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif', color: '#222',
      textAlign: 'left', margin: '0',
      left: Math.max(4, Math.min(r.left, window.innerWidth - 240)) + 'px',
      top: (r.bottom + 6) + 'px'
    });
    var root = box.attachShadow({mode: 'closed'});
    // Reachable from this script world only: a property of this world's wrapper of the box.
    box.__kesRoot = root;
    var title = document.createElement('div');
    title.textContent = '选择账号';
    style(title, {padding: '4px 12px', color: '#888', fontSize: '12px'});
    root.appendChild(title);
    names.forEach(function (name) {
      var row = document.createElement('div');
      row.textContent = name === '' ? '(无用户名)' : name;
      style(row, {padding: '6px 12px', cursor: 'pointer', whiteSpace: 'nowrap',
                  overflow: 'hidden', textOverflow: 'ellipsis'});
      row.addEventListener('mouseenter', function () { row.style.background = '#f0f4ff'; });
      row.addEventListener('mouseleave', function () { row.style.background = ''; });
      row.addEventListener('click', function () { choose(name); });
      root.appendChild(row);
    });
    (document.body || document.documentElement).appendChild(box);
    var onDown = function (e) {
      if (box && e.target !== box) close();
    };
    var onKey = function (e) {
      if (e.key === 'Escape') close();
    };
    document.addEventListener('mousedown', onDown, true);
    document.addEventListener('keydown', onKey, true);
    stopListening = function () {
      document.removeEventListener('mousedown', onDown, true);
      document.removeEventListener('keydown', onKey, true);
    };
  };

  document.addEventListener('focusin', function (e) {
    try {
      if (isLoginInput(e.target)) open(e.target);
    } catch (_) {}
  }, true);
  document.addEventListener('input', function (e) {
    if (isLoginInput(e.target) && e.target.value === '') window.__kesautofilled = false;
  }, true);
})();
