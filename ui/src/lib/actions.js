// The key dispatcher of the window and what each hotkey action does. Everything it touches comes in
// through `ctx`, so the logic can be driven without a window:
//   ctx.store   the page store
//   ctx.view    { splashVisible, toggleOrders(), toggleLocates(), showSplash() } of the page frame
//   ctx.api     the command wrappers
//   ctx.lastSymbol()  the last symbol kept in local storage, or null
//   ctx.log(text)     where refusals of the non-trading hotkey commands are written (the console)
//   ctx.trade         the trading status line (lib/trade_status.svelte.js; the page's own one when
//                     not given): orders and closes show their refusals there
//   ctx.symbolField   the toolbar's symbol field (lib/symbol_field.svelte.js; the page's own one when
//                     not given): what it shows is the only symbol orders and closes may act on
import { findHotkey, keyString } from './hotkeys.js';
import { errorText, refusalStatus } from './errors.js';
import { liveBook } from './market_views.js';
import { priceRefusal, tickPrice } from './prices.js';
import { feedSwitch } from './reducers.js';
import { symbolField } from './symbol_field.svelte.js';
import { shownSymbol } from './toolbar.js';
import { tradeStatus } from './trade_status.svelte.js';

const TEXT_ENTRY = new Set(['INPUT', 'TEXTAREA', 'SELECT']);
const ORDER_ACTIONS = new Set(['limit_buy', 'limit_sell', 'market_buy', 'market_sell']);

// The actions bound to the feed's symbol, as their refusals name them.
const SYMBOL_ACTIONS = Object.freeze({
  limit_buy: 'Limit buy',
  limit_sell: 'Limit sell',
  market_buy: 'Market buy',
  market_sell: 'Market sell',
  close_position: 'Close position',
  close_half: 'Close half',
});

// Why a symbol-bound hotkey sent nothing: the toolbar's field shows another symbol than the feed's,
// the one the action would act on. Null when the field shows the feed's symbol (or none at all).
export function shownSymbolRefusal(action, l2Symbol, field) {
  if (!Object.hasOwn(SYMBOL_ACTIONS, action)) return null;
  const shown = shownSymbol(field?.text, l2Symbol);
  if (shown === null || shown === (l2Symbol ?? null)) return null;
  const what = SYMBOL_ACTIONS[action];
  if (field?.connecting === shown) return `${what} not sent: ${shown} is still loading`;
  return `${what} not sent: ${shown} is not connected`;
}

function logRefusal(ctx, command) {
  return (e) => ctx.log(`${command} refused: ${errorText(e)}`);
}

// Replaces the feed by the command `connect` (a call answering a promise): the old book is gone
// from the moment it is asked for, and a refusal is shown as the feed's state, as the symbol
// field's own connect shows it (the back end has stopped the old feed by then and reported it).
function switchFeed(ctx, command, connect) {
  const { store } = ctx;
  Object.assign(store, feedSwitch());
  connect().catch((e) => {
    store.l2Status = refusalStatus(e);
    logRefusal(ctx, command)(e);
  });
}

// The order a trading hotkey sends: buy at the best bid, sell at the best ask, plus the binding's
// offset, brought to the tick; without a book a limit order has no price (and `runAction` sends
// nothing). A positive price whose tick is 0 is never sent: the answer is then { refused } with the
// text the trading status line shows ("Limit sell not sent: price ...").
export function hotkeyOrder(action, binding, symbol, depthData) {
  const side = action.includes('buy') ? 'BUY' : 'SELL';
  const orderType = action.startsWith('limit') ? 'LIMIT' : 'MARKET';
  const quantity = binding?.quantity ?? 1;
  const base = depthData ? (side === 'BUY' ? depthData.best_bid : depthData.best_ask) : null;
  let price;
  if (orderType === 'LIMIT' && typeof base === 'number') {
    const sum = base + (binding?.price_offset ?? 0);
    const refused = priceRefusal(SYMBOL_ACTIONS[action], sum);
    if (refused !== null) return { refused };
    price = tickPrice(sum);
  }
  return { symbol, side, orderType, quantity, price, tif: 'DAY' };
}

// Why a limit hotkey sent nothing.
export function noBookText(action, symbol) {
  const side = action.includes('buy') ? 'Limit buy' : 'Limit sell';
  return `${side} not sent: no live L2 book for ${symbol}`;
}

