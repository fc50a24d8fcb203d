// What the toolbar shows, as pure functions of the page store.

const BROKER_LABELS = { dxtrade: 'dxTrade', ibkr: 'IBKR' };

export function brokerLabel(brokerType) {
  if (brokerType === null || brokerType === undefined || brokerType === '') return 'Broker';
  return Object.hasOwn(BROKER_LABELS, brokerType) ? BROKER_LABELS[brokerType] : String(brokerType);
}

export function connectButtonText(pending, connected, brokerType) {
  if (pending) return '...';
  if (connected) return 'Disconnect';
  return 'Connect ' + brokerLabel(brokerType);
}

// An account's option text: its code, else its id, else nothing; " (paper)" for paper accounts.
export function accountText(account) {
  const name = account?.accountCode ?? account?.id ?? '';
  return String(name) + (account?.paperMoney === true ? ' (paper)' : '');
}

// The account choice is offered only while connected to more than one account.
export function selectableAccounts(connected, tradingState) {
  const accounts = tradingState?.accounts;
  return connected && Array.isArray(accounts) && accounts.length > 1 ? accounts : [];
}

export const isError = (status) => typeof status === 'string' && status.startsWith('Error');

// The market-data state (dot, protocol, level) is shown once there is a symbol or a status.
export function showFeedState(l2Symbol, l2Status) {
  return Boolean(l2Symbol) || l2Status !== 'Disconnected';
}

// Class of the state dot beside `dot`: the first rule that holds.
export function dotClass(l2Connected, l2Status) {
  if (l2Connected) return 'ok';
  if (l2Status === 'Connecting...') return 'connecting';
  if (isError(l2Status)) return 'error';
  return '';
}

export function borrowClass(borrowStatus) {
  if (borrowStatus === 'ETB') return 'etb';
  if (borrowStatus === 'HTB') return 'htb';
  return '';
}

// The symbol Enter sends: trimmed and upper-cased; null when nothing is left.
export function enteredSymbol(text) {
  const symbol = String(text ?? '').trim().toUpperCase();
  return symbol === '' ? null : symbol;
}

// The symbol the toolbar's field shows: the text it holds (a symbol connecting, a refused one kept for
// correction, or one being typed), upper-cased as it is drawn; without text, its placeholder, the
// feed's symbol; null when it shows neither.
export function shownSymbol(fieldText, l2Symbol) {
  return enteredSymbol(fieldText) ?? (l2Symbol ? String(l2Symbol) : null);
}

// What a key pressed in the account select does. The list never switches the account by itself:
// arrow keys, Home, End, Page Up/Down and a character only move the option shown ({move: index});
// Enter chooses the option shown ({choose: true}); Tab (leaving the list) and Space (opening it)
// keep the engine's action ({engine: true}); every other key does nothing ({}). `texts` are the
// options' texts, `index` the option shown.
export function accountKey(e, texts, index) {
  const n = texts.length;
  const key = e?.key;
  if (key === 'Tab' || key === ' ') return { engine: true };
  if (key === 'Enter') return { choose: true };
  if (e?.ctrlKey || e?.altKey || e?.metaKey || n === 0) return {};
  const at = index >= 0 && index < n ? index : -1;
  switch (key) {
    case 'ArrowUp':
    case 'ArrowLeft':
    case 'PageUp':
      return { move: Math.max(at - 1, 0) };
    case 'ArrowDown':
    case 'ArrowRight':
    case 'PageDown':
      return { move: Math.min(at + 1, n - 1) };
    case 'Home':
      return { move: 0 };
    case 'End':
      return { move: n - 1 };
    default:
      break;
  }
  if (typeof key !== 'string' || [...key].length !== 1) return {};
  // A character: the next option after the one shown whose text begins with it, round the list.
  const c = key.toLowerCase();
  for (let step = 1; step <= n; step++) {
    const i = (at + step + n) % n;
    if (String(texts[i] ?? '').toLowerCase().startsWith(c)) return { move: i };
  }
  return {};
}

// The borrow badge from a "search_symbol" answer, or null.
export function borrowFromSearch(answer) {
  const b = answer?.borrow_status;
  return typeof b === 'string' && b !== '' ? b : null;
}

// The borrow badge from the answer of "search_symbol" for the symbol entry `asked`, or null when
// that entry is no longer the current one: a later entry was made since, or the feed now shows
// another symbol. An entry is {entry: its number, symbol}; `current` is {entry: the latest
// entry's number, symbol: the feed's symbol}.
export function borrowForCurrent(answer, asked, current) {
  if (asked.entry !== current.entry || asked.symbol !== current.symbol) return null;
  return borrowFromSearch(answer);
}

// The index of the account in use among the select's options, -1 when it is unknown or not listed.
export function accountIndex(accounts, current) {
  if (current === null || current === undefined) return -1;
  return accounts.findIndex((a) => a?.id === current);
}

// Status bar: the data-level indicator.
export function dataLevelIndicator(dataLevel) {
  if (dataLevel === 'l2') return { text: 'L2', cls: 'ok' };
  if (dataLevel === 'l1') return { text: 'L1', cls: 'l1' };
  return { text: 'L2: OFF', cls: '' };
}
