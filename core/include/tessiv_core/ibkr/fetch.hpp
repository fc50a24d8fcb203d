// Complete reads of an account's current state through a connected TWS client. Each call opens
// one request, reads it to its end marker and releases it; nothing survives the call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/tws/client.hpp>

#include "tessiv_core/error.hpp"
#include "tessiv_core/ibkr/records.hpp"
#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/order.hpp"

namespace tessiv_core::ibkr {

// How long a fetch waits for TWS. By default the TWS client's own request timeout bounds it.
struct FetchWait {
  // Longest wait for each item of the answer, the first one included.
  std::optional<std::chrono::milliseconds> silence;
  // Set to true when the answer stopped because TWS stayed silent that long.
  bool* went_silent = nullptr;
};

// The open positions of one account (other accounts' and flat positions left out). A request
// that cannot be sent, or an answer that stops before its end marker, is an error: a partial or
// empty list would read as positions that are gone.
Result<std::vector<Position>> fetch_positions(platform::tws::Client& client, const std::string& account_id,
                                              const FetchWait& wait = {});

// One open order with the last status that arrived before it in the same answer.
struct OpenOrderEntry {
  OpenOrderRecord order;
  std::optional<OrderStatusRecord> status;
};

// Every open order of the TWS session, of every account, in arrival order; errors as above.
Result<std::vector<OpenOrderEntry>> fetch_open_order_records(platform::tws::Client& client, const FetchWait& wait = {});
Result<std::vector<Order>> fetch_open_orders(platform::tws::Client& client);

// The account summary of one account as metrics; nothing when no numeric value arrived (also
// when the request cannot be made). Never fails.
std::optional<AccountMetrics> fetch_account_summary(platform::tws::Client& client, const std::string& account_id,
                                                    const FetchWait& wait = {});

}  // namespace tessiv_core::ibkr
