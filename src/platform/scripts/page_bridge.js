// window.__kesBridge in the top frame: post(cmd, args) resolves to the reply value, postText(cmd,
// args) to its JSON text. The shell fills in the web view's token (or null) and refuses messages
// without it, so frames inside the page, which see the message handler too, cannot call.
(function () {
  if (window.top !== window) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kes;
  if (!h) return;
  var send = h.postMessage.bind(h);
  var parse = JSON.parse.bind(JSON);
  var text = JSON.stringify.bind(JSON);
  var t = __TOKEN__;
  var call = function (cmd, args) {
    return send(text(t === null ? {cmd: cmd, args: args} : {cmd: cmd, args: args, token: t}));
  };
  Object.defineProperty(window, '__kesBridge', {
    value: Object.freeze({
      post: function (cmd, args) {
        return call(cmd, args).then(parse);
      },
      postText: function (cmd, args) {
        return call(cmd, args);
      }
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
