// The interfaces every broker adapter implements, and what a broker connect returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessiv_core/broker_event.hpp"
#include "tessiv_core/error.hpp"
#include "tessiv_core/state.hpp"
#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/instrument.hpp"
#include "tessiv_core/types/order.hpp"

namespace tessiv_core {

// The operations of a connected broker. Every operation blocks until done (it may do network
// I/O) and may be called from several threads at once: implementations guard their own state.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  // Answers the broker's reply text.
  virtual Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                          const std::string& order_type, double quantity, std::optional<double> price,
                                          const std::string& tif, std::optional<std::string> position_effect,
                                          std::optional<std::string> instrument_id) = 0;
  virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) = 0;
  virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
  virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
  virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
  virtual Result<void> switch_account(const std::string& account_id) = 0;
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
  virtual Result<std::vector<Position>> get_positions();
  virtual Result<std::vector<Order>> get_orders();
  // "dxtrade" or "ibkr".
  virtual std::string_view broker_name() const = 0;
  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms);
  virtual Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                            const std::string& destination);
  virtual Result<void> accept_short_locate(const std::string& locate_id);
  virtual Result<void> decline_short_locate(const std::string& locate_id);
  // Ends the session: implies `stop()`, then lets go of the broker link. May block briefly.
  virtual void disconnect();
  // Stops the session's traffic at once, from any thread, without blocking: from then on every
  // operation that has not yet put its request on the wire fails with `Error::not_sent` (an
  // order, cancel or close is never sent late), and requests under way are aborted. Safe to call
  // more than once and before or during `disconnect()`.
  virtual void stop() noexcept;
};

// What a started event source hands over: the receiving end of its event channel and the
// thread that feeds it.
struct EventStream {
  EventReceiver events;
  std::thread feeder;
};

// The event source of a connected broker; started once, which consumes it.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  virtual Result<EventStream> start() && = 0;
};

// What a successful broker connect returns.
struct BrokerSession {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace tessiv_core
