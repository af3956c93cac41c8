// Link clicks of the front end's pages that ask for a new window (target "_blank", or Ctrl/Shift
// held) with an http, https, mailto or tel address go to the system's handler.
(function(){
if (window.top !== window || location.protocol !== 'kes:') return;
window.addEventListener('click', function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var path = e.composedPath ? e.composedPath() : [];
  var a = null;
  for (var i = 0; i < path.length; i++) {
    var el = path[i];
    if (el && el.tagName && el.tagName.toLowerCase() === 'a' && el.href) { a = el; break; }
  }
  if (!a) return;
  if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  var url;
  try { url = new URL(a.href); } catch (_) { return; }
  if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
  e.preventDefault();
  window.__kesBridge.post('plugin:opener|open_url', {url: url.href});
});
})();
