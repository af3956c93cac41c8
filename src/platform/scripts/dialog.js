// alert() of the front end's pages becomes a native message box; confirm() throws, since its
// answer would come too late for a caller that tests it at once.
(function(){
if (window.top !== window || location.protocol !== 'kes:') return;
var post = function (cmd, args) {
  return window.__kesBridge.post(cmd, args);
};
window.alert = function (message) {
  return post('plugin:dialog|message', {message: String(message === undefined ? '' : message)});
};
window.confirm = function () {
  throw new Error('confirm() cannot wait for the answer: ask with plugin:dialog|message and await it');
};
})();
