import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { handleKeydown, hotkeyOrder, runAction } from '../src/lib/actions.js';
import { loadHotkeys } from '../src/lib/hotkeys.js';
import * as api from '../src/lib/api.js';
import { TradeStatus } from '../src/lib/trade_status.svelte.js';

// A stand-in for the shell's bridge that records each call's JSON text, as the real bridge sends it.
function fakeShell(answers = {}) {
  const sent = [];
  globalThis.window = {
    __SHELL__: {
      invoke(command, args) {
        sent.push([command, JSON.parse(JSON.stringify(args))]);
        const a = answers[command];
        return a && 'error' in a ? Promise.reject(a.error) : Promise.resolve(a ? a.value : null);
      },
      listen: () => Promise.resolve(() => {}),
    },
  };
  return sent;
}

function setup({ store = {}, splash = false, last = null, answers = {}, field = { text: '', connecting: null } } = {}) {
  const sent = fakeShell(answers);
  const logged = [];
  const view = { splashVisible: splash, orders: 0, locates: 0, splashes: 0 };
  const ctx = {
    store: {
      brokerConnected: false,
      brokerStatus: 'Disconnected',
      l2Symbol: null,
      dataLevel: null,
      depthData: null,
      configModalOpen: false,
      ...store,
    },
    api,
    symbolField: field,
    lastSymbol: () => last,
    log: (t) => logged.push(t),
    view: {
      get splashVisible() {
        return view.splashVisible;
      },
      toggleOrders: () => view.orders++,
      toggleLocates: () => view.locates++,
      showSplash: () => view.splashes++,
    },
  };
  return { ctx, sent, logged, view };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function key(k, { target = 'BODY', ...mods } = {}) {
  return {
    key: k,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
    target: { tagName: target },
    prevented: false,
    preventDefault() {
      this.prevented = true;
    },
  };
}

const DEFAULTS = [
  { key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: null },
  { key: 'Shift+@', action: 'limit_buy', quantity: 2, price_offset: null },
  { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 },
  { key: 'Alt+2', action: 'limit_sell', quantity: 2, price_offset: 0.05 },
  { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
];

beforeEach(async () => {
  await loadHotkeys(async () => DEFAULTS);
});
afterEach(() => {
  delete globalThis.window;
});

// A connected broker and AAPL's live level-2 book.
const connected = {
  brokerConnected: true,
  l2Symbol: 'AAPL',
  l2Connected: true,
  dataLevel: 'l2',
  depthFeed: 'AAPL',
  depthData: { symbol: 'AAPL', best_bid: 10, best_ask: 10.1 },
};

describe('key dispatcher', () => {
  it.each([
    // [what, event, setup, commands sent, default prevented, config open after, orders toggles]
    ['Ctrl+w closes the window', key('w', { ctrlKey: true }), {}, [['close_window', {}]], true, false, 0],
    ['Ctrl+w also in an input', key('w', { ctrlKey: true, target: 'INPUT' }), {}, [['close_window', {}]], true, false, 0],
    ['Ctrl+w also under the splash', key('w', { ctrlKey: true }), { splash: true }, [['close_window', {}]], true, false, 0],
    ['Ctrl+Shift+w is not the close key', key('W', { ctrlKey: true, shiftKey: true }), {}, [], false, false, 0],
    ['Escape opens settings', key('Escape'), {}, [], false, true, 0],
    ['Escape in an input opens settings', key('Escape', { target: 'INPUT' }), {}, [], false, true, 0],
    ['Escape closes open settings', key('Escape'), { store: { configModalOpen: true } }, [], false, false, 0],
    ['Escape under the splash opens settings', key('Escape'), { splash: true }, [], false, true, 0],
    ['o toggles the orders column', key('o'), {}, [], true, false, 1],
    ['o typed into an input is ignored', key('o', { target: 'INPUT' }), {}, [], false, false, 0],
    ['o in a text area is ignored', key('o', { target: 'TEXTAREA' }), {}, [], false, false, 0],
    ['o in a select is ignored', key('o', { target: 'SELECT' }), {}, [], false, false, 0],
    ['o under the splash is ignored', key('o'), { splash: true }, [], false, false, 0],
    ['o with settings open is ignored', key('o'), { store: { configModalOpen: true } }, [], false, true, 0],
    ['an unbound key is ignored', key('z'), {}, [], false, false, 0],
    ['O (Caps Lock) is not o', key('O'), {}, [], false, false, 0],
    [
      'Shift+1 places a limit buy at the best bid',
      key('!', { shiftKey: true }),
      { store: connected },
      [['place_order', { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY' }]],
      true,
      false,
      0,
    ],
    [
      'Shift+C closes half',
      key('C', { shiftKey: true }),
      { store: connected },
      [['close_symbol_position', { symbol: 'AAPL', fraction: 0.5, price: null }]],
      true,
      false,
      0,
    ],
    ['Shift+C while disconnected does nothing', key('C', { shiftKey: true }), { store: { l2Symbol: 'AAPL' } }, [], true, false, 0],
    // A held key: the keydowns after the first carry `repeat` and act no more.
    ['a repeat of Shift+1 sends no order', key('!', { shiftKey: true, repeat: true }), { store: connected }, [], true, false, 0],
    ['a repeat of Shift+C closes nothing', key('C', { shiftKey: true, repeat: true }), { store: connected }, [], true, false, 0],
    ['a repeat of o does not toggle', key('o', { repeat: true }), {}, [], true, false, 0],
    ['a repeat of c does not connect', key('c', { repeat: true }), {}, [], true, false, 0],
    // A held Enter: its repeats press no focused button again, wherever the focus is.
    ['a repeat of Enter on a button does nothing', key('Enter', { repeat: true, target: 'BUTTON' }), {}, [], true, false, 0],
    ['a repeat of Enter in settings does nothing', key('Enter', { repeat: true, target: 'BUTTON' }), { store: { configModalOpen: true } }, [], true, true, 0],
    ['a first Enter keeps its action', key('Enter', { target: 'BUTTON' }), {}, [], false, false, 0],
  ])('%s', async (_what, e, opts, commands, prevented, configOpen, toggles) => {
    const { ctx, sent, view } = setup(opts);
    handleKeydown(e, ctx);
    await settle();
    expect(sent).toEqual(commands);
    expect(e.prevented).toBe(prevented);
    expect(ctx.store.configModalOpen).toBe(configOpen);
    expect(view.orders).toBe(toggles);
  });
});

describe('a held trading key', () => {
  it('sends one order per press, however often the key repeats', async () => {
    const { ctx, sent } = setup({ store: { ...connected } });
    const presses = [false, true, true, true, false, true];
    for (const repeat of presses) handleKeydown(key('!', { shiftKey: true, repeat }), ctx);
    await settle();
    expect(sent.map(([command]) => command)).toEqual(['place_order', 'place_order']);
  });
});

// The trading hotkeys act on the feed's symbol (`l2Symbol`), which stays while a symbol entered in the
// toolbar loads: they act only while the toolbar's field shows that same symbol.
describe('trading hotkeys and the symbol shown', () => {
  const loading = { text: 'msft', connecting: 'MSFT' };
  const refused = { text: 'msft ', connecting: null };
  const typing = { text: 'ms', connecting: null };
  it.each([
    // [what, field, action, the refusal shown]
    ['a market buy while MSFT loads', loading, 'market_buy', 'Market buy not sent: MSFT is still loading'],
    ['a market sell while MSFT loads', loading, 'market_sell', 'Market sell not sent: MSFT is still loading'],
    ['a limit buy while MSFT loads', loading, 'limit_buy', 'Limit buy not sent: MSFT is still loading'],
    ['a limit sell while MSFT loads', loading, 'limit_sell', 'Limit sell not sent: MSFT is still loading'],
    ['a close while MSFT loads', loading, 'close_position', 'Close position not sent: MSFT is still loading'],
    ['a half close while MSFT loads', loading, 'close_half', 'Close half not sent: MSFT is still loading'],
    ['a close after MSFT was refused', refused, 'close_position', 'Close position not sent: MSFT is not connected'],
    ['a market buy after MSFT was refused', refused, 'market_buy', 'Market buy not sent: MSFT is not connected'],
    ['a close with MS typed in the field', typing, 'close_position', 'Close position not sent: MS is not connected'],
  ])('%s acts on nothing and says why', async (_what, field, action, text) => {
    const { ctx, sent } = setup({ store: connected, field });
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    runAction(action, { quantity: 1 }, ctx);
    await settle();
    expect(sent).toEqual([]);
    expect(ctx.trade.text).toBe('Error: ' + text);
  });

  it.each([
    // [what, field, store, commands]
    ['an empty field (it shows AAPL)', { text: '', connecting: null }, connected,
      [['close_symbol_position', { symbol: 'AAPL', fraction: 1, price: null }]]],
    ['blanks in the field', { text: '  ', connecting: null }, connected,
      [['close_symbol_position', { symbol: 'AAPL', fraction: 1, price: null }]]],
    ['AAPL entered again, connecting', { text: 'aapl', connecting: 'AAPL' }, connected,
      [['close_symbol_position', { symbol: 'AAPL', fraction: 1, price: null }]]],
    ['MSFT loading, its feed already reported', { text: 'MSFT', connecting: 'MSFT' },
      { ...connected, l2Symbol: 'MSFT', depthFeed: 'MSFT' },
      [['close_symbol_position', { symbol: 'MSFT', fraction: 1, price: null }]]],
  ])('a close with %s', async (_what, field, store, commands) => {
    const { ctx, sent } = setup({ store, field });
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    runAction('close_position', {}, ctx);
    await settle();
    expect(sent).toEqual(commands);
    expect(ctx.trade.text).toBe('');
  });

  it.each([
    // [action, text]
    ['close_position', 'Close position not sent: the broker is not connected'],
    ['close_half', 'Close half not sent: the broker is not connected'],
    ['market_buy', 'Market buy not sent: the broker is not connected'],
    ['limit_sell', 'Limit sell not sent: the broker is not connected'],
  ])('without a broker %s sends nothing and says so', async (action, text) => {
    const store = { ...connected, brokerConnected: false, brokerStatus: 'Connection lost: TWS closed the connection' };
    const { ctx, sent } = setup({ store, field: { text: 'AAPL', connecting: null } });
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    runAction(action, { quantity: 1 }, ctx);
    await settle();
    expect(sent).toEqual([]);
    expect(ctx.trade.text).toBe('Error: ' + text);
  });

  it('leaves the other hotkeys alone while a symbol loads', async () => {
    const { ctx, sent, view } = setup({ store: connected, field: { text: 'MSFT', connecting: 'MSFT' } });
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    for (const action of ['toggle_orders', 'refresh', 'fill_half_bp']) runAction(action, {}, ctx);
    await settle();
    expect(sent).toEqual([['refresh', {}]]);
    expect(view.orders).toBe(1);
    expect(ctx.trade.text).toBe('');
  });

  it('refuses Shift+X pressed while MSFT loads, the key still taken', async () => {
    const { ctx, sent } = setup({ store: connected, field: { text: 'msft', connecting: 'MSFT' } });
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    const e = key('X', { shiftKey: true });
    handleKeydown(e, ctx);
    await settle();
    expect(sent).toEqual([]);
    expect(e.prevented).toBe(true);
    expect(ctx.trade.text).toBe('Error: Close position not sent: MSFT is still loading');
  });
});

describe('hotkey order prices', () => {
  it.each([
    // [best ask, offset, the price text that goes out]
    [188.52, 0.05, '188.57'],
    [0.1, 0.2, '0.3'],
    [1.1, 0.2, '1.3'],
    [0.9999, 0.00006, '1'],
    [0.1234, 0.00004, '0.1234'],
    [199.99, 0.01, '200'],
  ])('a limit sell at %s with offset %s goes out as %s', async (ask, offset, text) => {
    const store = { ...connected, depthData: { symbol: 'AAPL', best_bid: ask - 0.01, best_ask: ask } };
    const { ctx, sent } = setup({ store });
    runAction('limit_sell', { quantity: 1, price_offset: offset }, ctx);
    await settle();
    expect(sent.map(([, args]) => String(args.price))).toEqual([text]);
  });
});

describe('hotkey orders', () => {
  it.each([
    // [action, binding, depth, side, type, quantity, price]
    ['limit_sell', { quantity: 1, price_offset: 0.05 }, { best_bid: 9.9, best_ask: 10 }, 'SELL', 'LIMIT', 1, 10.05],
    ['limit_buy', { quantity: 2, price_offset: -0.01 }, { best_bid: 10, best_ask: 10.1 }, 'BUY', 'LIMIT', 2, 9.99],
    // The sums on the tick, not the binary fractions 0.30000000000000004 and 188.57000000000002.
    ['limit_buy', { quantity: 3, price_offset: 0.2 }, { best_bid: 0.1, best_ask: 0.2 }, 'BUY', 'LIMIT', 3, 0.3],
    ['limit_sell', { quantity: 1, price_offset: 0.05 }, { best_bid: 188.5, best_ask: 188.52 }, 'SELL', 'LIMIT', 1, 188.57],
    ['limit_buy', { quantity: 1, price_offset: 0.003 }, { best_bid: 0.5012, best_ask: 0.51 }, 'BUY', 'LIMIT', 1, 0.5042],
    ['limit_buy', { quantity: 1, price_offset: 0.004 }, { best_bid: 10.01, best_ask: 10.02 }, 'BUY', 'LIMIT', 1, 10.01],
    ['limit_buy', { quantity: 1 }, null, 'BUY', 'LIMIT', 1, undefined],
    ['limit_sell', { quantity: 1 }, { best_bid: 1, best_ask: null }, 'SELL', 'LIMIT', 1, undefined],
    ['market_buy', {}, { best_bid: 10, best_ask: 10.1 }, 'BUY', 'MARKET', 1, undefined],
    ['market_sell', { quantity: null, price_offset: 1 }, { best_bid: 10, best_ask: 10.1 }, 'SELL', 'MARKET', 1, undefined],
  ])('%s %o with depth %o', (action, binding, depth, side, orderType, quantity, price) => {
    expect(hotkeyOrder(action, binding, 'AAPL', depth)).toEqual({
      symbol: 'AAPL',
      side,
      orderType,
      quantity,
      price,
      tif: 'DAY',
    });
  });

  it('leaves an absent price out of a market order', async () => {
    const { ctx, sent } = setup({ store: { brokerConnected: true, l2Symbol: 'MSFT' } });
    runAction('market_buy', { quantity: 1 }, ctx);
    await settle();
    expect(sent).toEqual([['place_order', { symbol: 'MSFT', side: 'BUY', orderType: 'MARKET', quantity: 1, tif: 'DAY' }]]);
    expect('price' in sent[0][1]).toBe(false);
  });

  // A limit hotkey prices only from the live book of the current symbol's level-2 feed; without one
  // it sends nothing and says so in the window.
  const live = { brokerConnected: true, l2Symbol: 'MSFT', l2Connected: true, dataLevel: 'l2', depthFeed: 'MSFT' };
  const book = (symbol) => ({ symbol, best_bid: 20, best_ask: 20.1 });
  it.each([
    // [what, store, action, price sent or the window's text]
    ['a live book', { ...live, depthData: book('MSFT') }, 'limit_buy', 20],
    ['a live book, sell side', { ...live, depthData: book('MSFT') }, 'limit_sell', 20.1],
    ['no book yet', { ...live, depthData: null }, 'limit_buy', 'Limit buy not sent: no live L2 book for MSFT'],
    ['a level-1 feed with the old book', { ...live, dataLevel: 'l1', depthData: book('MSFT') }, 'limit_buy', 'Limit buy not sent: no live L2 book for MSFT'],
    ['a lost feed with the old book', { ...live, l2Connected: false, depthData: book('MSFT') }, 'limit_sell', 'Limit sell not sent: no live L2 book for MSFT'],
    ['a book of the previous symbol', { ...live, depthData: book('AAPL') }, 'limit_buy', 'Limit buy not sent: no live L2 book for MSFT'],
    ['a new symbol before its feed reports', { ...live, depthFeed: null, depthData: book('MSFT') }, 'limit_buy', 'Limit buy not sent: no live L2 book for MSFT'],
    ['a one-sided book', { ...live, depthData: { symbol: 'MSFT', best_bid: null, best_ask: 20.1 } }, 'limit_buy', 'Limit buy not sent: no live L2 book for MSFT'],
  ])('limit hotkey with %s', async (_what, store, action, want) => {
    const { ctx, sent } = setup({ store });
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    runAction(action, { quantity: 1 }, ctx);
    await settle();
    if (typeof want === 'number') {
      expect(sent).toEqual([['place_order', { symbol: 'MSFT', side: action === 'limit_buy' ? 'BUY' : 'SELL', orderType: 'LIMIT', quantity: 1, price: want, tif: 'DAY' }]]);
    } else {
      expect(sent).toEqual([]);
      expect(ctx.trade.text).toBe('Error: ' + want);
    }
  });

  // A positive price whose tick is 0 never goes out: a sell limit at 0 sells at any price.
  it.each([
    // [action, best bid and ask, offset, price sent or the window's text]
    ['limit_sell', 0.0001, -0.00006, 'Limit sell not sent: price 0.00004 is below the smallest tick 0.0001'],
    ['limit_buy', 0.0001, -0.00006, 'Limit buy not sent: price 0.00004 is below the smallest tick 0.0001'],
    ['limit_sell', 0.0001, -0.00009, 'Limit sell not sent: price 0.000009999999999999999 is below the smallest tick 0.0001'],
    ['limit_sell', 0.0001, -0.00005, 0.0001],
    ['limit_buy', 0.0002, -0.00005, 0.0002],
  ])('%s at %s with offset %s', async (action, px, offset, want) => {
    const { ctx, sent } = setup({ store: { ...live, depthData: { symbol: 'MSFT', best_bid: px, best_ask: px } } });
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    runAction(action, { quantity: 1, price_offset: offset }, ctx);
    await settle();
    if (typeof want === 'number') {
      expect(sent.map(([, args]) => args.price)).toEqual([want]);
    } else {
      expect(sent).toEqual([]);
      expect(ctx.trade.text).toBe('Error: ' + want);
    }
  });

  it('sends two orders for two presses', async () => {
    const { ctx, sent } = setup({ store: { brokerConnected: true, l2Symbol: 'MSFT' } });
    runAction('market_buy', {}, ctx);
    runAction('market_buy', {}, ctx);
    await settle();
    expect(sent).toHaveLength(2);
  });

  it.each([
    // [action, command refused]
    ['market_sell', 'place_order'],
    ['limit_buy', 'place_order'],
    ['close_position', 'close_symbol_position'],
    ['close_half', 'close_symbol_position'],
  ])('shows a refused %s in the trading status line, not only in the console', async (action, command) => {
    const { ctx } = setup({
      store: {
        brokerConnected: true,
        l2Symbol: 'MSFT',
        l2Connected: true,
        dataLevel: 'l2',
        depthFeed: 'MSFT',
        depthData: { symbol: 'MSFT', best_bid: 10, best_ask: 10.1 },
      },
      answers: { [command]: { error: 'Order refused: market closed' } },
    });
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    runAction(action, {}, ctx);
    await settle();
    expect(ctx.trade.text).toBe('Error: Order refused: market closed');
    expect(ctx.store.brokerStatus).toBe('Disconnected');
  });
});

describe('actions', () => {
  it.each([
    // [action, store, last symbol, commands]
    ['connect', {}, null, [['connect_broker', {}]]],
    ['connect', {}, 'TSLA', [['connect_broker', {}], ['connect_l1', { symbol: 'TSLA' }]]],
    ['connect', { l2Symbol: 'AAPL' }, 'TSLA', [['connect_broker', {}], ['connect_l1', { symbol: 'AAPL' }]]],
    ['connect', { brokerConnected: true }, 'TSLA', []],
    ['disconnect', { brokerConnected: true }, null, [['disconnect_broker', {}]]],
    ['disconnect', {}, null, []],
    ['refresh', { brokerConnected: true }, null, [['refresh', {}]]],
    ['refresh', {}, null, []],
    ['close', {}, null, [['close_window', {}]]],
    ['toggle_depth', {}, null, []],
    ['toggle_depth', { l2Symbol: 'AAPL', dataLevel: 'l2' }, null, [['connect_l1', { symbol: 'AAPL' }]]],
    ['toggle_depth', { l2Symbol: 'AAPL', dataLevel: 'l1' }, null, [['connect_symbol', { symbol: 'AAPL' }]]],
    ['toggle_depth', { l2Symbol: 'AAPL', dataLevel: null }, null, [['connect_symbol', { symbol: 'AAPL' }]]],
    ['close_position', { brokerConnected: true, l2Symbol: 'AAPL' }, null, [['close_symbol_position', { symbol: 'AAPL', fraction: 1, price: null }]]],
    ['close_position', { brokerConnected: true }, null, []],
    ['limit_buy', { l2Symbol: 'AAPL' }, null, []],
    ['fill_half_bp', { brokerConnected: true, l2Symbol: 'AAPL' }, null, []],
    ['fill_full_bp', { brokerConnected: true, l2Symbol: 'AAPL' }, null, []],
    ['nonsense', { brokerConnected: true, l2Symbol: 'AAPL' }, null, []],
  ])('%s with %o and last symbol %o sends %o', async (action, store, last, commands) => {
    const { ctx, sent } = setup({ store, last });
    runAction(action, {}, ctx);
    await settle();
    expect(sent).toEqual(commands);
  });

  // The depth toggle and the connect hotkey's level-1 connect replace the feed: the old book is gone
  // from the key press on (a limit key right after prices from nothing), and a refusal is shown as
  // the feed's state, not only in the console.
  it.each([
    // [what, action, store, last symbol, command refused]
    ['the toggle to level 1', 'toggle_depth', connected, null, 'connect_l1'],
    ['the toggle to level 2', 'toggle_depth', { ...connected, dataLevel: 'l1', depthFeed: null, depthData: null }, null, 'connect_symbol'],
    ['the connect hotkey', 'connect', { ...connected, brokerConnected: false }, null, 'connect_l1'],
  ])('%s: the old book goes at once; a refusal is the feed state', async (_what, action, store, last, command) => {
    const refusal = 'IBKR L1 connect via tunnel failed: Tunnel auth failed: {"error":"invalid api key"}';
    const { ctx, sent, logged } = setup({ store: { ...store }, last });
    // The switch's connect answers only when the test says so (a slow tunnel, a TWS slow to answer).
    let refuse;
    const answered = new Promise((_resolve, reject) => (refuse = reject));
    const shell = globalThis.window.__SHELL__;
    const invoke = shell.invoke;
    shell.invoke = (c, args) => (c === command ? (sent.push([c, args]), answered) : invoke(c, args));
    ctx.trade = new TradeStatus({ set: () => 1, clear: () => {} });
    runAction(action, {}, ctx);
    if (action === 'connect') await settle(); // the level-1 connect follows the broker's
    ctx.store.brokerConnected = true;
    expect([ctx.store.l2Status, ctx.store.depthData, ctx.store.depthFeed]).toEqual(['Connecting...', null, null]);
    runAction('limit_buy', { quantity: 1 }, ctx);
    expect(ctx.trade.text).toBe('Error: Limit buy not sent: no live L2 book for AAPL');
    refuse(refusal);
    await settle();
    expect(sent.map(([c]) => c)).not.toContain('place_order');
    expect(sent.map(([c]) => c)).toContain(command);
    expect(ctx.store.l2Status).toBe('Error: ' + refusal);
    expect(logged).toEqual([`${command} refused: ${refusal}`]);
  });

  it('shows a refused connect in the status, once, as plain text', async () => {
    const { ctx, sent } = setup({
      last: 'TSLA',
      answers: { connect_broker: { error: 'connect_broker is not available yet in this version of tessiv2' } },
    });
    runAction('connect', {}, ctx);
    expect(ctx.store.brokerStatus).toBe('Connecting...');
    await settle();
    expect(ctx.store.brokerStatus).toBe('Error: connect_broker is not available yet in this version of tessiv2');
    expect(sent).toEqual([['connect_broker', {}]]);
  });

  it('switches the views and the settings dialog', () => {
    const { ctx, view } = setup();
    runAction('toggle_orders', {}, ctx);
    runAction('toggle_locates', {}, ctx);
    runAction('help', {}, ctx);
    runAction('config', {}, ctx);
    expect([view.orders, view.locates, view.splashes, ctx.store.configModalOpen]).toEqual([1, 1, 1, true]);
    runAction('config', {}, ctx);
    expect(ctx.store.configModalOpen).toBe(false);
  });
});
