// Key strings, the live table of key bindings and their labels.
import { getHotkeys } from './api.js';

// What Shift gives on a US keyboard, from the unshifted key.
export const SHIFT_MAP = Object.freeze({
  1: '!', 2: '@', 3: '#', 4: '$', 5: '%', 6: '^', 7: '&', 8: '*', 9: '(', 0: ')',
  '-': '_', '=': '+', '[': '{', ']': '}', '\\': '|', ';': ':', "'": '"', ',': '<', '.': '>',
  '/': '?', '`': '~',
});
const SHIFTED = new Set(Object.values(SHIFT_MAP));

export const BUILTIN_HOTKEYS = Object.freeze(
  [
    ['c', 'connect'],
    ['d', 'disconnect'],
    ['o', 'toggle_orders'],
    ['r', 'refresh'],
    ['b', 'toggle_depth'],
    ['?', 'help'],
    ['l', 'toggle_locates'],
  ].map(([key, action]) => Object.freeze({ key, action })),
);

export const APP_ACTIONS = Object.freeze([
  'connect', 'disconnect', 'toggle_orders', 'toggle_depth', 'refresh', 'help', 'config', 'close',
  'toggle_locates',
]);

export const ACTION_LABELS = Object.freeze({
  connect: 'Connect broker',
  disconnect: 'Disconnect broker',
  toggle_orders: 'Toggle positions/orders',
  refresh: 'Refresh',
  help: 'Show hotkeys',
  config: 'Settings',
  close: 'Close window',
  toggle_depth: 'Toggle Depth (L1/L2)',
  toggle_locates: 'Toggle Short Locates',
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% BP Fill',
  fill_full_bp: '100% BP Fill',
});

// The key string of a keydown event: Ctrl, Alt, Shift (only with a letter A-Z: with a digit or a sign
// the value already is the shifted character), then the key's value, joined with "+".
export function keyString(e) {
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey && /^[A-Z]$/.test(e.key)) parts.push('Shift');
  parts.push(e.key);
  return parts.join('+');
}

// Whether a keydown is a press of Enter: a held key repeats its keydown, and a field that acts on
// Enter acts once per press.
export function enterPressed(e) {
  return e?.key === 'Enter' && !e.repeat;
}

// The key string a configured binding must match: "Shift+1" and "Shift+!" both become "!".
export function normalizeHotkey(text) {
  const parts = String(text).split('+');
  if (!parts.includes('Shift')) return text;
  const key = parts[parts.length - 1];
  const modifiers = parts.slice(0, -1).filter((p) => p !== 'Shift');
  let shifted;
  if (Object.hasOwn(SHIFT_MAP, key)) shifted = SHIFT_MAP[key];
  else if (SHIFTED.has(key)) shifted = key;
  else return text;
  return [...modifiers, shifted].join('+');
}

function builtinMap() {
  return new Map(BUILTIN_HOTKEYS.map((b) => [b.key, b]));
}

let hotkeyMap = builtinMap();

// Rebuilds the table from the built-in bindings and the configured ones. A configured binding on a
// built-in key takes that key's place; a refusal leaves the table as it was.
export async function loadHotkeys(fetchBindings = getHotkeys) {
  let answer;
  try {
    answer = await fetchBindings();
  } catch {
    return;
  }
  if (!Array.isArray(answer)) return;
  const next = builtinMap();
  for (const b of answer) {
    if (!b || typeof b.key !== 'string') continue;
    const key = normalizeHotkey(b.key);
    next.set(key, { ...b, key });
  }
  hotkeyMap = next;
}

export function findHotkey(key) {
  return hotkeyMap.get(key);
}

export function allHotkeys() {
  return Array.from(hotkeyMap.values());
}

export function isAppAction(action) {
  return APP_ACTIONS.includes(action);
}

const present = (v) => v !== undefined && v !== null;

// "Limit Sell (1, +0.05)", "Market Buy (100)", "Close Half".
export function hotkeyLabel(binding) {
  const label = Object.hasOwn(ACTION_LABELS, binding.action) ? ACTION_LABELS[binding.action] : String(binding.action);
  const extras = [];
  if (present(binding.quantity)) extras.push(String(binding.quantity));
  if (present(binding.price_offset) && binding.price_offset !== 0) {
    extras.push((binding.price_offset > 0 ? '+' : '') + String(binding.price_offset));
  }
  return extras.length ? `${label} (${extras.join(', ')})` : label;
}
