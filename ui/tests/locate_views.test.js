import { describe, expect, it } from 'vitest';
import { locateRequest, locateRow, statusClass } from '../src/lib/locate_views.js';

describe('short-locate rows', () => {
  it('shows a quoted request with its quote and both actions', () => {
    const row = locateRow({
      id: 'L1', symbol: 'AAPL', requestedQuantity: 1000, status: 'QUOTED',
      quote: { ratePerShare: 0.0125, totalCost: 12.5, availableQuantity: 1000, expiresAt: '2026-01-02T15:00:00Z' },
    });
    expect(row).toMatchObject({ symbol: 'AAPL', qty: '1000', statusCls: 'status-quoted', rate: '0.0125', actions: true });
    expect(row.detail).toBe('Avail: 1000 | Cost: $12.50 | Expires: 2026-01-02T15:00:00Z');
  });
  it('leaves absent quote parts empty', () => {
    expect(locateRow({ status: 'QUOTED', quote: { ratePerShare: 0.01, totalCost: 1 } }).detail).toBe('Avail:  | Cost: $1.00 | Expires: ');
  });
  it.each([
    ['PENDING', 'status-pending'],
    ['ACCEPTED', 'status-accepted'],
    ['DECLINED', 'status-failed'],
    ['EXPIRED', 'status-failed'],
    ['FAILED', 'status-failed'],
    ['SOMETHING', ''],
    [null, ''],
  ])('status %s has class "%s"', (s, cls) => expect(statusClass(s)).toBe(cls));
  it('shows a pending request without quote or actions', () => {
    const row = locateRow({ id: 2, symbol: 'X', requestedQuantity: 5, status: 'PENDING', quote: null });
    expect(row).toMatchObject({ rate: '-', actions: false, detail: null });
    expect(locateRow({ status: 'EXPIRED', quote: { ratePerShare: 1 } })).toMatchObject({ actions: false, detail: null });
  });
});

describe('short-locate request', () => {
  it.each([
    [' aapl ', 150.5, 'NITE', { symbol: 'AAPL', quantity: 150.5, destination: 'NITE' }],
    ['aapl', 0.4, 'NITE', { symbol: 'AAPL', quantity: 0.4, destination: 'NITE' }],
    ['aapl', 0, 'NITE', null],
    ['aapl', -5, 'NITE', null],
    ['aapl', null, 'NITE', null],
    ['  ', 100, 'NITE', null],
    ['aapl', 100, '', null],
  ])('%j %j %j', (s, q, d, args) => expect(locateRequest(s, q, d)).toEqual(args));
});
