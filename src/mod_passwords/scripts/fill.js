// Writes a saved login into the page's first password field and its user-name field. Built for
// one origin: a page that has meanwhile become another site gets nothing.
(function () {
  'use strict';
  var force = __FORCE__;
  if (location.origin !== __ORIGIN__) return;
  if (!force && window.__kesautofilled) return;
  var field = document.querySelector('input[type=password]');
  if (!field) return;
  if (!force && field.value) return;
  var CANDIDATES = 'input[type=text],input[type=email],input[type=tel],input:not([type])';
  var user = (field.form || document).querySelector(CANDIDATES);
  var username = __USER__;
  var password = __PASS__;
  var put = function (input, value) {
    input.value = value;
    input.dispatchEvent(new Event('input', {bubbles: true}));
    input.dispatchEvent(new Event('change', {bubbles: true}));
  };
  if (user && (force || !user.value) && username !== '') put(user, username);
  put(field, password);
  window.__kesautofilled = true;
})();
