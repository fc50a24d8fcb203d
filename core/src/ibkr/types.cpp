/*
 * Maps the broker's open-order, status, account and position records onto the application's Order,
 * Account and Position types. Along the way it translates broker status, order-type and
 * time-in-force codes into the application's names. When order_from_ibkr is given a separate
 * status record, that record supplies the status and fill figures in place of the open order's own
 * state. position_from_ibkr keeps only records of the requested account with a non-zero position.
 */
#include "tessiv_core/ibkr/types.hpp"

#include <cmath>

#include <platform/text/unicode_case.hpp>

namespace tessiv_core::ibkr::types {

// Several broker states fold into one, so "PreSubmitted" becomes "PENDING". Any status not listed
// is passed through upper-cased: "Unknown" becomes "UNKNOWN".
std::string normalize_order_status(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  return platform::text::to_upper_unicode(status);
}

// Takes the raw broker status, not the normalized one. Besides the broker's own final states it
// also accepts REJECTED_STATUS.
bool is_final_order_status(std::string_view status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive" ||
         status == REJECTED_STATUS;
}

namespace {

std::string order_type_name(const std::string& code) {
  if (code == "MKT") return "MARKET";
  if (code == "LMT") return "LIMIT";
  if (code == "STP") return "STOP";
  if (code == "STP LMT") return "STOP_LIMIT";
  return code;
}

// Any other code, including an empty one, is reported as DAY.
std::string tif_name(const std::string& code) {
  if (code == "GTC" || code == "IOC" || code == "GTD") return code;
  return "DAY";
}

}  // namespace

Order order_from_ibkr(const OpenOrderRecord& order, const OrderStatusRecord* status) {
  Order o;
  const std::string id = std::to_string(order.order_id);
  o.account = order.account;
  o.order_id = id;
  o.type = order_type_name(order.order_type);
  o.instrument = order.symbol;
  // A given status record wins over the status carried inside the open order.
  const std::string& tws_status = status ? status->status : order.state_status;
  o.status = normalize_order_status(tws_status);
  if (is_final_order_status(tws_status)) o.final_status = true;
  // Any action other than "BUY", including an empty one, is reported as SELL.
  o.side = order.action == "BUY" ? "BUY" : "SELL";
  o.tif = tif_name(order.tif);
  o.order_chain_id = id;
  o.quantity = order.total_quantity;
  o.limit_price = order.limit_price;
  if (status) {
    // A zero or negative average fill price leaves average_price unset.
    if (status->average_fill_price > 0) o.average_price = status->average_fill_price;
    o.filled_quantity = status->filled;
    o.remaining_quantity = status->remaining;
  }
  o.time_in_force = o.tif;
  return o;
}

Account account_from_ibkr(std::string_view account_id) {
  Account a;
  a.id = std::string(account_id);
  a.account_code = std::string(account_id);
  // Accounts whose code starts with "DU" are marked as paper money, and the currency is always
  // USD.
  a.paper_money = account_id.starts_with("DU");
  a.currency = "USD";
  return a;
}

std::optional<Position> position_from_ibkr(const PositionRecord& record, std::string_view account_id) {
  if (record.account != account_id) return std::nullopt;
  if (record.position == 0) return std::nullopt;  // NaN is kept: it compares unequal
  Position p;
  p.uid = record.account + "-" + std::to_string(record.contract_id);
  p.account_id = record.account;
  p.position_key = PositionKey{std::to_string(record.contract_id), record.symbol};
  p.quantity = record.position;
  // Cost uses the absolute quantity while quantity keeps its sign. A short of -10 at average cost
  // 5 gives quantity -10 and cost 50.
  p.cost = std::fabs(record.position) * record.average_cost;
  p.cost_basis = record.average_cost;
  p.symbol = record.symbol;
  return p;
}

}  // namespace tessiv_core::ibkr::types
