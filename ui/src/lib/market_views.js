// What the depth ladder, the statistics bar and the time-and-sales list show, as plain values computed
// from the page store. The components only place these texts and classes; keeping them here lets the
// formats be checked without a window.
import { fmt2, fmtSize, signedPlain } from './format.js';

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// The spread in the ladder's header ("Sprd 0.0100"), or null when there is none to show.
export function spreadText(depthData) {
  const spread = depthData?.spread;
  if (!isNumber(spread)) return null;
  return 'Sprd ' + spread.toFixed(4);
}

// The ladder's body: which of its three states the panel is in.
export function ladderBody(l2Connected, depthData) {
  if (!l2Connected) return 'idle';
  if (!depthData) return 'waiting';
  return 'book';
}

// The book that may be shown and priced from: the last "depth-update" of the current symbol's
// connected level-2 feed, or null (no feed, a level-1 feed, a lost feed, another symbol's book).
export function liveBook(store) {
  const book = store?.depthData;
  if (!book || !store.l2Connected || store.dataLevel !== 'l2') return null;
  if (!store.depthFeed || book.symbol !== store.depthFeed || store.depthFeed !== store.l2Symbol) return null;
  return book;
}

// The band line's two texts.
export function luldTexts(luldData) {
  return { up: 'LU ' + fmt2(luldData?.limitUp), down: 'LD ' + fmt2(luldData?.limitDown) };
}

const levelCells = (level) =>
  level ? { price: fmt2(level.price), size: fmtSize(level.total_size) } : { price: '', size: '' };

// The ladder's rows: row i pairs the i-th bid level with the i-th ask level (by position, not by
// price); a side without a level at i gives two empty cells.
export function ladderRows(depthData) {
  const bids = Array.isArray(depthData?.bids) ? depthData.bids : [];
  const asks = Array.isArray(depthData?.asks) ? depthData.asks : [];
  const n = Math.max(bids.length, asks.length);
  const rows = new Array(n);
  for (let i = 0; i < n; i++) {
    const bid = levelCells(bids[i]);
    const ask = levelCells(asks[i]);
    rows[i] = { bidSize: bid.size, bidPrice: bid.price, askPrice: ask.price, askSize: ask.size };
  }
  return rows;
}

// The colour class of a figure against its neutral value.
export function signClass(value, neutral = 0) {
  if (!isNumber(value)) return '';
  if (value > neutral) return 'positive';
  if (value < neutral) return 'negative';
  return '';
}

// The seven items of the statistics bar.
export function statsView(d) {
  const pressure = isNumber(d?.pressure) ? d.pressure : null;
  const z = isNumber(d?.pressure_z) ? d.pressure_z : null;
  const sum = (v) => ({ text: isNumber(v) ? signedPlain(v) : '--', cls: signClass(v) });
  return {
    pressure: { text: (pressure === null ? '--' : pressure.toFixed(2)) + ' ', cls: signClass(pressure, 1) },
    z: z === null ? null : '(z=' + z.toFixed(1) + ')',
    cum100: sum(d?.cum100),
    cum20: sum(d?.cum20),
    cum5: sum(d?.cum5),
    up: String(d?.upticks ?? 0) + '↑',
    down: String(d?.downticks ?? 0) + '↓',
    volume: fmtSize(d?.total_volume),
    vwap: isNumber(d?.vwap) && d.vwap > 0 ? d.vwap.toFixed(2) : '--',
  };
}

const text = (v) => (v === undefined || v === null ? '' : String(v));

// One row of the time-and-sales list.
export function tradeRow(t) {
  return { time: text(t?.time), price: fmt2(t?.price), size: fmtSize(t?.size), exchange: text(t?.exchange) };
}
