// The trading service's own pieces, shared by its commands: the events it sends to the page,
// the broker event pump, the refresh and the order log's shutdown at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tessiv_core/broker.hpp>
#include <tessiv_core/state.hpp>

#include "tessiv2/app_handle.hpp"
#include "tessiv2/combined_state.hpp"

namespace tessiv2::trading {

// "connection-status" {connected, account, status}; the shell's error is ignored by callers.
void emit_connection_status(AppHandle& app, bool connected, const std::optional<std::string>& account,
                            const std::string& status);
// The "state-update" payload text {"state": snapshot}, written in one pass.
std::string state_update_text(const tessiv_core::AppState& state);
// "state-update" with the whole trading state.
void emit_state_update(AppHandle& app, const tessiv_core::AppState& state);

// "order-log-status" {ok, message}: the order log has stopped writing (message: what failed), or
// writes again after it had (ok, message null).
void emit_order_log_status(AppHandle& app, bool ok, const std::string& message);

// The stop signal of one broker session's event pump: set by the disconnect (or by the next
// connect), read only by that session's pump.
using SessionStop = std::atomic<bool>;

// One broker session as a command or the refresh serves it: its stop signal and its handle.
struct SessionRef {
  std::shared_ptr<SessionStop> stop;
  std::shared_ptr<tessiv_core::BrokerHandle> handle;
};

// The stored session: its stop signal, read first, then its handle (a session's signal is stored
// before its handle and taken out before it, so the handle is never of an older session than the
// signal). A handle found without a signal is of a session whose end is under way: no session then
// (a null handle).
boost::asio::awaitable<SessionRef> current_session(CombinedState& state);

// Sends what `send` sends to the page only while the session of `stop` lasts. The check and the
// sending happen under the lock of the stored session's stop signal, under which the session's end
// sets the signal before it tells the page the session is over: whatever goes out here reaches the
// page before that word, and nothing after it. False, and nothing sent, once that session has
// ended (a null signal is no session).
boost::asio::awaitable<bool> send_while_session_lasts(CombinedState& state, const SessionStop* stop,
                                                      std::function<void()> send);

struct PumpOptions {
  // Longest wait for an event before the stop signal is read again.
  std::chrono::milliseconds wait{5000};
  // Events already waiting are folded together, then one "state-update" goes out; a burst is
  // cut after this many events or this long, so the page still hears of an endless storm.
  std::size_t burst_events = 50000;
  std::chrono::milliseconds burst_time{100};
};

struct PumpStats {
  std::uint64_t events = 0;         // events taken off the channel and folded
  std::uint64_t state_updates = 0;  // "state-update" events sent
};

// Runs a session's event pump on the calling thread until the channel closes, the stop signal
// is read, or the streamer cannot start. Shared state is locked through the application runtime.
// When the stream ends by itself while the session was not stopped (the adapter's
// `ConnectionLost`, the channel closing, a stream that cannot start), the link is lost: the pump
// ends its session (`end_session` with this stop signal) with "Connection lost: {reason}".
PumpStats run_event_pump(AppHandle& app, CombinedState& state, std::unique_ptr<tessiv_core::BrokerStreamer> streamer,
                         const SessionStop& stop, PumpOptions options = {});

// Starts the pump on a thread of its own ("broker-pump"), detached; returns at once. The
// thread's creation failure is the system's error text.
tl::expected<void, std::string> start_event_pump(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                                 std::unique_ptr<tessiv_core::BrokerStreamer> streamer,
                                                 std::shared_ptr<SessionStop> stop, PumpOptions options = {});

// Stops the handle's traffic at once (`stop`, on the calling thread), then runs the adapter's
// `disconnect` on a thread of its own and waits for it a few seconds at most: never behind the
// blocking pool's stalled calls. Nothing for a null handle.
boost::asio::awaitable<void> stop_and_disconnect(std::shared_ptr<tessiv_core::BrokerHandle> handle);

// Ends the stored broker session as the disconnect does: stop signal set and removed, handle
// stopped, flags to stopped and not connected, order log shut down (it writes its queue), broker
// tunnel stopped, the adapter disconnected, handle removed; then "connection-status" {false,
// null, `status`}. With `only`, it ends only the session of that stop signal (a lost link must
// never end a newer session) and answers false, changing nothing, when that one is over already.
boost::asio::awaitable<bool> end_session(AppHandle& app, CombinedState& state, const SessionStop* only,
                                         std::string status);

// "Connection lost: {reason}".
std::string connection_lost_text(const std::string& reason);

// The start of today's order-history window: New York midnight of the New York date of `now_ms`
// (milliseconds since the epoch, UTC), or `now_ms` minus 18 hours when that midnight does not
// exist or the time-zone rules cannot be read.
std::int64_t new_york_midnight_ms(std::int64_t now_ms);

// Whether the handle's position and order fetches report the broker's lists. A DXtrade handle's
// fetches answer empty lists whatever the account holds: its lists come from the event stream.
bool handle_fetches_lists(const tessiv_core::BrokerHandle& handle);

// Fetches positions and open orders into the trading state, logs the orders, asks for today's
// order history and sends "state-update". Reports nothing; failures go to standard error. It serves
// one session: nothing of what it learns is applied, logged or sent once that session has ended,
// and a fetch that would start only then asks the adapter nothing.
boost::asio::awaitable<void> do_refresh(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                        SessionRef session);
// The refresh of the stored session; nothing without one.
boost::asio::awaitable<void> do_refresh(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state);

// Sends the order log its shutdown and waits up to `timeout` for its rows to be written; for
// the end of the process. False when the log's thread had not ended in time.
bool flush_order_log(CombinedState& state, std::chrono::milliseconds timeout);

}  // namespace tessiv2::trading
