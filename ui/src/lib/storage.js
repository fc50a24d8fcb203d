// The one key the page keeps in local storage: the symbol of the last feed that reported itself
// connected. It outlives reloads and restarts of the application.
export const LAST_SYMBOL_KEY = 'tessiv2-last-symbol';

export function rememberSymbol(symbol) {
  try {
    globalThis.localStorage?.setItem(LAST_SYMBOL_KEY, symbol);
  } catch {
    // storage full or switched off: the connect hotkey then simply finds no last symbol
  }
}

export function lastSymbol() {
  try {
    return globalThis.localStorage?.getItem(LAST_SYMBOL_KEY) || null;
  } catch {
    return null;
  }
}
