import { describe, expect, it } from 'vitest';
import { metricsView, orderRow, positionRow, sendTicket, ticketOrder } from '../src/lib/account_views.js';
import { TradeStatus } from '../src/lib/trade_status.svelte.js';

describe('metrics bar', () => {
  const state = (metrics) => ({ metrics });
  it('draws nothing without a connection or without metrics', () => {
    expect(metricsView(true, null)).toBeNull();
    expect(metricsView(true, state(null))).toBeNull();
    expect(metricsView(false, state({ equity: 1 }))).toBeNull();
  });
  it.each([
    [{ stockBuyingPower: 0, availableFunds: 5000 }, '0.00'],
    [{ stockBuyingPower: null, availableFunds: 5000 }, '5000.00'],
    [{ stockBuyingPower: null, availableFunds: null }, '--'],
  ])('buying power of %j shows %s', (m, bp) => expect(metricsView(true, state(m)).bp).toBe(bp));
  it.each([
    [0, { text: '+0.00', cls: 'positive' }],
    [-12.5, { text: '-12.50', cls: 'negative' }],
    [null, { text: '--', cls: '' }],
  ])('P&L %s', (v, shown) => {
    const m = metricsView(true, state({ openPl: v, dayClosedPl: v, equity: 100 }));
    expect(m.openPl).toEqual(shown);
    expect(m.dayPl).toEqual(shown);
    expect(m.equity).toBe('100.00');
  });
});

describe('order ticket', () => {
  const t = { symbol: ' msft ', side: 'SELL', orderType: 'MARKET', quantity: 100, price: 10.5, tif: 'GTC' };
  it.each([
    [t, { symbol: 'MSFT', side: 'SELL', orderType: 'MARKET', quantity: 100, price: null, tif: 'GTC' }],
    [{ ...t, orderType: 'LIMIT' }, { symbol: 'MSFT', side: 'SELL', orderType: 'LIMIT', quantity: 100, price: 10.5, tif: 'GTC' }],
    [{ ...t, orderType: 'LIMIT', price: 0 }, { symbol: 'MSFT', side: 'SELL', orderType: 'LIMIT', quantity: 100, price: null, tif: 'GTC' }],
    [{ ...t, orderType: 'LIMIT', price: null }, { symbol: 'MSFT', side: 'SELL', orderType: 'LIMIT', quantity: 100, price: null, tif: 'GTC' }],
    [{ ...t, quantity: null }, { symbol: 'MSFT', side: 'SELL', orderType: 'MARKET', quantity: null, price: null, tif: 'GTC' }],
    [{ ...t, quantity: -2.5 }, { symbol: 'MSFT', side: 'SELL', orderType: 'MARKET', quantity: -2.5, price: null, tif: 'GTC' }],
    // Limit prices go out on the tick; a positive one whose tick is 0 goes out never.
    [{ ...t, orderType: 'LIMIT', price: 1.005 }, { symbol: 'MSFT', side: 'SELL', orderType: 'LIMIT', quantity: 100, price: 1.01, tif: 'GTC' }],
    [{ ...t, orderType: 'LIMIT', price: 0.00005 }, { symbol: 'MSFT', side: 'SELL', orderType: 'LIMIT', quantity: 100, price: 0.0001, tif: 'GTC' }],
    [{ ...t, orderType: 'LIMIT', price: 0.00004 }, { refused: 'Order not sent: price 0.00004 is below the smallest tick 0.0001' }],
    [{ ...t, orderType: 'LIMIT', price: 1e-7 }, { refused: 'Order not sent: price 0.0000001 is below the smallest tick 0.0001' }],
    [{ ...t, orderType: 'LIMIT', price: -0.00004 }, { symbol: 'MSFT', side: 'SELL', orderType: 'LIMIT', quantity: 100, price: -0.00004, tif: 'GTC' }],
    [{ ...t, price: 0.00004 }, { symbol: 'MSFT', side: 'SELL', orderType: 'MARKET', quantity: 100, price: null, tif: 'GTC' }],
  ])('%j sends %j', (fields, args) => expect(ticketOrder(fields)).toEqual(args));
  it('sends nothing for a blank symbol', () => expect(ticketOrder({ ...t, symbol: '   ' })).toBeNull());

  // Send pressed: what reaches place_order, what the status line shows, the price the field shows.
  it.each([
    ['AAPL SELL LMT 1 at 0.00004', { price: 0.00004 }, [], 'Error: Order not sent: price 0.00004 is below the smallest tick 0.0001', undefined],
    ['AAPL BUY LMT 1 at 0.000049999', { side: 'BUY', price: 0.000049999 }, [], 'Error: Order not sent: price 0.000049999 is below the smallest tick 0.0001', undefined],
    ['AAPL SELL LMT 1 at 0.00015', { price: 0.00015 }, [0.0002], 'Sending...', 0.0002],
    ['AAPL SELL LMT 1 at 188.57000000000002', { price: 188.57000000000002 }, [188.57], 'Sending...', 188.57],
    ['AAPL SELL MKT 1', { orderType: 'MARKET', price: 0.00004 }, [null], 'Sending...', null],
    ['a blank symbol', { symbol: ' ', price: 0.00004 }, [], '', undefined],
  ])('%s', (_what, fields, placed, line, shown) => {
    const trade = new TradeStatus({ set: () => 1, clear: () => {} });
    const calls = [];
    const place = (args) => {
      calls.push(args);
      return new Promise(() => {});
    };
    const ticket = { symbol: 'aapl', side: 'SELL', orderType: 'LIMIT', quantity: 1, tif: 'DAY', ...fields };
    expect(sendTicket(ticket, place, trade)).toBe(shown);
    expect(calls.map((args) => args.price)).toEqual(placed);
    expect(trade.text).toBe(line);
  });
});

