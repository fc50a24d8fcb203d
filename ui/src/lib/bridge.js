// The page's two ways to the back end: invoke a command, and listen to an event. Both go through
// the bridge the window shell puts into the page.

function shell() {
  const s = globalThis.window && globalThis.window.__SHELL__;
  if (!s) throw new Error('the window shell bridge is missing');
  return s;
}

// Resolves with the command's JSON answer; rejects with the back end's error text.
export function invoke(command, args = {}) {
  try {
    return shell().invoke(command, args);
  } catch (e) {
    return Promise.reject(String(e.message || e));
  }
}

// Calls handler(payload) for every arrival of the event; resolves with a function that stops it.
export function listen(event, handler) {
  try {
    return shell().listen(event, handler);
  } catch (e) {
    return Promise.reject(String(e.message || e));
  }
}
