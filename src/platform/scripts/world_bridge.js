// window.__kesBridge inside a script world of the top frame, posting to that world's own message
// handler (filled in by the shell); the page's world never sees it.
(function () {
  if (window.top !== window) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__HANDLER__;
  if (!h) return;
  var send = h.postMessage.bind(h);
  var parse = JSON.parse.bind(JSON);
  var text = JSON.stringify.bind(JSON);
  Object.defineProperty(window, '__kesBridge', {
    value: Object.freeze({
      post: function (cmd, args) {
        return send(text({cmd: cmd, args: args})).then(parse);
      }
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