export function runAction(action, binding, ctx) {
  const { store, view, api } = ctx;
  const symbol = store.l2Symbol;
  if (!store.brokerConnected && Object.hasOwn(SYMBOL_ACTIONS, action)) {
    // No broker (never connected, disconnected or its link lost): an order or close key sends
    // nothing, and says so where the trader looks for the answer of an order.
    (ctx.trade ?? tradeStatus).refuse(`${SYMBOL_ACTIONS[action]} not sent: the broker is not connected`);
    return;
  }
  if (store.brokerConnected) {
    // Orders and closes act on the feed's symbol, which stays while a newly entered symbol loads:
    // while the toolbar shows another one, they are refused on the trading status line instead.
    const refusal = shownSymbolRefusal(action, symbol, ctx.symbolField ?? symbolField);
    if (refusal !== null) {
      (ctx.trade ?? tradeStatus).refuse(refusal);
      return;
    }
  }
  switch (action) {
    case 'connect':
      if (store.brokerConnected) return;
      store.brokerStatus = 'Connecting...';
      api.connectBroker().then(
        () => {
          const target = store.l2Symbol || ctx.lastSymbol();
          if (target) switchFeed(ctx, 'connect_l1', () => api.connectL1(target));
        },
        (e) => {
          store.brokerStatus = refusalStatus(e);
        },
      );
      return;
    case 'disconnect':
      if (store.brokerConnected) api.disconnectBroker().catch(logRefusal(ctx, 'disconnect_broker'));
      return;
    case 'toggle_orders':
      view.toggleOrders();
      return;
    case 'toggle_locates':
      view.toggleLocates();
      return;
    case 'refresh':
      if (store.brokerConnected) api.refresh().catch(logRefusal(ctx, 'refresh'));
      return;
    case 'help':
      view.showSplash();
      return;
    case 'config':
      store.configModalOpen = !store.configModalOpen;
      return;
    case 'close':
      api.closeWindow().catch(() => {});
      return;
    case 'close_position':
    case 'close_half':
      if (store.brokerConnected && symbol) {
        const fraction = action === 'close_half' ? 0.5 : 1;
        (ctx.trade ?? tradeStatus).track(() => api.closeSymbolPosition({ symbol, fraction, price: null }));
      }
      return;
    case 'toggle_depth':
      if (!symbol) return;
      if (store.dataLevel === 'l2') switchFeed(ctx, 'connect_l1', () => api.connectL1(symbol));
      else switchFeed(ctx, 'connect_symbol', () => api.connectSymbol(symbol));
      return;
    default:
      if (ORDER_ACTIONS.has(action) && store.brokerConnected && symbol) {
        const trade = ctx.trade ?? tradeStatus;
        const order = hotkeyOrder(action, binding, symbol, liveBook(store));
        if (order.refused) {
          // A price that would go out as 0 (a sell limit at 0 sells at any price): nothing is sent.
          trade.refuse(order.refused);
          return;
        }
        if (order.orderType === 'LIMIT' && order.price === undefined) {
          // Never a limit order without a price from the live book: refused on the trading status
          // line like any other refusal of an order, and gone with the next trading action.
          trade.refuse(noBookText(action, symbol));
          return;
        }
        trade.track(() => api.placeOrder(order));
      }
  }
}

// The window's keydown handler; the first rule that applies wins.
export function handleKeydown(e, ctx) {
  const { store, view } = ctx;
  // A held Enter repeats its keydown; its repeats press no button and send nothing again (the fields
  // that act on Enter check the repeat themselves: they hear the key first).
  if (e.repeat && e.key === 'Enter') {
    e.preventDefault();
    return;
  }
  if (e.key === 'w' && e.ctrlKey) {
    e.preventDefault();
    ctx.api.closeWindow().catch(() => {});
    return;
  }
  if (e.key === 'Escape') {
    store.configModalOpen = !store.configModalOpen;
    return;
  }
  const tag = e.target && typeof e.target.tagName === 'string' ? e.target.tagName.toUpperCase() : '';
  if (TEXT_ENTRY.has(tag) || store.configModalOpen || view.splashVisible) return;
  const binding = findHotkey(keyString(e));
  if (!binding) return;
  e.preventDefault();
  // A held key repeats its keydown: one press, one action.
  if (e.repeat) return;
  runAction(binding.action, binding, ctx);
}