describe('positions table', () => {
  it.each([
    [{ symbol: 'AAPL', quantity: 0, cost: 1, costBasis: 2 }, { symbol: 'AAPL', qty: '0', qtyCls: '', cost: '1.00', basis: '2.00', closeSymbol: 'AAPL' }],
    [{ symbol: 'AAPL', quantity: -150 }, { symbol: 'AAPL', qty: '-150', qtyCls: 'negative', cost: '--', basis: '--', closeSymbol: 'AAPL' }],
    [{ symbol: 'AAPL', quantity: 12.5 }, { symbol: 'AAPL', qty: '12.50', qtyCls: 'positive', cost: '--', basis: '--', closeSymbol: 'AAPL' }],
    [{ quantity: 1 }, { symbol: '--', qty: '1', qtyCls: 'positive', cost: '--', basis: '--', closeSymbol: '' }],
  ])('%j', (p, row) => expect(positionRow(p)).toEqual(row));
});

describe('orders table', () => {
  it.each([
    [{ finalStatus: true, orderChainId: 'c1' }, null],
    [{ finalStatus: false, orderChainId: 'c1' }, 'c1'],
    [{ finalStatus: null, orderChainId: 'c1' }, 'c1'],
    [{ orderChainId: '' }, null],
    [{}, null],
  ])('%j cancels %s', (o, id) => expect(orderRow(o).cancelId).toBe(id));
  it.each([
    [{ issueTime: 'i' }, 'i'],
    [{ issueTime: 'i', transactionTime: 't' }, 't'],
    [{}, '--'],
  ])('%j shows time %s', (o, time) => expect(orderRow(o).time).toBe(time));
  it('shows the cells of a limit order', () => {
    const r = orderRow({ instrument: 'MSFT', side: 'SELL', type: 'LIMIT', quantity: 10, filledQuantity: 2.5, status: 'WORKING' });
    expect(r).toMatchObject({ symbol: 'MSFT', side: 'SELL', sideCls: 'sell', type: 'LIMIT', qty: '10', limit: '--', filled: '2.50', status: 'WORKING' });
    expect(orderRow({ side: 'BUY' }).sideCls).toBe('buy');
    expect(orderRow({}).side).toBe('--');
  });
});
