// What the short-locate window shows and sends, as plain values.
const present = (v) => v !== undefined && v !== null;
const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

export function statusClass(status) {
  switch (status) {
    case 'QUOTED':
      return 'status-quoted';
    case 'ACCEPTED':
      return 'status-accepted';
    case 'PENDING':
      return 'status-pending';
    case 'DECLINED':
    case 'EXPIRED':
    case 'FAILED':
      return 'status-failed';
    default:
      return '';
  }
}

const text = (v) => (present(v) ? String(v) : '');

// One row of the request list; detail is the quote line under a quoted row, or null.
export function locateRow(r) {
  const quote = r?.quote && typeof r.quote === 'object' ? r.quote : null;
  const quoted = r?.status === 'QUOTED';
  return {
    id: r?.id,
    symbol: text(r?.symbol),
    qty: text(r?.requestedQuantity),
    status: text(r?.status),
    statusCls: statusClass(r?.status),
    rate: quote && isNumber(quote.ratePerShare) ? quote.ratePerShare.toFixed(4) : '-',
    actions: quoted,
    detail:
      quoted && quote
        ? 'Avail: ' + text(quote.availableQuantity) +
          ' | Cost: $' + (isNumber(quote.totalCost) ? quote.totalCost.toFixed(2) : '') +
          ' | Expires: ' + text(quote.expiresAt)
        : null,
  };
}

// The arguments of request_short_locate, or null when nothing may be sent.
export function locateRequest(symbol, quantity, destination) {
  const sym = String(symbol ?? '').trim();
  if (sym === '' || !isNumber(quantity) || quantity <= 0 || !destination) return null;
  return { symbol: sym.toUpperCase(), quantity, destination };
}
