// The settings dialog's groups of fields: their starting values, how a read command's answer fills
// them, and the arguments each save command is given. A group is saved only once it has been read:
// saving fields that never received the stored values would write the starting values back (an empty
// relay key, no hotkeys, reset order defaults).
import { ACTION_LABELS, normalizeHotkey } from './hotkeys.js';

export const BROKER_DEFAULTS = Object.freeze({
  broker_type: 'dxtrade',
  base_url: '',
  username: '',
  password: '',
  gateway_address: '',
  client_id: null,
  account_id: '',
  allow_live: false,
});

export const L2_DEFAULTS = Object.freeze({
  broker_tunnel: false,
  protocol: 'quic',
  remote: '',
  quic_url: '',
  tunnel_quic_url: '',
  tunnel_ibkr_host: '',
  api_key: '',
});

export const ORDER_DEFAULTS = Object.freeze({
  default_order_type: 'limit',
  default_quantity: 1,
  default_tif: 'DAY',
  default_price_offset: 0,
});

// The actions the hotkey editor offers, in order, with their texts.
export const EDITOR_ACTIONS = Object.freeze(
  [
    'connect', 'disconnect', 'toggle_orders', 'refresh', 'help', 'config', 'close', 'toggle_locates',
    'limit_buy', 'limit_sell', 'market_buy', 'market_sell', 'close_position', 'close_half',
  ].map((value) => Object.freeze({ value, text: ACTION_LABELS[value] })),
);

// A group's fields from a read answer: each key of the defaults, taken from the answer unless it is
// absent or null there.
export function fromAnswer(defaults, answer) {
  const fields = {};
  for (const key of Object.keys(defaults)) {
    const v = answer && typeof answer === 'object' ? answer[key] : undefined;
    fields[key] = v === undefined || v === null ? defaults[key] : v;
  }
  return fields;
}

// A fresh read of a group that may already be shown: the answer fills every field the user has not
// edited (`edited`: the names of the fields typed into or changed since the page started); an
// edited field keeps what the user left in it, whatever earlier reads did or did not answer.
export function reread(defaults, current, answer, edited) {
  const fields = fromAnswer(defaults, answer);
  for (const key of Object.keys(defaults)) {
    if (edited.has(key)) fields[key] = current[key];
  }
  return fields;
}

export function saveConfigArgs(b) {
  return {
    broker_type: b.broker_type,
    base_url: b.base_url,
    username: b.username,
    password: b.password,
    gateway_address: b.gateway_address,
    client_id: b.client_id,
    account_id: b.account_id,
    allow_live: b.allow_live,
  };
}

export function saveL2Args(l) {
  return {
    remote: l.remote,
    apiKey: l.api_key,
    protocol: l.protocol,
    quicUrl: l.quic_url,
    tunnelQuicUrl: l.tunnel_quic_url,
    tunnelIbkrHost: l.tunnel_ibkr_host,
    brokerTunnel: l.broker_tunnel,
  };
}

export function saveOrderArgs(o) {
  return {
    default_order_type: o.default_order_type,
    default_quantity: o.default_quantity,
    default_tif: o.default_tif,
    default_price_offset: o.default_price_offset,
  };
}

// The editor's rows from the answer of get_hotkeys.
export function hotkeyRowsFrom(answer) {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((b) => b && typeof b === 'object')
    .map((b) => {
      const row = { key: b.key ?? '', action: b.action ?? '' };
      if ('quantity' in b) row.quantity = b.quantity;
      if ('price_offset' in b) row.price_offset = b.price_offset;
      return row;
    });
}

// The bindings to save: rows with a non-blank key, in order, the key normalised, the rest as it stands
// (a number field never typed stays absent, an emptied one is null).
export function hotkeysToSave(rows) {
  return rows
    .filter((r) => String(r.key ?? '').trim() !== '')
    .map((r) => {
      const b = { key: normalizeHotkey(r.key), action: r.action };
      if (r.quantity !== undefined) b.quantity = r.quantity;
      if (r.price_offset !== undefined) b.price_offset = r.price_offset;
      return b;
    });
}

export const newHotkeyRow = () => ({ key: '', action: 'limit_buy' });

// Whether Save may be pressed on a tab: never while saving, and only once every group that the tab
// saves has been read.
export function canSave(tab, loaded, saving) {
  if (saving) return false;
  if (tab === 'broker') return loaded.broker && loaded.l2;
  if (tab === 'orders') return loaded.orders;
  if (tab === 'hotkeys') return loaded.hotkeys;
  return false;
}
