// An Interactive Brokers session: connect to TWS / IB Gateway, the broker operations of the
// connected session (IbkrHandle) and its event source (IbkrStreamer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <platform/tws/client.hpp>

#include "tessiv_core/broker.hpp"
#include "tessiv_core/config.hpp"
#include "tessiv_core/ibkr/fetch.hpp"
#include "tessiv_core/ibkr/shutdown.hpp"

namespace tessiv_core::ibkr {

inline constexpr const char* DEFAULT_GATEWAY_ADDRESS = "127.0.0.1:4002";
inline constexpr std::int32_t DEFAULT_CLIENT_ID = 2001;

// Added to the base client id of each connect, one more per connect of the process (successful
// or not), so a reconnect never collides with a session TWS still holds.
inline std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

// Timings of a session; the defaults are what the application uses.
struct IbkrOptions {
  // Pause between two position polls of the event threads.
  std::chrono::milliseconds position_period{10'000};
  // Longest wait of cancel_order for TWS to confirm the cancel.
  std::chrono::milliseconds cancel_timeout{10'000};
  // Longest wait of connect for each answer to its first requests: a TWS that completes the
  // handshake but answers nothing (still starting, or waiting on a dialog) fails the connect.
  std::chrono::milliseconds first_answer_timeout{15'000};
  // Keep-alive of a connected session, from the connect on: after keep_alive_idle without
  // anything from TWS the session asks TWS the time; when nothing at all arrives within
  // keep_alive_limit of asking, TWS no longer answers and the link is lost (ConnectionLost "TWS
  // not answering: ..."): whatever waits on TWS then ends at once with that reason.
  std::chrono::milliseconds keep_alive_idle{10'000};
  std::chrono::milliseconds keep_alive_limit{20'000};
  platform::tws::ClientOptions client;
};

// The operations of a connected session. Shared by the trading service's workers and the event
// threads; the client and the current account are each behind their own lock, held only to copy
// or replace the value, never during a TWS request.
class IbkrHandle final : public BrokerHandle {
 public:
  // `shutdown` holds the handle's end of the event channel (for AccountSwitched).
  IbkrHandle(std::shared_ptr<platform::tws::Client> client, std::string account,
             std::shared_ptr<ShutdownSignal> shutdown, const IbkrOptions& options);
  // The session ends with its last handle.
  ~IbkrHandle() override;
  IbkrHandle(const IbkrHandle&) = delete;
  IbkrHandle& operator=(const IbkrHandle&) = delete;

  // A new reference to the session's client; Error::Broker "IBKR client disconnected" once
  // disconnect() has run.
  Result<std::shared_ptr<platform::tws::Client>> client() const;
  std::string current_account() const;
  const std::shared_ptr<ShutdownSignal>& shutdown() const { return shutdown_; }
  // The order this session placed under `order_id`, as it was sent, taken out of the handle's
  // list; nothing for an id it did not place or one already taken. Orders stay listed until
  // TWS reports them (forget_placed) or refuses them: the order stream needs them to show an
  // order that TWS refused with only an error message.
  std::optional<OpenOrderRecord> take_placed(std::int32_t order_id);
  void forget_placed(std::int32_t order_id);

  // The TWS connection ended by itself (closed, reset, unreadable, or TWS no longer answers):
  // unless the session was stopped first, the stream's last event is ConnectionLost with this
  // reason. Called by the event threads and the keep-alive. From then on, as after a stop, every
  // operation fails with Error::not_sent and sends nothing.
  void connection_lost(const std::string& reason);

  // An order that has not been written to TWS when the session stops is not written: the check
  // is made under the connection's write lock (Client::stop_orders). Such an order fails with
  // Error::not_sent("Order"). A positive limit price that would go out on the tick as 0 is
  // refused before anything is sent: Error::config("Order not sent: price ... is below the
  // smallest tick ...").
  Result<std::string> place_order(const std::string& symbol, const std::string& side, const std::string& order_type,
                                  double quantity, std::optional<double> price, const std::string& tif,
                                  std::optional<std::string> position_effect,
                                  std::optional<std::string> instrument_id) override;
  // Waits (bounded) for TWS to confirm the cancel; an unconfirmed cancel is an error naming
  // TWS's last word on it. The session's end ends the wait at once (an error: the cancel is unconfirmed).
  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
  // IBKR positions are closed by an opposite order: always an error (Error::not_sent once the
  // session has ended).
  Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  // Also reports the switch on the event channel (AccountSwitched), so the trading state
  // follows it. Once the session has ended (stopped or lost) it fails with
  // Error::not_sent("Account switch"), also when the end comes before the event is sent.
  Result<void> switch_account(const std::string& account_id) override;
  // The interface's answers (nothing to do; short locates not supported) while the session
  // lasts, Error::not_sent once it has ended.
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                    const std::string& destination) override;
  Result<void> accept_short_locate(const std::string& locate_id) override;
  Result<void> decline_short_locate(const std::string& locate_id) override;
  Result<std::vector<Position>> get_positions() override;
  Result<std::vector<Order>> get_orders() override;
  std::string_view broker_name() const override { return "ibkr"; }
  // Stops the session (never blocks): sets the shutdown signal, lets go of the handle's end of
  // the event channel and stops the order requests of the connection. From then on orders,
  // cancels and the other requests fail with Error::not_sent; no ConnectionLost follows.
  void stop() noexcept override;
  // stop(), then drops the client (closing the session once no operation still uses it).
  void disconnect() override;

 private:
  // The session has ended (stopped, or its link lost): the error of an operation `what`
  // ("Order", "Cancel", ...).
  std::optional<Error> ended(std::string_view what) const;

  mutable std::mutex client_mu_;
  std::shared_ptr<platform::tws::Client> tws_client_;
  mutable std::shared_mutex account_mu_;
  std::string current_account_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::chrono::milliseconds cancel_timeout_;
  std::mutex placed_mu_;
  std::map<std::int32_t, OpenOrderRecord> placed_;
};

// The event source of a session: start() runs the position-polling thread, which starts the
// order-stream and P&L threads. (The session's keep-alive runs from the connect on.)
class IbkrStreamer final : public BrokerStreamer {
 public:
  IbkrStreamer(std::shared_ptr<IbkrHandle> handle,
               platform::tws::Subscription<platform::tws::OrderUpdate> order_updates,
               platform::tws::Subscription<platform::tws::PnlItem> pnl_updates, EventSender sender,
               EventReceiver events, std::string pnl_account, std::vector<OpenOrderEntry> initial_orders,
               const IbkrOptions& options);

  Result<EventStream> start() && override;

 private:
  std::shared_ptr<IbkrHandle> handle_;
  platform::tws::Subscription<platform::tws::OrderUpdate> order_updates_;
  platform::tws::Subscription<platform::tws::PnlItem> pnl_updates_;
  EventSender sender_;  // the threads' end of the channel
  EventReceiver events_;
  std::string pnl_account_;  // the account the P&L subscription was opened for
  std::vector<OpenOrderEntry> initial_orders_;
  std::chrono::milliseconds position_period_;
};

// Connects to the configured gateway (default 127.0.0.1:4002) with the configured client id
// (default 2001) plus CLIENT_ID_OFFSET, picks the configured account when TWS manages it (else
// the first one), refuses a live account unless allowed, and builds the initial trading state.
Result<BrokerSession> connect(const Config& config, const IbkrOptions& options = {});

// Follows the order-update subscription until the shutdown signal is set or the receiver is
// gone (the end of the subscription while the session runs is the loss of the connection: it is
// reported through IbkrHandle::connection_lost), sending the complete order list after each open order, after each status of an order it
// knows, and after TWS refuses an order of this session with only an error message about it
// (the order then shows with the final status "Rejected"). `known` seeds its maps (the open
// orders read at connect).
void stream_order_updates(platform::tws::Subscription<platform::tws::OrderUpdate> updates, IbkrHandle& handle,
                          const EventSender& events, ShutdownSignal& shutdown, std::vector<OpenOrderEntry> known = {});

}  // namespace tessiv_core::ibkr
