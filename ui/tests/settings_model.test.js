import { describe, expect, it } from 'vitest';
import {
  BROKER_DEFAULTS, EDITOR_ACTIONS, L2_DEFAULTS, ORDER_DEFAULTS, canSave, fromAnswer, hotkeyRowsFrom,
  hotkeysToSave, newHotkeyRow, reread, saveConfigArgs, saveL2Args, saveOrderArgs,
} from '../src/lib/settings_model.js';

describe('reading a group', () => {
  it('takes each key from the answer, falling back for absent and null ones', () => {
    const b = fromAnswer(BROKER_DEFAULTS, { broker_type: 'ibkr', base_url: null, client_id: 7, extra: 1 });
    expect(b).toEqual({ ...BROKER_DEFAULTS, broker_type: 'ibkr', client_id: 7 });
    expect(fromAnswer(ORDER_DEFAULTS, null)).toEqual(ORDER_DEFAULTS);
  });

  it('keeps a stored value that no list entry matches', () => {
    expect(fromAnswer(L2_DEFAULTS, { protocol: 'carrier-pigeon' }).protocol).toBe('carrier-pigeon');
  });

  // Each case: the reads' answers in turn (null: the read failed), with the fields the user had typed
  // before each read; the fields after the last read.
  it.each([
    [
      'a failed first read, typing, then a successful read keeps what was typed',
      [[{}, null], [{ base_url: 'https://typed', allow_live: false }, { base_url: 'https://stored', username: 'trader', allow_live: true }]],
      { ...BROKER_DEFAULTS, base_url: 'https://typed', username: 'trader' },
    ],
    [
      'a successful read fills untouched fields and a later one still keeps the edit',
      [[{}, { base_url: 'https://a' }], [{ base_url: 'https://typed' }, { base_url: 'https://b', account_id: '7' }]],
      { ...BROKER_DEFAULTS, base_url: 'https://typed', account_id: '7' },
    ],
    [
      'an edit back to the starting value is kept too',
      [[{}, null], [{ broker_type: 'dxtrade' }, { broker_type: 'ibkr', gateway_address: '10.0.0.1:4001' }]],
      { ...BROKER_DEFAULTS, gateway_address: '10.0.0.1:4001' },
    ],
    [
      'no edits: each read replaces the fields',
      [[{}, { base_url: 'https://a', username: 'u' }], [{}, { base_url: 'https://b' }]],
      { ...BROKER_DEFAULTS, base_url: 'https://b' },
    ],
  ])('%s', (_what, reads, want) => {
    let fields = { ...BROKER_DEFAULTS };
    const edited = new Set();
    for (const [typed, answer] of reads) {
      for (const [k, v] of Object.entries(typed)) {
        fields[k] = v;
        edited.add(k);
      }
      if (answer !== null) fields = reread(BROKER_DEFAULTS, { ...fields }, answer, edited);
    }
    expect(fields).toEqual(want);
  });
});

describe('Save', () => {
  const none = { broker: false, l2: false, orders: false, hotkeys: false };
  it.each([
    ['broker', { ...none, broker: true }, false, false],
    ['broker', { ...none, l2: true }, false, false],
    ['broker', { ...none, broker: true, l2: true }, false, true],
    ['broker', { ...none, broker: true, l2: true }, true, false],
    ['orders', none, false, false],
    ['orders', { ...none, orders: true }, false, true],
    ['hotkeys', none, false, false],
    ['hotkeys', { ...none, hotkeys: true }, false, true],
  ])('on %s with %j (saving %s) is allowed: %s', (tab, loaded, saving, allowed) =>
    expect(canSave(tab, loaded, saving)).toBe(allowed));
});

describe('save arguments', () => {
  it('sends every broker field, shown or not', () => {
    const b = { ...BROKER_DEFAULTS, broker_type: 'ibkr', base_url: 'https://x', username: 'u', password: '', client_id: 3 };
    expect(saveConfigArgs(b)).toEqual({
      broker_type: 'ibkr', base_url: 'https://x', username: 'u', password: '', gateway_address: '', client_id: 3,
      account_id: '', allow_live: false,
    });
  });
  it('sends the six level-2 texts and the tunnel flag under their argument names', () => {
    const l = { broker_tunnel: true, protocol: 'quic-tunnel', remote: 'r', quic_url: 'q', tunnel_quic_url: 't', tunnel_ibkr_host: 'h', api_key: 'k' };
    expect(saveL2Args(l)).toEqual({ remote: 'r', apiKey: 'k', protocol: 'quic-tunnel', quicUrl: 'q', tunnelQuicUrl: 't', tunnelIbkrHost: 'h', brokerTunnel: true });
  });
  it('sends the order defaults as they stand, an emptied number as null', () => {
    expect(saveOrderArgs({ ...ORDER_DEFAULTS, default_quantity: null })).toEqual({ ...ORDER_DEFAULTS, default_quantity: null });
  });
});

describe('hotkey editor', () => {
  it('saves only rows with a key, normalised, and leaves untyped numbers out', () => {
    const rows = [
      { key: 'Shift+1', action: 'market_buy', quantity: 100 },
      { key: '', action: 'limit_buy' },
      { key: '  ', action: 'limit_sell' },
      newHotkeyRow(),
      { key: 'x', action: 'close_half', quantity: null, price_offset: 0.05 },
    ];
    rows[3].key = 'F2';
    expect(hotkeysToSave(rows)).toEqual([
      { key: '!', action: 'market_buy', quantity: 100 },
      { key: 'F2', action: 'limit_buy' },
      { key: 'x', action: 'close_half', quantity: null, price_offset: 0.05 },
    ]);
    expect(rows[0].key).toBe('Shift+1');
  });
  it('reads the rows of get_hotkeys', () => {
    expect(hotkeyRowsFrom([{ key: 'a', action: 'refresh', quantity: null, price_offset: null }, null])).toEqual([
      { key: 'a', action: 'refresh', quantity: null, price_offset: null },
    ]);
    expect(hotkeyRowsFrom({})).toEqual([]);
  });
  it('offers the actions in order, without the depth toggle and the buying-power fills', () => {
    const values = EDITOR_ACTIONS.map((a) => a.value);
    expect(values).toHaveLength(14);
    expect(values.slice(0, 3)).toEqual(['connect', 'disconnect', 'toggle_orders']);
    expect(values).not.toContain('toggle_depth');
    expect(values).not.toContain('fill_half_bp');
    expect(EDITOR_ACTIONS.every((a) => typeof a.text === 'string')).toBe(true);
  });
});
