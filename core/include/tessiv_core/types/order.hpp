// Orders and open positions as the broker reports them. Texts such as statuses, sides and order
// types are kept as the adapter gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessiv_core/types/raw_json.hpp"

namespace tessiv_core {

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> position_effect;  // "positionEffect"
  std::optional<double> price;
  std::optional<double> leg_ratio;
  std::optional<double> quantity;
  std::optional<double> filled_quantity;
  std::optional<double> remaining_quantity;
  std::optional<double> average_price;

  bool operator==(const OrderLeg&) const = default;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> order_id;  // string or number on the wire, always text here
  std::optional<std::string> order_code;
  std::optional<std::int64_t> version;
  std::optional<std::string> client_order_id;
  std::optional<std::string> action_code;
  std::optional<std::int64_t> leg_count;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> final_status;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issue_time;
  std::optional<std::string> transaction_time;
  std::optional<std::string> order_chain_id;  // string or number on the wire
  std::optional<double> quantity;
  std::optional<double> limit_price;
  std::optional<double> average_price;
  std::optional<double> filled_quantity;
  std::optional<double> remaining_quantity;
  std::optional<std::string> time_in_force;
  // Read from the broker but never written out.
  std::optional<RawJson> instruments;
  std::optional<std::int64_t> created_time;
  std::optional<std::int64_t> modified_time;
  std::optional<std::int64_t> last_fill_time;

  bool operator==(const Order&) const = default;
};

struct PositionKey {
  std::optional<std::string> instrument_id;  // string or number on the wire
  std::optional<std::string> position_code;

  bool operator==(const PositionKey&) const = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> account_id;
  std::optional<PositionKey> position_key;
  std::optional<double> quantity;  // > 0 long, < 0 short
  std::optional<double> cost;
  std::optional<double> cost_basis;
  std::optional<double> open_cost;
  std::optional<double> margin_rate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modified_time;
  std::optional<std::string> user_login;
  std::optional<RawJson> take_profit;
  std::optional<RawJson> stop_loss;
  std::optional<std::string> symbol;

  bool operator==(const Position&) const = default;
};

}  // namespace tessiv_core
