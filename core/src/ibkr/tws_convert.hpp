// The TWS client's records reduced to the adapter's own.
#pragma once

#include <string>

#include <platform/tws/records.hpp>

#include "tessiv_core/debug.hpp"
#include "tessiv_core/ibkr/records.hpp"

namespace tessiv_core::ibkr {

// Braced initialization fills the adapter record by position, so its members must stay in this
// order. Only the symbol is taken from the nested contract.
inline OpenOrderRecord from_tws(const platform::tws::OpenOrderRecord& o) {
  return OpenOrderRecord{o.order_id,   o.contract.symbol, o.account,       o.action, o.total_quantity,
                         o.order_type, o.limit_price,     o.time_in_force, o.status};
}

// The order status is copied field for field, with nothing translated at this stage.
inline OrderStatusRecord from_tws(const platform::tws::OrderStatusRecord& s) {
  return OrderStatusRecord{s.order_id, s.status, s.filled, s.remaining, s.average_fill_price};
}

// A position keeps only the nested contract's id and symbol; other contract details are dropped.
inline PositionRecord from_tws(const platform::tws::PositionRecord& p) {
  return PositionRecord{p.account, p.contract.contract_id, p.contract.symbol, p.position, p.average_cost};
}

// "[ibkr] " troubleshooting lines are always written.
inline void ibkr_line(std::string_view text) { debug_line(std::string("[ibkr] ").append(text)); }

}  // namespace tessiv_core::ibkr
