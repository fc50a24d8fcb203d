import { describe, expect, it } from 'vitest';
import {
  accountIndex,
  accountKey,
  accountText,
  borrowClass,
  borrowForCurrent,
  borrowFromSearch,
  brokerLabel,
  connectButtonText,
  dataLevelIndicator,
  dotClass,
  enteredSymbol,
  isError,
  selectableAccounts,
  shownSymbol,
  showFeedState,
} from '../src/lib/toolbar.js';
import { resized } from '../src/lib/layout.js';
import { errorText, refusalStatus } from '../src/lib/errors.js';

describe('connect button', () => {
  it.each([
    [false, false, null, 'Connect Broker'],
    [false, false, '', 'Connect Broker'],
    [false, false, undefined, 'Connect Broker'],
    [false, false, 'ibkr', 'Connect IBKR'],
    [false, false, 'dxtrade', 'Connect dxTrade'],
    [false, false, 'x', 'Connect x'],
    [false, true, 'ibkr', 'Disconnect'],
    [true, false, 'ibkr', '...'],
    [true, true, 'ibkr', '...'],
  ])('pending %s connected %s type %o reads %o', (pending, connected, type, want) => {
    expect(connectButtonText(pending, connected, type)).toBe(want);
  });
  it('labels the broker for a type the table does not know as itself', () => {
    expect(brokerLabel('toString')).toBe('toString');
  });
});

describe('account select', () => {
  const two = [
    { id: 'A1', accountCode: 'D1', paperMoney: true },
    { id: 'A2', accountCode: 'U7', paperMoney: false },
  ];
  it.each([
    [{ id: 'A1', accountCode: 'D1', paperMoney: true }, 'D1 (paper)'],
    [{ id: 'A2', accountCode: null, paperMoney: false }, 'A2'],
    [{ id: 'A3' }, 'A3'],
    [{ id: null, accountCode: null, paperMoney: true }, ' (paper)'],
    [{ id: null, accountCode: null }, ''],
    [{ id: 'A4', accountCode: 'C', paperMoney: 'true' }, 'C'],
  ])('option of %o reads %o', (account, want) => {
    expect(accountText(account)).toBe(want);
  });
  it.each([
    [true, { accounts: two }, 2],
    [true, { accounts: [two[0]] }, 0],
    [true, null, 0],
    [true, { accounts: null }, 0],
    [false, { accounts: two }, 0],
  ])('connected %s state %o offers %i accounts', (connected, state, n) => {
    expect(selectableAccounts(connected, state)).toHaveLength(n);
  });
});

describe('status texts and classes', () => {
  it.each([
    ['Error: Connection failed: refused', true],
    ['Error', true],
    ['Connecting...', false],
    ['IBKR: Connected', false],
    [null, false],
  ])('%o is an error: %s', (status, want) => {
    expect(isError(status)).toBe(want);
  });
  it.each([
    [true, 'Error: x', 'ok'],
    [false, 'Connecting...', 'connecting'],
    [false, 'Error: Market data is not available', 'error'],
    [false, 'Disconnected', ''],
    [false, 'WS: L1 Connected', ''],
  ])('dot with connected %s and %o has class %o', (connected, status, want) => {
    expect(dotClass(connected, status)).toBe(want);
  });
  it.each([
    [null, 'Disconnected', false],
    [null, 'Connecting...', true],
    ['AAPL', 'Disconnected', true],
  ])('feed state with symbol %o and %o shown: %s', (symbol, status, want) => {
    expect(showFeedState(symbol, status)).toBe(want);
  });
  it.each([
    ['ETB', 'etb'],
    ['HTB', 'htb'],
    ['etb', ''],
    ['N/A', ''],
  ])('borrow badge %o has class %o', (b, want) => {
    expect(borrowClass(b)).toBe(want);
  });
  it.each([
    ['l2', { text: 'L2', cls: 'ok' }],
    ['l1', { text: 'L1', cls: 'l1' }],
    [null, { text: 'L2: OFF', cls: '' }],
  ])('data level %o shows %o', (level, want) => {
    expect(dataLevelIndicator(level)).toEqual(want);
  });
});

describe('symbol entry', () => {
  it.each([
    ['  aapl ', 'AAPL'],
    ['brk.b', 'BRK.B'],
    ['\taapl\n', 'AAPL'],
    ['straße', 'STRASSE'],
    ['   ', null],
    ['', null],
  ])('%o sends %o', (text, want) => {
    expect(enteredSymbol(text)).toBe(want);
  });
  it.each([
    [{ borrow_status: 'ETB' }, 'ETB'],
    [{ borrow_status: '' }, null],
    [{ borrow_status: null }, null],
    [{}, null],
    [null, null],
  ])('search answer %o gives badge %o', (answer, want) => {
    expect(borrowFromSearch(answer)).toBe(want);
  });
  it.each([
    // [asked: entry and symbol, now: latest entry and the feed's symbol, badge]
    [{ entry: 1, symbol: 'GME' }, { entry: 1, symbol: 'GME' }, 'ETB'],
    [{ entry: 1, symbol: 'GME' }, { entry: 2, symbol: 'GME' }, null], // a later entry, its feed not yet reported
    [{ entry: 1, symbol: 'GME' }, { entry: 2, symbol: 'AAPL' }, null],
    [{ entry: 1, symbol: 'GME' }, { entry: 1, symbol: 'AAPL' }, null], // the feed moved on by a hotkey
    [{ entry: 1, symbol: 'GME' }, { entry: 1, symbol: null }, null],
  ])('a borrow answer for %o when the current entry is %o gives %o', (asked, now, want) => {
    expect(borrowForCurrent({ borrow_status: 'ETB' }, asked, now)).toBe(want);
  });
});

