// The TWS records the Interactive Brokers adapter reads, reduced to the members it uses. The
// adapter fills them from the TWS API client's own records, so the mapping to the normalised
// records can be stated (and tested) without a TWS session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessiv_core::ibkr {

// One open order as TWS reports it, with the status of its own order state.
struct OpenOrderRecord {
  std::int32_t order_id = 0;
  std::string symbol;   // contract symbol
  std::string account;  // the order's account code
  std::string action;   // "BUY", "SELL", "SSHORT", "SLONG"
  double total_quantity = 0;
  std::string order_type;  // "MKT", "LMT", "STP", "STP LMT", ...
  std::optional<double> limit_price;
  std::string tif;           // "DAY", "GTC", "IOC", "GTD", "OPG", "FOK", "DTC", "AUC"
  std::string state_status;  // the order state's status text

  bool operator==(const OpenOrderRecord&) const = default;
};

// The latest progress of one order.
struct OrderStatusRecord {
  std::int32_t order_id = 0;
  std::string status;
  double filled = 0;
  double remaining = 0;
  double average_fill_price = 0;

  bool operator==(const OrderStatusRecord&) const = default;
};

// One position of one account.
struct PositionRecord {
  std::string account;
  std::int32_t contract_id = 0;
  std::string symbol;
  double position = 0;      // negative for a short position
  double average_cost = 0;  // 0 when TWS sent none

  bool operator==(const PositionRecord&) const = default;
};

}  // namespace tessiv_core::ibkr
