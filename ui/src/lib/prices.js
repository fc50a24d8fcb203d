// Order prices as brokers take them. The page and the back end round prices with one rule, checked
// against one table of cases (core/tests/data/price_ticks.json) on both sides.

// A number as its shortest decimal text that reads back as the same number, never with an exponent:
// 1e-7 is "0.0000001", 1e21 is "1000000000000000000000".
function plainDecimal(value) {
  const text = String(value); // the shortest round-trip digits, with an exponent below 1e-6 and from 1e21
  const m = /^(-?)(\d+)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!m) return text;
  const [, sign, whole, fraction = '', exponent] = m;
  const digits = whole + fraction;
  const point = whole.length + Number(exponent);
  if (point <= 0) return `${sign}0.${'0'.repeat(-point)}${digits}`;
  if (point >= digits.length) return sign + digits + '0'.repeat(point - digits.length);
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

// An order price on the instrument's price increment: a whole cent from 1 up, 0.0001 below 1
// (brokers refuse any other price). The price is rounded as its shortest decimal text reads, halves
// up: the sum of a book price and an offset, a binary fraction such as 188.57000000000002, goes out
// as 188.57, and 1.005 (stored a hair below) as 1.01. A price of 0 or less, or no number, is left as
// given (the broker judges it).
export function tickPrice(price) {
  if (typeof price !== 'number' || !Number.isFinite(price) || !(price > 0)) return price;
  const places = price >= 1 ? 2 : 4;
  const text = plainDecimal(price);
  const dot = text.indexOf('.');
  if (dot < 0 || text.length - dot - 1 <= places) return price; // already on the tick
  const kept = text.slice(0, dot + 1 + places).split('');
  if (text[dot + 1 + places] >= '5') {
    // One unit in the last place kept, carried leftwards over nines (and the point).
    let i = kept.length;
    for (;;) {
      if (i === 0) {
        kept.unshift('1');
        break;
      }
      i -= 1;
      if (kept[i] === '.') continue;
      if (kept[i] !== '9') {
        kept[i] = String(Number(kept[i]) + 1);
        break;
      }
      kept[i] = '0';
    }
  }
  return Number(kept.join(''));
}

// Why a positive price cannot go out: its tick is 0 ("price 0.00004 is below the smallest tick
// 0.0001"; a SELL limit at 0 would sell at any price). Null for any other price, and for a price of
// 0 or less given as such or no number at all (those keep their own handling).
export function belowSmallestTick(price) {
  if (typeof price !== 'number' || !Number.isFinite(price) || !(price > 0)) return null;
  if (tickPrice(price) > 0) return null;
  return `price ${plainDecimal(price)} is below the smallest tick 0.0001`;
}

// Why an order at this price is not sent, as the trading status line shows it ("Limit sell not
// sent: price 0.00004 is below the smallest tick 0.0001" for `what` "Limit sell"), or null.
export function priceRefusal(what, price) {
  const why = belowSmallestTick(price);
  return why === null ? null : `${what} not sent: ${why}`;
}
