// What the metrics bar, the order ticket and the positions and orders tables show and send, as plain
// values. Broker texts are passed through as they arrive; the components render them as text.
import { fmt2, fmtQty, signed2 } from './format.js';
import { signClass } from './market_views.js';
import { priceRefusal, tickPrice } from './prices.js';

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const orDashes = (v) => (v === undefined || v === null || v === '' ? '--' : String(v));
const present = (v) => v !== undefined && v !== null;

// The four figures of the metrics bar, or null when there is nothing to show.
export function metricsView(brokerConnected, tradingState) {
  const m = tradingState?.metrics;
  if (!brokerConnected || !m) return null;
  const pl = (v) => ({ text: signed2(v), cls: isNumber(v) ? (v >= 0 ? 'positive' : 'negative') : '' });
  return {
    equity: fmt2(m.equity),
    bp: fmt2(present(m.stockBuyingPower) ? m.stockBuyingPower : m.availableFunds),
    openPl: pl(m.openPl),
    dayPl: pl(m.dayClosedPl),
  };
}

// The arguments of place_order for the ticket's fields, or null when the symbol is blank (nothing is
// sent then). A market order never carries a price; a limit price of 0 or an empty field goes as null,
// any other goes out on the tick. A positive limit price whose tick is 0 is never sent: the answer is
// then { refused } with the text the trading status line shows ("Order not sent: price ...").
export function ticketOrder({ symbol, side, orderType, quantity, price, tif }) {
  const sym = String(symbol ?? '').trim();
  if (sym === '') return null;
  const limit = orderType === 'LIMIT' && isNumber(price) && price !== 0 ? price : null;
  const refused = priceRefusal('Order', limit);
  if (refused !== null) return { refused };
  return {
    symbol: sym.toUpperCase(),
    side,
    orderType,
    quantity: isNumber(quantity) ? quantity : null,
    price: tickPrice(limit),
    tif,
  };
}

// Sends the ticket's order through `place` (the place_order wrapper), its answer shown on the trading
// status line `trade`: a blank symbol sends nothing, a refused price sends nothing and shows why.
// Answers the price that went out (the ticket's field then shows it), or undefined when no order did.
export function sendTicket(fields, place, trade) {
  const args = ticketOrder(fields);
  if (!args) return undefined;
  if (args.refused) {
    trade.refuse(args.refused);
    return undefined;
  }
  trade.track(() => place(args), { pending: 'Sending...', sent: 'Sent' });
  return args.price;
}

// One row of the positions table.
export function positionRow(p) {
  return {
    symbol: orDashes(p?.symbol),
    qty: fmtQty(p?.quantity),
    qtyCls: signClass(p?.quantity),
    cost: fmt2(p?.cost),
    basis: fmt2(p?.costBasis),
    // what the row's close button sends
    closeSymbol: present(p?.symbol) ? String(p.symbol) : '',
  };
}

// One row of the orders table.
export function orderRow(o) {
  const time = present(o?.transactionTime) ? o.transactionTime : o?.issueTime;
  const chain = o?.orderChainId;
  return {
    symbol: orDashes(o?.instrument),
    side: orDashes(o?.side),
    sideCls: o?.side === 'BUY' ? 'buy' : o?.side === 'SELL' ? 'sell' : '',
    type: orDashes(o?.type),
    qty: fmtQty(o?.quantity),
    limit: fmt2(o?.limitPrice),
    filled: fmtQty(o?.filledQuantity),
    status: orDashes(o?.status),
    time: orDashes(time),
    cancelId: o?.finalStatus !== true && present(chain) && chain !== '' ? chain : null,
  };
}
