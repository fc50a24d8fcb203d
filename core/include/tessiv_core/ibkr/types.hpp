// Conversions of TWS records into the normalised broker records. Pure: they never fail, log or
// block, and every output text is a fresh copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessiv_core/ibkr/records.hpp"
#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/order.hpp"

namespace tessiv_core::ibkr::types {

// "PreSubmitted" -> "PENDING", "Submitted" -> "WORKING", ...; any other text upper-cased.
std::string normalize_order_status(std::string_view status);

// The status the adapter gives an order that TWS refused with only an error message about it.
inline constexpr std::string_view REJECTED_STATUS = "Rejected";

// True for the TWS statuses after which nothing more happens to an order: "Filled",
// "Cancelled", "ApiCancelled", "Inactive" and REJECTED_STATUS (exact, case-sensitive).
bool is_final_order_status(std::string_view status);

// An open order, completed by the last known status of that order when there is one.
// `finalStatus` is true when that status is final, absent otherwise.
Order order_from_ibkr(const OpenOrderRecord& order, const OrderStatusRecord* status);

// A managed account id; only ids beginning with "DU" are paper accounts.
Account account_from_ibkr(std::string_view account_id);

// One position of the account asked for; nothing for another account's record or a flat one.
std::optional<Position> position_from_ibkr(const PositionRecord& record, std::string_view account_id);

}  // namespace tessiv_core::ibkr::types
