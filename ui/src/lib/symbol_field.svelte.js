// The toolbar's symbol field, as the rest of the page must know it: the trading hotkeys act on the
// feed's symbol only while the field shows that symbol (see `shownSymbol` in toolbar.js).
export class SymbolField {
  // What the field holds: typed text, a symbol connecting, or a refused one kept for correction.
  text = $state('');
  // The symbol entered with Enter whose "connect_symbol" has not answered yet, or null.
  connecting = $state.raw(null);
}

export const symbolField = new SymbolField();
