// How each back-end event changes the page store, as pure functions: each takes what it needs of the
// current store and the event's payload and answers the properties to replace. Lists and records
// are never changed in place; a new one replaces the old.

export const TRADES_KEPT = 200;

const textOrNull = (v) => (v === undefined || v === null ? null : v);
const upper = (v) => (v === undefined || v === null ? '' : String(v).toUpperCase());

// "connection-status": {connected, account, status}
export function connectionStatus(p) {
  return {
    brokerConnected: p?.connected === true,
    brokerAccount: textOrNull(p?.account),
    brokerStatus: p?.status === undefined || p?.status === null ? '' : String(p.status),
  };
}

// Whether the broker link ended by itself (the back end's "Connection lost: ..." status): shown in
// the bad colour until the trader connects again.
export function brokerLinkLost(brokerConnected, brokerStatus) {
  return brokerConnected !== true && typeof brokerStatus === 'string' && brokerStatus.startsWith('Connection lost');
}

// "order-log-status": {ok, message}. The warning to show while the order log is not writing, or
// null once it writes again.
export function orderLogStatus(p) {
  if (p?.ok !== false) return { orderLogWarning: null };
  const message = p?.message === undefined || p?.message === null || p.message === '' ? 'Order log not written' : String(p.message);
  return { orderLogWarning: message };
}

// The borrow badge from a new trading state: the first instrument of the feed's symbol, the first
// additional field whose key contains EASY_TO_BORROW. Undefined: leave the badge as it is.
export function borrowFromState(state, l2Symbol) {
  if (!l2Symbol || !state || !Array.isArray(state.instruments)) return undefined;
  const symbol = String(l2Symbol).toUpperCase();
  const instrument = state.instruments.find((i) => i && i.symbol === symbol);
  const fields = instrument?.additionalFields;
  if (!fields || typeof fields !== 'object') return undefined;
  for (const [key, value] of Object.entries(fields)) {
    if (key.includes('EASY_TO_BORROW')) return value === 'true' ? 'ETB' : 'HTB';
  }
  return undefined;
}

// "state-update": {state}
export function stateUpdate(p, l2Symbol) {
  const tradingState = textOrNull(p?.state);
  const patch = { tradingState };
  const borrow = borrowFromState(tradingState, l2Symbol);
  if (borrow !== undefined) patch.borrowStatus = borrow;
  return patch;
}

// The feed status line of a connected feed, e.g. "QUIC-TUNNEL: L2 Connected".
export function feedStatusText(p) {
  const level = p?.level === undefined || p?.level === null ? 'L2' : upper(p.level);
  return `${upper(p?.protocol)}: ${level} Connected`;
}

export const CONNECTING = 'Connecting...';

// What the page shows from the moment it asks the back end to replace the feed (a symbol, the
// depth toggle, the connect hotkey's level-1 connect): the book goes at once and nothing is priced
// from it; the feed's state says it is connecting until the back end reports the new feed, or the
// caller shows the refusal.
export function feedSwitch() {
  return { l2Status: CONNECTING, depthData: null, depthFeed: null };
}

// "l2-connection-status": {connected, symbol, protocol, level}. Every report of the feed empties the
// book: a book is only shown from the depth updates of the connected level-2 feed that follow it.
// `l2Status` is the state shown before: a switch the page asked for stays "Connecting..." through
// the old feed's stop (not connected), until the new feed's report or the refusal. A feed reported
// connected drops the feed status text of an earlier feed or connection (why it failed or was lost).
export function l2ConnectionStatus(p, l2Status = null) {
  const connected = p?.connected === true;
  const level = p?.level === undefined || p?.level === null ? 'l2' : p.level;
  const symbol = textOrNull(p?.symbol);
  const patch = {
    l2Connected: connected,
    l2Symbol: symbol,
    l2Protocol: textOrNull(p?.protocol),
    depthData: null,
    depthFeed: connected && level === 'l2' ? symbol : null,
  };
  if (connected) {
    patch.dataLevel = level;
    patch.l2Status = feedStatusText(p);
    patch.depthStatus = null;
  } else {
    patch.dataLevel = null;
    patch.l2Status = l2Status === CONNECTING ? CONNECTING : 'Disconnected';
  }
  return patch;
}

// "depth-update": taken only from the feed the last "l2-connection-status" reported connected at
// level 2 (`depthFeed`, its symbol); an update of an earlier feed or of another symbol is dropped
// (null: nothing to change).
export function depthUpdate(depthFeed, p) {
  if (!depthFeed || !p || p.symbol !== depthFeed) return null;
  return { depthData: p };
}

// The symbol to keep as the last one connected, or null.
export function symbolToRemember(p) {
  return p?.connected === true && typeof p.symbol === 'string' && p.symbol !== '' ? p.symbol : null;
}

// "trade-update": the newest print first, at most TRADES_KEPT.
export function tradeUpdate(trades, p) {
  return { trades: [p, ...trades.slice(0, TRADES_KEPT - 1)] };
}

// "luld-update": {symbol, limit_up, limit_down, indicator}
export function luldUpdate(p) {
  return { luldData: { limitUp: textOrNull(p?.limit_up), limitDown: textOrNull(p?.limit_down) } };
}

// "short-locate-update": a known request is replaced in its place, a new one goes first.
export function shortLocateUpdate(requests, request) {
  const at = requests.findIndex((r) => r && request && r.id === request.id);
  if (at < 0) return { shortLocateRequests: [request, ...requests] };
  const next = requests.slice();
  next[at] = request;
  return { shortLocateRequests: next };
}

// "short-locate-destinations": a list of texts.
export function shortLocateDestinations(p) {
  return { shortLocateDestinations: Array.isArray(p) ? p : [] };
}
