#pragma once
// Asynchronous TWS / IB Gateway client on the platform runtime: the socket is read by a task on
// the given executor, and every operation is a coroutine. Same sessions, streams and rules as the
// blocking client (client.hpp): shared by std::shared_ptr, dropping the last reference closes the
// connection and ends every stream; several tasks may use one client at the same time.
// Asio appears in this header only through the coroutine and executor types.

#include "platform/tws/client.hpp"
#include "platform/tws/error.hpp"
#include "platform/tws/records.hpp"
#include "platform/tws/subscription.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tws {

namespace detail {
// Waits for the next message of a stream without blocking the thread; nothing once it ended.
boost::asio::awaitable<std::optional<Message>> take_async(std::shared_ptr<StreamCore> s);
}  // namespace detail

template <typename Item>
class AsyncSubscription : public detail::StreamHandle {
 public:
  using StreamHandle::StreamHandle;

  // The next item; nothing once the stream has ended.
  boost::asio::awaitable<std::optional<Item>> next() {
    while (core_) {
      auto core = core_;
      std::optional<Message> m = co_await detail::take_async(std::move(core));
      if (!m) co_return std::nullopt;
      if (auto item = detail::narrow<Item>(std::move(*m))) co_return item;
    }
    co_return std::nullopt;
  }
};

class AsyncClient {
 public:
  // Connects and completes the handshake (see Client::connect). The reader task runs on `ex`.
  static boost::asio::awaitable<tl::expected<std::shared_ptr<AsyncClient>, Error>> connect(
      boost::asio::any_io_executor ex, std::string address, std::int32_t client_id, ClientOptions options = {});

  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  int server_version() const;
  std::int32_t client_id() const;
  bool is_connected() const;
  std::vector<std::string> managed_accounts() const;  // as the handshake brought them
  std::int32_t next_order_id();

  tl::expected<AsyncSubscription<DepthItem>, Error> market_depth(const ContractSpec& contract, std::int32_t rows,
                                                                 bool smart_depth);
  tl::expected<AsyncSubscription<TradeItem>, Error> tick_by_tick_trades(const ContractSpec& contract,
                                                                        std::string_view kind = "AllLast",
                                                                        std::int32_t number_of_ticks = 0,
                                                                        bool ignore_size = false);
  tl::expected<AsyncSubscription<MarketDataItem>, Error> market_data(const ContractSpec& contract,
                                                                     std::string_view generic_ticks,
                                                                     bool snapshot = false,
                                                                     bool regulatory_snapshot = false);
  tl::expected<AsyncSubscription<PnlItem>, Error> pnl(std::string_view account, std::string_view model_code = {});
  tl::expected<AsyncSubscription<OrderUpdate>, Error> order_updates();
  tl::expected<AsyncSubscription<AccountSummaryItem>, Error> account_summary(std::string_view group,
                                                                             std::string_view tags);
  tl::expected<void, Error> place_order(std::int32_t order_id, const ContractSpec& contract, const OrderTicket& order);

  // Every contract-details entry up to TWS's end marker; a TWS error for the request fails.
  boost::asio::awaitable<tl::expected<std::vector<ContractInfo>, Error>> contract_details(ContractSpec contract);
  boost::asio::awaitable<tl::expected<std::vector<SymbolMatch>, Error>> matching_symbols(std::string pattern);

  explicit AsyncClient(std::shared_ptr<detail::Session> session);  // use connect()

 private:
  std::shared_ptr<detail::Session> session_;
};

}  // namespace platform::tws
