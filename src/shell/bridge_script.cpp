/*
 * Supplies the page-side bridge as one JavaScript source held in a raw string literal. The script
 * defines window.__MURVEX_INTERNALS__ as a frozen, non-writable, non-configurable object, and
 * returns at once when that already exists, so a second run keeps the first registry. invoke posts
 * the JSON text [cmd, args] to the murvex message handler and turns the reply into a value or a
 * rejection. runCallback serves the handler ids that transformCallback hands out, and lazyArray
 * with arrayText serve the deliveries whose array travels as a separate argument.
 */
#include "shell/bridge_script.hpp"

namespace murvex::shell {

// Returns a view of a string literal, so the text lives for the whole program and callers may keep
// the view.
std::string_view bridge_script() {
  // A reply whose first character is '1' (char code 49) resolves with the rest parsed as JSON; any
  // other first character rejects with the rest as text, and an empty or non-string reply also
  // rejects. A callback registered with once is deleted before it runs, so it is gone even if it
  // throws.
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
  // A payload whose array came as JSON text: parsed on the first read, then kept. Until then
  // the text itself is at hand (arrayText), for a page that only passes the array on.
  var arrayTexts = new WeakMap();
  function lazyArray(obj, key, text, length) {
    var value, parsed = false;
    var texts = new Map();
    texts.set(key, { json: text, length: length });
    arrayTexts.set(obj, texts);
    Object.defineProperty(obj, key, {
      get: function () {
        if (!parsed) {
          value = JSON.parse(text);
          parsed = true;
          // Once handed out the array may change; the text would no longer be its own.
          texts.delete(key);
        }
        return value;
      },
      set: function (v) {
        value = v;
        parsed = true;
        texts.delete(key);
      },
      enumerable: true,
      configurable: true
    });
    return obj;
  }
  function arrayText(obj, key) {
    var texts = obj !== null && typeof obj === 'object' ? arrayTexts.get(obj) : undefined;
    return texts ? texts.get(key) : undefined;
  }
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
      runCallback: runCallback,
      lazyArray: lazyArray,
      arrayText: arrayText
    }),
    writable: false,
    configurable: false
  });
})();
)JS";
}

}  // namespace murvex::shell
