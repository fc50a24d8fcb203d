// Order prices as brokers take them.

// An order price on the instrument's price increment: a whole cent from 1 up, 0.0001 below 1
// (brokers refuse any other price). The sum of a book price and an offset is a binary fraction such
// as 188.57000000000002; this is the nearest price on the tick, 188.57.
export function tickPrice(price) {
  if (typeof price !== 'number' || !Number.isFinite(price)) return price;
  const steps = price >= 1 ? 100 : 10000;
  return Math.round(price * steps) / steps;
}