describe('account choice', () => {
  const accounts = [{ id: '4711' }, { id: '4712' }, null];
  it.each([
    ['4711', 0],
    ['4712', 1],
    ['9999', -1],
    [null, -1],
  ])('the account in use %o is option %i', (current, want) => {
    expect(accountIndex(accounts, current)).toBe(want);
  });
});

describe('refusal texts', () => {
  it.each([
    ['Not connected', 'Error: Not connected'],
    [new Error('the window shell bridge is missing'), 'Error: the window shell bridge is missing'],
    [42, 'Error: 42'],
  ])('%o is shown as %o', (e, want) => {
    expect(refusalStatus(e)).toBe(want);
    expect(refusalStatus(e)).not.toMatch(/^Error: Error:/);
    expect(errorText(e)).toBe(want.slice('Error: '.length));
  });
});

describe('pane sizes', () => {
  it.each([
    // [size, start, pointer offset, result]
    ['rightPanelWidth', 380, 100, 280],
    ['rightPanelWidth', 380, -100, 480],
    ['rightPanelWidth', 380, -1000, 800],
    ['rightPanelWidth', 380, 50, 330],
    ['positionsHeight', 160, 100, 260],
    ['positionsHeight', 160, 1000, 500],
    ['positionsHeight', 160, -1000, 60],
    ['timeSalesHeight', 400, 100, 300],
    ['timeSalesHeight', 400, 1000, 100],
    ['timeSalesHeight', 400, -1000, 800],
  ])('%s from %i dragged by %i is %i', (name, start, offset, want) => {
    expect(resized(name, start, offset)).toBe(want);
  });
  it('follows the pointer again once it comes back inside the range', () => {
    const path = [0, 300, 600, 300, 50, 0].map((d) => resized('timeSalesHeight', 400, d));
    expect(path).toEqual([400, 100, 100, 100, 350, 400]);
  });
});

describe('the symbol the field shows', () => {
  it.each([
    // [field text, l2Symbol, shown]
    ['', 'AAPL', 'AAPL'],
    ['   ', 'AAPL', 'AAPL'],
    [' msft ', 'AAPL', 'MSFT'],
    ['msft', null, 'MSFT'],
    ['', null, null],
    [undefined, 'AAPL', 'AAPL'],
  ])('text %o with the feed on %o shows %o', (text, l2Symbol, want) => {
    expect(shownSymbol(text, l2Symbol)).toBe(want);
  });
});

// Keys in the closed account list move the option shown and never switch by themselves; Enter
// chooses. Options: DU301, DU302 (paper), U9.
describe('keys in the account select', () => {
  const texts = ['DU301', 'DU302 (paper)', 'U9'];
  const k = (key, mods = {}) => ({ key, ...mods });
  it.each([
    // [what, event, option shown, result]
    ['Down moves to the next option', k('ArrowDown'), 0, { move: 1 }],
    ['Down stays on the last', k('ArrowDown'), 2, { move: 2 }],
    ['Up moves to the previous', k('ArrowUp'), 1, { move: 0 }],
    ['Up stays on the first', k('ArrowUp'), 0, { move: 0 }],
    ['Right and Left as Down and Up', k('ArrowRight'), 0, { move: 1 }],
    ['Left', k('ArrowLeft'), 2, { move: 1 }],
    ['Home', k('Home'), 2, { move: 0 }],
    ['End', k('End'), 0, { move: 2 }],
    ['Down with nothing shown goes to the first', k('ArrowDown'), -1, { move: 0 }],
    ['d goes to the next option beginning with d', k('d'), 0, { move: 1 }],
    ['d again goes round the list', k('d'), 1, { move: 0 }],
    ['D as d', k('D', { shiftKey: true }), 1, { move: 0 }],
    ['u goes to U9', k('u'), 0, { move: 2 }],
    ['a letter no option begins with does nothing', k('x'), 0, {}],
    ['Enter chooses the option shown', k('Enter'), 1, { choose: true }],
    ['Tab leaves the list as the engine does', k('Tab'), 1, { engine: true }],
    ['Shift+Tab too', k('Tab', { shiftKey: true }), 1, { engine: true }],
    ['Space opens the list as the engine does', k(' '), 1, { engine: true }],
    ['Escape does nothing here', k('Escape'), 1, {}],
    ['Ctrl+d does nothing', k('d', { ctrlKey: true }), 0, {}],
    ['Alt+Down does nothing', k('ArrowDown', { altKey: true }), 0, {}],
    ['F5 does nothing', k('F5'), 0, {}],
  ])('%s', (_what, e, index, want) => {
    expect(accountKey(e, texts, index)).toEqual(want);
  });
  it('does nothing in an empty list but leave it', () => {
    expect(accountKey(k('ArrowDown'), [], -1)).toEqual({});
    expect(accountKey(k('Tab'), [], -1)).toEqual({ engine: true });
  });
});
