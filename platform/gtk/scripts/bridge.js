// The page side of the command bridge, injected at document start into the top frame of every
// webview. It posts {cmd, args} to the script-message handler "kvipc" (bridge_handler_name in
// bridge_script.hpp; the two must agree) and hands back the promise WebKit resolves with the
// native reply.
(function () {
  'use strict';
  if (window.__KV_IPC) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kvipc;
  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the command bridge is unavailable');
    var payload = { cmd: String(cmd), args: args === undefined ? {} : args };
    // Rejections carry the native side's error text itself.
    return channel.postMessage(payload).catch(function (error) {
      throw error instanceof Error ? error.message : error;
    });
  }
  Object.defineProperty(window, '__KV_IPC', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
