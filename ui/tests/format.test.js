import { describe, expect, it } from 'vitest';
import { fmt2, fmtQty, fmtSize, signed2, signedPlain } from '../src/lib/format.js';

describe('formatters', () => {
  it.each([
    // [formatter, value, shown]
    [fmt2, null, '--'],
    [fmt2, undefined, '--'],
    [fmt2, 0, '0.00'],
    [fmt2, 10.005, '10.01'],
    [fmt2, -3.1, '-3.10'],
    [fmt2, NaN, '--'],
    [fmtSize, null, '--'],
    [fmtSize, 0, '--'],
    [fmtSize, 999, '999'],
    [fmtSize, 999.6, '1000'],
    [fmtSize, 1000, '1.0K'],
    [fmtSize, 12345, '12.3K'],
    [fmtSize, 999999, '1000.0K'],
    [fmtSize, 1000000, '1.00M'],
    [fmtSize, 2500000, '2.50M'],
    [fmtSize, -1500, '-1500'],
    [fmtSize, 0.4, '0'],
    [fmtSize, -0.4, '0'],
    [signed2, null, '--'],
    [signed2, 0, '+0.00'],
    [signed2, 1.5, '+1.50'],
    [signed2, -1.5, '-1.50'],
    [fmtQty, null, '--'],
    [fmtQty, 100, '100'],
    [fmtQty, -5, '-5'],
    [fmtQty, 0.5, '0.50'],
    [fmtQty, 1.234, '1.23'],
    [signedPlain, 0, '+0.00'],
    [signedPlain, -0.25, '-0.25'],
    [signedPlain, 12, '+12.00'],
  ])('%o(%o) shows %o', (f, v, want) => {
    expect(f(v)).toBe(want);
  });
});
