#include "shell/bridge_script.hpp"

namespace murvex::shell {

std::string_view bridge_script() {
  return R"JS((function () {
  if (window.__MURVEX_INTERNALS__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.murvex;
  var callbacks = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    if (!port) return Promise.reject('the shell bridge is not available');
    var message;
    try {
      message = JSON.stringify([String(cmd), args === undefined ? {} : args]);
    } catch (e) {
      return Promise.reject('invalid arguments for ' + cmd + ': ' + e);
    }
    return port.postMessage(message).then(function (answer) {
      if (typeof answer !== 'string' || answer.length === 0) throw 'invalid answer from the shell';
      if (answer.charCodeAt(0) === 49) return JSON.parse(answer.slice(1));
      throw answer.slice(1);
    }, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }
  function transformCallback(cb, once) {
    var id = nextId++;
    callbacks.set(id, { cb: cb, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.cb(data);
  }
  Object.defineProperty(window, '__MURVEX_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback
    }),
    writable: false,
    configurable: false
  });
})();
)JS";
}

}  // namespace murvex::shell
