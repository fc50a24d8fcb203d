// Prices on the tick: the page rounds exactly as the back end does. Both read one table of cases
// (the back end's test reads the same file), so both give the same answers.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { belowSmallestTick, tickPrice } from '../src/lib/prices.js';

const table = JSON.parse(readFileSync(new URL('../../core/tests/data/price_ticks.json', import.meta.url), 'utf8'));

describe('prices on the tick', () => {
  it('reads the shared table', () => expect(table.cases.length).toBeGreaterThan(20));
  it.each(table.cases)('%j goes out on its tick', (c) => expect(tickPrice(c.price)).toBe(c.tick));
  it.each(table.cases)('%j is refused only when its tick is 0', (c) => {
    expect(belowSmallestTick(c.price)).toBe(c.refused ?? null);
  });
  it.each([NaN, Infinity, -Infinity, '0.00004', null, undefined])('leaves %s as given, unrefused', (v) => {
    expect(tickPrice(v)).toBe(v);
    expect(belowSmallestTick(v)).toBeNull();
  });
});
