#pragma once
// Blocking TWS / IB Gateway client: one TCP connection, a reader thread of its own, and calls
// that block the caller's thread.
//
// Shared by std::shared_ptr: dropping the last reference closes the socket, stops the reader
// thread and ends every subscription of the session (their blocking reads return at once).
// Every call is safe from any thread. Shared requests without a request id of their own (all open
// orders, positions) are serialised: a second one waits until the first is released, so two
// callers never read each other's answers.

#include "platform/tws/error.hpp"
#include "platform/tws/records.hpp"
#include "platform/tws/subscription.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tws {

struct ClientOptions {
  // From the TCP connect to the next valid id: a peer that stays silent longer is given up.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Longest silence allowed while a request still waits for (the end of) its answer.
  std::chrono::milliseconds request_timeout{30'000};
};

namespace detail {
class Session;
}

class Client {
 public:
  // Connects to "host:port" (every resolved address is tried in turn), speaks the handshake with
  // the client id, and returns once TWS has sent the next valid order id. Servers below
  // kServerVersion are refused.
  static tl::expected<std::shared_ptr<Client>, Error> connect(std::string_view address, std::int32_t client_id,
                                                              const ClientOptions& options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  const std::string& connection_time() const;
  std::int32_t client_id() const;
  // False once the connection is lost.
  bool is_connected() const;
  // When bytes last arrived from TWS on this connection (at first: the end of the handshake).
  // With request_current_time() it tells whether TWS still answers.
  std::chrono::steady_clock::time_point last_received() const;

  // The account codes TWS manages, in TWS's order, without empty entries (asked again when the
  // handshake brought none).
  tl::expected<std::vector<std::string>, Error> managed_accounts();

  // A fresh order id: starts at TWS's next valid id, one more per call.
  std::int32_t next_order_id();

  // Sends the order and returns without waiting for any answer; its progress arrives on
  // order_updates().
  tl::expected<void, Error> place_order(std::int32_t order_id, const ContractSpec& contract, const OrderTicket& order);

  // From now on place_order, cancel_order and request_current_time write nothing and fail with
  // ErrorKind::Stopped. The check is made under the connection's write lock, right before the
  // bytes would go out, so a call waiting for that lock (behind a slow write) does not write
  // either; a call already writing completes. Never blocks; other requests go on.
  void stop_orders() noexcept;

  // Gives the connection up at once, as one whose peer no longer answers: every subscription
  // and every request still waiting for its answer ends with ErrorKind::Closed and `why`, a
  // write blocked on a peer that reads nothing returns, and the socket is shut down; later
  // requests fail. Never waits on TWS.
  void abandon(const std::string& why);
  // TWS's current-time request, a keep-alive: TWS answers at once with its time, which moves
  // last_received() (the answer itself is not handed on). Never waits: when the connection is
  // busy writing another request, or the socket takes no byte at once (TWS reads nothing),
  // nothing is written and it fails with ErrorKind::Busy. Held back once stop_orders() has run.
  tl::expected<void, Error> request_current_time();

  // Sends the cancel and returns the order's responses: its statuses and TWS's messages about
  // it. The stream ends after a status "Cancelled" or "ApiCancelled", after an error that is not
  // informational, or after the request timeout.
  tl::expected<Subscription<CancelItem>, Error> cancel_order(std::int32_t order_id,
                                                             std::string_view manual_cancel_time = {});

  // Every order message of the session: open orders, statuses, executions, commission reports,
  // and TWS's messages about orders. Never times out; ends with the connection.
  tl::expected<Subscription<OrderUpdate>, Error> order_updates();

  // All open orders of the session (shared request), then OpenOrdersEnd; the stream ends after
  // the end marker.
  tl::expected<Subscription<OpenOrdersItem>, Error> all_open_orders();

  // Positions of every account (shared request): records, PositionsEnd, later changes.
  // Releasing it cancels the request.
  tl::expected<Subscription<PositionsItem>, Error> positions();

  // Account summary of a group for the given comma-joined tags: values, AccountSummaryEnd,
  // later changes. Releasing it cancels the request.
  tl::expected<Subscription<AccountSummaryItem>, Error> account_summary(std::string_view group, std::string_view tags);

  // Daily P&L of an account (empty model code for none). Releasing it cancels the request.
  tl::expected<Subscription<PnlItem>, Error> pnl(std::string_view account, std::string_view model_code = {});

  // Contracts whose symbol or name matches the pattern, in TWS's order.
  tl::expected<std::vector<SymbolMatch>, Error> matching_symbols(std::string_view pattern);

  // Every contract-details entry up to TWS's end marker; a TWS error for the request fails.
  tl::expected<std::vector<ContractInfo>, Error> contract_details(const ContractSpec& contract);

  // Market-depth rows. Releasing it cancels the request.
  tl::expected<Subscription<DepthItem>, Error> market_depth(const ContractSpec& contract, std::int32_t rows,
                                                            bool smart_depth);

  // Tick-by-tick trades of kind "Last" or "AllLast". Releasing it cancels the request.
  tl::expected<Subscription<TradeItem>, Error> tick_by_tick_trades(const ContractSpec& contract,
                                                                   std::string_view kind = "AllLast",
                                                                   std::int32_t number_of_ticks = 0,
                                                                   bool ignore_size = false);

  // Market-data ticks with the given generic tick list ("233" for RT volume). Releasing it
  // cancels the request.
  tl::expected<Subscription<MarketDataItem>, Error> market_data(const ContractSpec& contract,
                                                                std::string_view generic_ticks, bool snapshot = false,
                                                                bool regulatory_snapshot = false);

  explicit Client(std::shared_ptr<detail::Session> session);  // use connect()

 private:
  std::shared_ptr<detail::Session> session_;
};

}  // namespace platform::tws
