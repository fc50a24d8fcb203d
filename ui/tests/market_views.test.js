import { describe, expect, it } from 'vitest';
import { ladderBody, ladderRows, luldTexts, spreadText, statsView, tradeRow } from '../src/lib/market_views.js';

const lvl = (price, total_size) => ({ price, total_size, exchanges: [] });

describe('depth ladder', () => {
  it.each([
    [{ spread: 0.01 }, 'Sprd 0.0100'],
    [{ spread: 0.005 }, 'Sprd 0.0050'],
    [{ spread: null }, null],
    [null, null],
  ])('spread of %j shows %s', (d, shown) => expect(spreadText(d)).toBe(shown));

  it.each([
    [false, { bids: [] }, 'idle'],
    [true, null, 'waiting'],
    [true, { bids: [] }, 'book'],
  ])('connected %s with %j shows the %s body', (c, d, body) => expect(ladderBody(c, d)).toBe(body));

  it('pairs levels by position and leaves a missing side empty', () => {
    const rows = ladderRows({ bids: [lvl(12.3, 1500), lvl(12.29, 999)], asks: [lvl(12.31, 2_500_000), lvl(12.32, 0), lvl(12.4, 1), lvl(13, 5), lvl(14, 6)] });
    expect(rows).toHaveLength(5);
    expect(rows[0]).toEqual({ bidSize: '1.5K', bidPrice: '12.30', askPrice: '12.31', askSize: '2.50M' });
    expect(rows[1]).toEqual({ bidSize: '999', bidPrice: '12.29', askPrice: '12.32', askSize: '--' });
    expect(rows[2]).toEqual({ bidSize: '', bidPrice: '', askPrice: '12.40', askSize: '1' });
  });

  it('shows three bids without asks as three rows with empty ask cells', () => {
    const rows = ladderRows({ bids: [lvl(1, 1), lvl(2, 2), lvl(3, 3)], asks: [], spread: null });
    expect(rows.map((r) => [r.askPrice, r.askSize])).toEqual([['', ''], ['', ''], ['', '']]);
  });

  it('shows the band with "--" for a missing limit', () => {
    expect(luldTexts({ limitUp: 10.5, limitDown: 9.5 })).toEqual({ up: 'LU 10.50', down: 'LD 9.50' });
    expect(luldTexts({ limitUp: null, limitDown: 9.5 }).up).toBe('LU --');
  });
});

describe('statistics bar', () => {
  const base = { pressure: 1, pressure_z: null, cum100: 0, cum20: 0, cum5: 0, upticks: 0, downticks: 0, total_volume: 0, vwap: 0 };
  it.each([
    [{ pressure: 1.25, pressure_z: 0.84 }, '1.25 ', 'positive', '(z=0.8)'],
    [{ pressure: 0.8, pressure_z: null }, '0.80 ', 'negative', null],
    [{ pressure: 1 }, '1.00 ', '', null],
  ])('pressure %j', (patch, text, cls, z) => {
    const v = statsView({ ...base, ...patch });
    expect(v.pressure).toEqual({ text, cls });
    expect(v.z).toBe(z);
  });

  it('signs the sums and colours them against zero', () => {
    const v = statsView({ ...base, cum100: 2.5, cum20: 0, cum5: -0.4 });
    expect(v.cum100).toEqual({ text: '+2.50', cls: 'positive' });
    expect(v.cum20).toEqual({ text: '+0.00', cls: '' });
    expect(v.cum5).toEqual({ text: '-0.40', cls: 'negative' });
  });

  it.each([
    [{ upticks: 3, downticks: 7 }, 'up', '3↑'],
    [{ upticks: 3, downticks: 7 }, 'down', '7↓'],
    [{ total_volume: 0 }, 'volume', '--'],
    [{ total_volume: null }, 'volume', '--'],
    [{ total_volume: 1_234_567 }, 'volume', '1.23M'],
    [{ vwap: 0 }, 'vwap', '--'],
    [{ vwap: null }, 'vwap', '--'],
    [{ vwap: 15.456 }, 'vwap', '15.46'],
  ])('%j shows %s as %s', (patch, key, shown) => expect(statsView({ ...base, ...patch })[key]).toBe(shown));
});

describe('time and sales', () => {
  it.each([
    [{ time: '09:30:01', price: 12.3, size: 100, exchange: 'NSDQ' }, { time: '09:30:01', price: '12.30', size: '100', exchange: 'NSDQ' }],
    [{ time: 't', price: null, size: 2500, exchange: '<b>X</b>' }, { time: 't', price: '--', size: '2.5K', exchange: '<b>X</b>' }],
  ])('%j', (t, row) => expect(tradeRow(t)).toEqual(row));
});
