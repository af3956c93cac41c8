// Reports each login a form of the page submits, once per address, user name and password. Runs
// in the vault's own script world: the page cannot call the report, nor see what was reported.
(function () {
  'use strict';
  if (window.__kespassMonitor) return;
  window.__kespassMonitor = true;
  var bridge = window.__kesBridge || null;
  var reported = Object.create(null);
  var CANDIDATES = 'input[type=text],input[type=email],input[type=tel],input:not([type])';
  var USER_WORDS = /user|login|email|account|mail|name/;

  // A filled field named like a user name wins; else the first filled field whose type
  // attribute is absent or empty (its type property reads "text", so only the attribute tells
  // a bare <input name=u> from one typed as text).
  var pickUsername = function (form) {
    var inputs = form.querySelectorAll(CANDIDATES);
    var untyped = '';
    for (var i = 0; i < inputs.length; i++) {
      var input = inputs[i];
      if (input.disabled || input.readOnly || !input.value) continue;
      var words = ((input.getAttribute('name') || '') + ' ' + (input.id || '')).toLowerCase();
      if (USER_WORDS.test(words)) return input.value;
      if (!untyped && !input.getAttribute('type')) untyped = input.value;
    }
    return untyped;
  };

  document.addEventListener('submit', function (event) {
    try {
      var form = event.target;
      if (!form || form.tagName !== 'FORM') return;
      var field = form.querySelector('input[type=password]');
      if (!field || !field.value) return;
      var username = pickUsername(form);
      var password = field.value;
      var key = location.href + '|' + username + '|' + password;
      if (reported[key]) return;
      reported[key] = true;
      if (!bridge) return;
      var pending = bridge.post('autofill_report',
                                {url: location.href, username: username, password: password});
      if (pending && pending.catch) pending.catch(function () {});
    } catch (_) {}
  }, true);
})();
