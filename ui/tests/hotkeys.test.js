import { beforeEach, describe, expect, it } from 'vitest';
import {
  allHotkeys,
  enterPressed,
  findHotkey,
  hotkeyLabel,
  isAppAction,
  keyString,
  loadHotkeys,
  normalizeHotkey,
} from '../src/lib/hotkeys.js';

// The back end's default bindings, as "get_hotkeys" answers them.
const DEFAULTS = [
  { key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: null },
  { key: 'Shift+@', action: 'limit_buy', quantity: 2, price_offset: null },
  { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 },
  { key: 'Alt+2', action: 'limit_sell', quantity: 2, price_offset: 0.05 },
  { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
];

const ev = (key, mods = {}) => ({ key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });

describe('keyString', () => {
  it.each([
    [ev('c'), 'c'],
    [ev('C', { shiftKey: true }), 'Shift+C'],
    [ev('C'), 'C'], // Caps Lock: a capital without Shift
    [ev('!', { shiftKey: true }), '!'],
    [ev('@', { shiftKey: true }), '@'],
    [ev('1', { altKey: true }), 'Alt+1'],
    [ev('w', { ctrlKey: true }), 'Ctrl+w'],
    [ev('W', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+W'],
    [ev('!', { ctrlKey: true, altKey: true, shiftKey: true }), 'Ctrl+Alt+!'],
    [ev('F2', { shiftKey: true }), 'F2'],
    [ev('ArrowUp', { ctrlKey: true }), 'Ctrl+ArrowUp'],
    [ev('Enter'), 'Enter'],
    [ev('c', { metaKey: true }), 'c'],
    [ev('É', { shiftKey: true }), 'É'],
  ])('%o gives %o', (e, want) => {
    expect(keyString(e)).toBe(want);
  });
});

describe('normalizeHotkey', () => {
  it.each([
    ['Shift+1', '!'],
    ['Shift+!', '!'],
    ['Ctrl+Shift+1', 'Ctrl+!'],
    ['Shift+Ctrl+2', 'Ctrl+@'],
    ['Shift+/', '?'],
    ['Shift+=', '+'],
    ['Shift+\\', '|'],
    ["Shift+'", '"'],
    ['Shift+`', '~'],
    ['Shift+C', 'Shift+C'],
    ['Shift+c', 'Shift+c'],
    ['Shift+F2', 'Shift+F2'],
    ['Alt+1', 'Alt+1'],
    ['c', 'c'],
    ['', ''],
    ['Shift', 'Shift'],
    ['Ctrl+Shift+Shift+1', 'Ctrl+!'],
    ['shift+1', 'shift+1'],
  ])('%o is matched as %o', (text, want) => {
    expect(normalizeHotkey(text)).toBe(want);
  });
});

describe('hotkeyLabel', () => {
  it.each([
    [{ action: 'limit_sell', quantity: 1, price_offset: 0.05 }, 'Limit Sell (1, +0.05)'],
    [{ action: 'limit_buy', quantity: 2, price_offset: -0.01 }, 'Limit Buy (2, -0.01)'],
    [{ action: 'market_buy', quantity: 100 }, 'Market Buy (100)'],
    [{ action: 'market_buy', quantity: 0.5, price_offset: 0 }, 'Market Buy (0.5)'],
    [{ action: 'close_half', quantity: null, price_offset: null }, 'Close Half'],
    [{ action: 'limit_buy', quantity: null, price_offset: 0.1 }, 'Limit Buy (+0.1)'],
    [{ action: 'fill_full_bp' }, '100% BP Fill'],
    [{ action: 'teleport', quantity: 3 }, 'teleport (3)'],
    [{ action: 'constructor' }, 'constructor'],
  ])('%o reads %o', (binding, want) => {
    expect(hotkeyLabel(binding)).toBe(want);
  });
  it.each([
    ['connect', true],
    ['toggle_locates', true],
    ['close', true],
    ['close_half', false],
    ['fill_half_bp', false],
    ['unknown', false],
  ])('%o is an app action: %s', (action, want) => {
    expect(isAppAction(action)).toBe(want);
  });
});

describe('the live table', () => {
  beforeEach(async () => {
    await loadHotkeys(async () => []);
  });

  const rows = () => allHotkeys().map((b) => [b.key, hotkeyLabel(b)]);
  const appKeys = ['c', 'd', 'o', 'r', 'b', '?', 'l'];

  it('holds the built-in bindings in order', () => {
    expect(allHotkeys().map((b) => [b.key, b.action])).toEqual([
      ['c', 'connect'],
      ['d', 'disconnect'],
      ['o', 'toggle_orders'],
      ['r', 'refresh'],
      ['b', 'toggle_depth'],
      ['?', 'help'],
      ['l', 'toggle_locates'],
    ]);
  });

  it('adds the default bindings after the built-in ones, keys normalised', async () => {
    await loadHotkeys(async () => DEFAULTS);
    const trading = rows().filter(([k]) => !appKeys.includes(k));
    expect(trading).toEqual([
      ['!', 'Limit Buy (1)'],
      ['@', 'Limit Buy (2)'],
      ['Alt+1', 'Limit Sell (1, +0.05)'],
      ['Alt+2', 'Limit Sell (2, +0.05)'],
      ['Shift+C', 'Close Half'],
      ['Shift+X', 'Close Position'],
    ]);
    expect(findHotkey(keyString(ev('!', { shiftKey: true })))?.quantity).toBe(1);
    expect(findHotkey(keyString(ev('C', { shiftKey: true })))?.action).toBe('close_half');
    expect(findHotkey('c')?.action).toBe('connect');
  });

  it('lets a configured binding replace a built-in one in its place, and brings it back when deleted', async () => {
    await loadHotkeys(async () => [{ key: 'c', action: 'market_buy', quantity: 5 }, ...DEFAULTS]);
    expect(allHotkeys()[0]).toMatchObject({ key: 'c', action: 'market_buy', quantity: 5 });
    expect(allHotkeys()).toHaveLength(13);
    await loadHotkeys(async () => DEFAULTS);
    expect(allHotkeys()[0]).toMatchObject({ key: 'c', action: 'connect' });
  });

  it('keeps the last binding for a key given twice', async () => {
    await loadHotkeys(async () => [
      { key: 'Shift+1', action: 'limit_buy', quantity: 1 },
      { key: 'Shift+!', action: 'market_buy', quantity: 7 },
    ]);
    expect(allHotkeys().filter((b) => b.key === '!')).toEqual([{ key: '!', action: 'market_buy', quantity: 7 }]);
  });

  it('never fires a configured Shift+c, which no key press produces', async () => {
    await loadHotkeys(async () => [{ key: 'Shift+c', action: 'close_half' }]);
    expect(findHotkey(keyString(ev('C', { shiftKey: true })))).toBeUndefined();
    expect(findHotkey(keyString(ev('C')))).toBeUndefined();
    expect(allHotkeys().map((b) => b.key)).toContain('Shift+c');
  });

  it('keeps the table as it was when the back end refuses or answers nonsense', async () => {
    await loadHotkeys(async () => DEFAULTS);
    const before = allHotkeys();
    await loadHotkeys(async () => {
      throw 'Failed to read config';
    });
    expect(allHotkeys()).toEqual(before);
    await loadHotkeys(async () => ({ key: 'x' }));
    expect(allHotkeys()).toEqual(before);
  });

  it('does not change the bindings it was given', async () => {
    const given = [{ key: 'Shift+1', action: 'limit_buy', quantity: 1 }];
    await loadHotkeys(async () => given);
    expect(given[0].key).toBe('Shift+1');
  });
});

// A field that acts on Enter (the toolbar's symbol, the locate window's symbol) acts once per press:
// the repeats of a held Enter are not presses.
describe('a press of Enter', () => {
  it.each([
    [{ key: 'Enter', repeat: false }, true],
    [{ key: 'Enter' }, true],
    [{ key: 'Enter', repeat: true }, false],
    [{ key: 'a', repeat: false }, false],
    [{ key: 'NumpadEnter' }, false],
  ])('%o is a press: %s', (e, want) => {
    expect(enterPressed(e)).toBe(want);
  });
  it('sends one request for a held Enter, one per press after it', () => {
    let sent = 0;
    const keydowns = [false, true, true, true, true, false, true];
    for (const repeat of keydowns) if (enterPressed({ key: 'Enter', repeat })) sent++;
    expect(sent).toBe(2);
  });
});
