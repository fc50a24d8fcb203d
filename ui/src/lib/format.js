// Number formatters shared by every view. An absent value (null, undefined, or anything that is not a
// finite number) shows as "--".

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// Two decimals.
export function fmt2(v) {
  return isNumber(v) ? v.toFixed(2) : '--';
}

// A size: "--" when absent or zero; millions with two decimals and "M", thousands with one decimal
// and "K", else the nearest whole number (negative sizes included).
export function fmtSize(v) {
  if (!isNumber(v) || v === 0) return '--';
  if (v >= 1_000_000) return (v / 1_000_000).toFixed(2) + 'M';
  if (v >= 1_000) return (v / 1_000).toFixed(1) + 'K';
  return String(Math.round(v) || 0);
}

// Two decimals with a leading "+" for zero and positive numbers; "--" when absent.
export function signed2(v) {
  return isNumber(v) ? signedPlain(v) : '--';
}

// A quantity: whole numbers without decimals, others with two.
export function fmtQty(v) {
  if (!isNumber(v)) return '--';
  return Number.isInteger(v) ? String(v) : v.toFixed(2);
}

// Like signed2, for a value that is always there.
export function signedPlain(v) {
  return (v >= 0 ? '+' : '') + Number(v).toFixed(2);
}
