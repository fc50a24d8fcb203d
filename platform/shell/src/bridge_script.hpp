// The script the shell puts into every page before the page's own: window.__SHELL__ with invoke and
// listen, and the hidden entry point through which the shell hands events to the listeners.
#pragma once

namespace platform::shell {

inline constexpr const char* kInvokeHandlerName = "__shell_invoke__";
// Called by the shell with two string arguments, `name` and `payload` (JSON text), never with
// script text built from the payload.
inline constexpr const char* kDispatchCall = "window.__SHELL_DISPATCH__(name, payload);";

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__SHELL__) return;
  const port = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.__shell_invoke__;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (command, args) => {
    if (!port) return Promise.reject('the shell bridge is not available');
    let text;
    try {
      text = JSON.stringify([String(command), JSON.stringify(args == null ? {} : args)]);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return port.postMessage(text).then((answer) => {
      const r = JSON.parse(answer);
      if (r.ok) return r.value;
      throw r.error;
    });
  };
  const listen = (event, handler) => {
    const name = String(event);
    let group = listeners.get(name);
    if (!group) {
      group = new Map();
      listeners.set(name, group);
    }
    const id = nextId++;
    group.set(id, handler);
    return Promise.resolve(() => { group.delete(id); });
  };
  const dispatch = (name, payload) => {
    const group = listeners.get(name);
    if (!group || group.size === 0) return;
    const value = JSON.parse(payload);
    for (const handler of Array.from(group.values())) {
      try {
        handler(value);
      } catch (e) {
        console.error(e);
      }
    }
  };
  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__SHELL__', { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__SHELL_DISPATCH__', { ...fixed, value: dispatch });
})();
)JS";

}  // namespace platform::shell
