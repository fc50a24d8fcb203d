import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as reduce from '../src/lib/reducers.js';
import { PageStore } from '../src/lib/store.svelte.js';
import { LAST_SYMBOL_KEY } from '../src/lib/storage.js';
import { liveBook } from '../src/lib/market_views.js';

describe('reducers', () => {
  it.each([
    [{ connected: true, account: 'U1', status: 'IBKR: Connected' }, { brokerConnected: true, brokerAccount: 'U1', brokerStatus: 'IBKR: Connected' }],
    [{ connected: false, status: 'Disconnected' }, { brokerConnected: false, brokerAccount: null, brokerStatus: 'Disconnected' }],
    [{ connected: false, account: null, status: '<b>x</b>' }, { brokerConnected: false, brokerAccount: null, brokerStatus: '<b>x</b>' }],
  ])('connection-status %o', (p, want) => {
    expect(reduce.connectionStatus(p)).toEqual(want);
  });

  it.each([
    // [payload, the feed state shown before, patch]
    [{ connected: true, symbol: 'AAPL', protocol: 'quic-tunnel', level: 'l2' }, 'Connecting...', { l2Connected: true, l2Symbol: 'AAPL', l2Protocol: 'quic-tunnel', depthData: null, depthFeed: 'AAPL', dataLevel: 'l2', l2Status: 'QUIC-TUNNEL: L2 Connected', depthStatus: null }],
    [{ connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l1' }, 'Disconnected', { l2Connected: true, l2Symbol: 'AAPL', l2Protocol: 'ws', depthData: null, depthFeed: null, dataLevel: 'l1', l2Status: 'WS: L1 Connected', depthStatus: null }],
    [{ connected: true, symbol: 'AAPL' }, undefined, { l2Connected: true, l2Symbol: 'AAPL', l2Protocol: null, depthData: null, depthFeed: 'AAPL', dataLevel: 'l2', l2Status: ': L2 Connected', depthStatus: null }],
    [{ connected: false, symbol: 'AAPL', protocol: null, level: null }, 'WS: L2 Connected', { l2Connected: false, l2Symbol: 'AAPL', l2Protocol: null, depthData: null, depthFeed: null, dataLevel: null, l2Status: 'Disconnected' }],
    [{ connected: false }, undefined, { l2Connected: false, l2Symbol: null, l2Protocol: null, depthData: null, depthFeed: null, dataLevel: null, l2Status: 'Disconnected' }],
    // The old feed stopped for a switch the page asked for: still connecting, nothing of it shown.
    [{ connected: false, symbol: 'AAPL', protocol: null }, 'Connecting...', { l2Connected: false, l2Symbol: 'AAPL', l2Protocol: null, depthData: null, depthFeed: null, dataLevel: null, l2Status: 'Connecting...' }],
    [{ connected: false, symbol: 'AAPL', protocol: null }, 'Error: Symbol cannot be empty', { l2Connected: false, l2Symbol: 'AAPL', l2Protocol: null, depthData: null, depthFeed: null, dataLevel: null, l2Status: 'Disconnected' }],
  ])('l2-connection-status %o after %o', (p, before, want) => {
    expect(reduce.l2ConnectionStatus(p, before)).toEqual(want);
  });

  it.each([
    [{ connected: true, symbol: 'AAPL' }, 'AAPL'],
    [{ connected: true, symbol: '' }, null],
    [{ connected: true }, null],
    [{ connected: false, symbol: 'AAPL' }, null],
  ])('remembers the symbol of %o: %o', (p, want) => {
    expect(reduce.symbolToRemember(p)).toBe(want);
  });

  const inst = (symbol, additionalFields) => ({ symbol, additionalFields });
  it.each([
    // [instruments, l2Symbol, borrow]
    [[inst('AAPL', { EASY_TO_BORROW: 'true' })], 'AAPL', 'ETB'],
    [[inst('AAPL', { EASY_TO_BORROW: 'TRUE' })], 'AAPL', 'HTB'],
    [[inst('AAPL', { EASY_TO_BORROW: 'false' })], 'AAPL', 'HTB'],
    [[inst('AAPL', { X_EASY_TO_BORROW_FLAG: 'true' })], 'aapl', 'ETB'],
    [[inst('AAPL', { OTHER: '1', EASY_TO_BORROW_A: 'no', EASY_TO_BORROW_B: 'true' })], 'AAPL', 'HTB'],
    [[inst('AAPL', { OTHER: 'true' })], 'AAPL', undefined],
    [[inst('AAPL', null)], 'AAPL', undefined],
    [[inst('MSFT', { EASY_TO_BORROW: 'true' }), inst('AAPL', { EASY_TO_BORROW: 'false' })], 'AAPL', 'HTB'],
    [[inst('AAPL', {}), inst('AAPL', { EASY_TO_BORROW: 'true' })], 'AAPL', undefined],
    [[inst('AAPL', { EASY_TO_BORROW: 'true' })], null, undefined],
    [null, 'AAPL', undefined],
  ])('borrow of %o for %o is %o', (instruments, symbol, want) => {
    const patch = reduce.stateUpdate({ state: { instruments } }, symbol);
    expect(patch.borrowStatus).toBe(want);
    expect('borrowStatus' in patch).toBe(want !== undefined);
  });

  it('keeps the newest 200 trades, newest first', () => {
    let trades = [];
    for (let i = 1; i <= 201; i++) {
      const before = trades;
      trades = reduce.tradeUpdate(trades, { price: i }).trades;
      expect(trades).not.toBe(before);
    }
    expect(trades).toHaveLength(200);
    expect(trades[0].price).toBe(201);
    expect(trades[199].price).toBe(2);
  });

  it.each([
    // [list ids, arriving, result ids/status]
    [[], { id: 'a', status: 'PENDING' }, ['a:PENDING']],
    [[['a', 'PENDING'], ['b', 'PENDING']], { id: 'b', status: 'QUOTED' }, ['a:PENDING', 'b:QUOTED']],
    [[['a', 'PENDING'], ['b', 'PENDING']], { id: 'c', status: 'PENDING' }, ['c:PENDING', 'a:PENDING', 'b:PENDING']],
  ])('short-locate upsert into %o of %o', (list, req, want) => {
    const before = list.map(([id, status]) => ({ id, status }));
    const frozen = JSON.stringify(before);
    const after = reduce.shortLocateUpdate(before, req).shortLocateRequests;
    expect(after.map((r) => `${r.id}:${r.status}`)).toEqual(want);
    expect(JSON.stringify(before)).toBe(frozen);
  });

  it.each([
    [{ symbol: 'AAPL', limit_up: 11, limit_down: 9, indicator: 'x' }, { limitUp: 11, limitDown: 9 }],
    [{ symbol: 'AAPL' }, { limitUp: null, limitDown: null }],
  ])('luld-update %o', (p, want) => {
    expect(reduce.luldUpdate(p).luldData).toEqual(want);
  });
});

describe('PageStore', () => {
  let saved;
  beforeEach(() => {
    saved = new Map();
    globalThis.localStorage = {
      setItem: (k, v) => saved.set(k, String(v)),
      getItem: (k) => (saved.has(k) ? saved.get(k) : null),
    };
  });
  afterEach(() => {
    delete globalThis.localStorage;
  });

  function subscribed() {
    const store = new PageStore();
    const handlers = new Map();
    const order = [];
    store.initListeners((event, handler) => {
      order.push(event);
      handlers.set(event, handler);
      return Promise.resolve(() => {});
    });
    return { store, order, emit: (event, p) => handlers.get(event)(p) };
  }

  it('starts with its initial values and subscribes to the eleven events in order', () => {
    const { store, order } = subscribed();
    expect(order).toEqual([
      'connection-status',
      'state-update',
      'l2-connection-status',
      'depth-update',
      'trade-update',
      'company-info',
      'depth-status',
      'luld-update',
      'short-locate-update',
      'short-locate-destinations',
      'order-log-status',
    ]);
    expect([store.brokerConnected, store.brokerStatus, store.l2Status, store.trades, store.configModalOpen, store.version]).toEqual([
      false,
      'Disconnected',
      'Disconnected',
      [],
      false,
      '',
    ]);
  });

  it('follows the events; state is replaced whole; the last connected symbol is kept', () => {
    const { store, emit } = subscribed();
    emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
    expect(saved.get(LAST_SYMBOL_KEY)).toBe('AAPL');
    const state = { instruments: [{ symbol: 'AAPL', additionalFields: { EASY_TO_BORROW: 'true' } }], accounts: [] };
    emit('state-update', { state });
    expect(store.tradingState).toBe(state);
    expect(store.borrowStatus).toBe('ETB');
    emit('state-update', { state: { instruments: [] } });
    expect(store.borrowStatus).toBe('ETB');
    emit('l2-connection-status', { connected: false, symbol: 'AAPL' });
    expect([store.l2Symbol, store.l2Status, store.dataLevel, store.l2Protocol]).toEqual(['AAPL', 'Disconnected', null, null]);
    expect(saved.get(LAST_SYMBOL_KEY)).toBe('AAPL');
    emit('l2-connection-status', { connected: true, symbol: 'MSFT' });
    expect(saved.get(LAST_SYMBOL_KEY)).toBe('MSFT');

    emit('connection-status', { connected: true, account: 'U1', status: 'IBKR: Connected' });
    expect([store.brokerConnected, store.brokerAccount]).toEqual([true, 'U1']);
    emit('connection-status', { connected: false, status: 'Disconnected' });
    expect(store.tradingState).toEqual({ instruments: [] });

    const trades = store.trades;
    emit('trade-update', { time: '09:30:00', price: 1, size: 2, exchange: 'X' });
    expect(trades).toEqual([]);
    expect(store.trades).toHaveLength(1);

    emit('depth-status', 'Depth limited');
    emit('company-info', { long_name: 'Apple Inc.' });
    emit('luld-update', { limit_up: 2, limit_down: 1 });
    emit('short-locate-destinations', ['A', 'B']);
    emit('short-locate-update', { id: 'r1', status: 'PENDING' });
    expect([store.depthStatus, store.companyInfo.long_name, store.luldData, store.shortLocateDestinations, store.shortLocateRequests.length]).toEqual([
      'Depth limited',
      'Apple Inc.',
      { limitUp: 2, limitDown: 1 },
      ['A', 'B'],
      1,
    ]);
  });

  it('shows a book only from the connected level-2 feed of the current symbol', () => {
    const { store, emit } = subscribed();
    const book = (symbol, bid) => ({ symbol, bids: [{ price: bid, total_size: 1, exchanges: [] }], asks: [], best_bid: bid, best_ask: null, spread: null });
    // [what, event, payload, book shown (its best bid) afterwards]
    const steps = [
      ['a depth update before any feed', 'depth-update', book('AAPL', 1), null],
      ['the level-2 feed of AAPL', 'l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' }, null],
      ['its book', 'depth-update', book('AAPL', 10), 10],
      ['a book of another symbol', 'depth-update', book('MSFT', 99), 10],
      ['a book without a symbol', 'depth-update', { bids: [], asks: [], best_bid: 5 }, 10],
      ['the feed lost', 'l2-connection-status', { connected: false, symbol: 'AAPL', protocol: null }, null],
      ['a late update of the lost feed', 'depth-update', book('AAPL', 10), null],
      ['the feed back', 'l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' }, null],
      ['the new connection\'s book', 'depth-update', book('AAPL', 20), 20],
      ['the level-1 toggle', 'l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l1' }, null],
      ['a late level-2 update', 'depth-update', book('AAPL', 20), null],
    ];
    for (const [what, event, payload, bid] of steps) {
      emit(event, payload);
      expect([what, store.depthData?.best_bid ?? null]).toEqual([what, bid]);
    }
    emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    emit('depth-update', book('AAPL', 30));
    // A symbol entered: the store is cleared, and the old symbol's updates stay out until the new feed reports.
    store.apply({ depthData: null, depthFeed: null });
    emit('depth-update', book('AAPL', 30));
    expect(store.depthData).toBe(null);
    emit('l2-connection-status', { connected: true, symbol: 'MSFT', protocol: 'quic', level: 'l2' });
    emit('depth-update', book('AAPL', 30));
    expect(store.depthData).toBe(null);
    emit('depth-update', book('MSFT', 40));
    expect(store.depthData.best_bid).toBe(40);
  });

  // A switch the page asks for (the depth toggle, say) whose connect the back end refuses after it
  // stopped the old feed: nothing of the old feed is live from the ask on, and the window ends
  // showing no connected feed, the refusal and why. A relay that cannot be reached is told the same
  // way after the connect, and its later connection clears the reason.
  it('a switch: the old book goes at once, a refusal leaves no feed shown as connected', () => {
    const { store, emit } = subscribed();
    const live = { symbol: 'AAPL', bids: [], asks: [], best_bid: 10, best_ask: 10.1 };
    emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic-tunnel', level: 'l2' });
    emit('depth-update', live);
    const shown = () => [store.l2Connected, store.l2Status, store.depthData, liveBook(store), store.depthStatus];
    expect(liveBook(store)).toBe(live);
    store.apply(reduce.feedSwitch());
    expect(shown()).toEqual([true, 'Connecting...', null, null, null]);
    emit('depth-update', live); // a last tick of the old feed before its stop
    expect(shown()).toEqual([true, 'Connecting...', null, null, null]);
    emit('l2-connection-status', { connected: false, symbol: 'AAPL', protocol: null });
    expect(shown()).toEqual([false, 'Connecting...', null, null, null]);
    emit('depth-status', 'API key is required for quic-tunnel mode');
    store.l2Status = 'Error: API key is required for quic-tunnel mode'; // the caller's refusal
    expect(shown()).toEqual([false, 'Error: API key is required for quic-tunnel mode', null, null, 'API key is required for quic-tunnel mode']);
    expect(store.dataLevel).toBe(null);

    // A relay feed that connects, then finds its relay unreachable, then reaches it.
    emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l1' });
    expect(shown()).toEqual([true, 'WS: L1 Connected', null, null, null]);
    emit('l2-connection-status', { connected: false, symbol: 'AAPL', protocol: null });
    emit('depth-status', 'L2 WS connect failed (ws://127.0.0.1:1/): Connection refused');
    expect(shown()).toEqual([false, 'Disconnected', null, null, 'L2 WS connect failed (ws://127.0.0.1:1/): Connection refused']);
    emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l1' });
    expect(shown()).toEqual([true, 'WS: L1 Connected', null, null, null]);
  });

  it('times the state, depth and trade updates only while a measurement asks for it', async () => {
    const { store, emit } = subscribed();
    const names = ['state-update', 'depth-update', 'trade-update'];
    const measured = () => performance.getEntriesByType('measure').map((e) => e.name).filter((n) => n.endsWith('-update') || n.endsWith('-frame'));
    emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    const send = () => {
      emit('state-update', { state: { accounts: [] } });
      emit('depth-update', { symbol: 'AAPL', bids: [], asks: [] });
      emit('trade-update', { time: 't', price: 1, size: 1, exchange: 'X' });
    };
    performance.clearMeasures();
    send();
    await tick();
    expect(measured()).toEqual([]);
    globalThis.__tessivPerf = true;
    try {
      send();
      await tick();
      await new Promise((r) => setTimeout(r, 0));
      expect(measured().sort()).toEqual([...names, ...names.map((n) => n + '-frame')].sort());
      expect(performance.getEntriesByType('mark')).toEqual([]); // each measured update's mark is cleared
    } finally {
      delete globalThis.__tessivPerf;
      performance.clearMeasures();
    }
    expect([store.depthData, store.trades.length]).toEqual([{ symbol: 'AAPL', bids: [], asks: [] }, 2]);
  });

  it('keeps running when local storage refuses to write', () => {
    globalThis.localStorage = {
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    const { store, emit } = subscribed();
    emit('l2-connection-status', { connected: true, symbol: 'AAPL' });
    expect(store.l2Connected).toBe(true);
  });

  it('does not report a subscription that fails, and still tries the others', async () => {
    const store = new PageStore();
    const tried = [];
    expect(() => store.initListeners((e) => (tried.push(e), Promise.reject('no bridge')))).not.toThrow();
    expect(() =>
      store.initListeners((e) => {
        tried.push(e);
        throw new Error('boom');
      }),
    ).not.toThrow();
    expect(tried).toHaveLength(22);
  });
});

describe('broker link and order log', () => {
  it.each([
    ['connected', { connected: true, account: 'U1', status: 'IBKR: Connected' }, { brokerConnected: true, brokerAccount: 'U1', brokerStatus: 'IBKR: Connected' }, false],
    ['disconnected by the trader', { connected: false, account: null, status: 'Disconnected' }, { brokerConnected: false, brokerAccount: null, brokerStatus: 'Disconnected' }, false],
    [
      'link lost',
      { connected: false, account: null, status: 'Connection lost: push stream closed by the platform (1006)' },
      { brokerConnected: false, brokerAccount: null, brokerStatus: 'Connection lost: push stream closed by the platform (1006)' },
      true,
    ],
    ['link lost without a reason', { connected: false, account: null, status: 'Connection lost: broker event stream ended' }, { brokerConnected: false, brokerAccount: null, brokerStatus: 'Connection lost: broker event stream ended' }, true],
    ['a connected status never reads as lost', { connected: true, account: 'U1', status: 'Connection lost: x' }, { brokerConnected: true, brokerAccount: 'U1', brokerStatus: 'Connection lost: x' }, false],
  ])('connection-status: %s', (_, p, want, lost) => {
    const patch = reduce.connectionStatus(p);
    expect(patch).toEqual(want);
    expect(reduce.brokerLinkLost(patch.brokerConnected, patch.brokerStatus)).toBe(lost);
  });

  it.each([
    ['cannot open', { ok: false, message: 'Order log not written: Failed to open orders DB: unable to open database file' }, 'Order log not written: Failed to open orders DB: unable to open database file'],
    ['a batch failed', { ok: false, message: 'Order log write failed: database or disk is full' }, 'Order log write failed: database or disk is full'],
    ['failure without a text', { ok: false, message: null }, 'Order log not written'],
    ['writing again', { ok: true, message: null }, null],
    ['no payload', undefined, null],
  ])('order-log-status: %s', (_, p, want) => {
    expect(reduce.orderLogStatus(p)).toEqual({ orderLogWarning: want });
  });

  it('shows the order-log warning until the log writes again; a lost link leaves nothing shown as live', () => {
    const store = new PageStore();
    const handlers = new Map();
    store.initListeners((event, handler) => {
      handlers.set(event, handler);
      return Promise.resolve(() => {});
    });
    const emit = (event, p) => handlers.get(event)(p);
    expect(store.orderLogWarning).toBe(null);
    emit('order-log-status', { ok: false, message: 'Order log write failed: disk I/O error' });
    expect(store.orderLogWarning).toBe('Order log write failed: disk I/O error');
    emit('order-log-status', { ok: true, message: null });
    expect(store.orderLogWarning).toBe(null);

    emit('connection-status', { connected: true, account: 'U1', status: 'IBKR: Connected' });
    emit('connection-status', { connected: false, account: null, status: 'Connection lost: TWS closed the connection' });
    expect([store.brokerConnected, store.brokerAccount, store.brokerStatus]).toEqual([false, null, 'Connection lost: TWS closed the connection']);
    expect(reduce.brokerLinkLost(store.brokerConnected, store.brokerStatus)).toBe(true);
  });
});
