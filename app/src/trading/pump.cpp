// The broker event pump: takes the session's events off the adapter's channel, hands order
// batches to the order log, forwards short-locate news, folds everything into the trading state
// and tells the page. Events that are already waiting are folded together and answered with one
// "state-update", so a quote storm costs one copy of the state per burst, not per quote.
#include <pthread.h>

#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <tessiv_core/json_writer.hpp>
#include <tessiv_core/types/json.hpp>

#include "tessiv2/shell_binding.hpp"
#include "trading/service.hpp"

namespace tessiv2::trading {

namespace {

using tessiv_core::BrokerEvent;
using Clock = std::chrono::steady_clock;

// Events taken off the channel in one go before they are handled under one lock.
constexpr std::size_t kChunk = 1024;

// The reason of a lost link whose stream ended without giving one.
constexpr std::string_view kStreamEnded = "broker event stream ended";

// Awaited at once by the pump, which holds the state and the batch.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> log_batches(CombinedState& s, const std::vector<BrokerEvent>& events) {
  auto logger = co_await s.order_logger.lock();
  if (!*logger) co_return;
  for (const auto& e : events) {
    if (const auto* o = std::get_if<BrokerEvent::OrdersUpdated>(&e.value))
      (*logger)->log_orders(o->account_id, o->orders);
  }
}

boost::asio::awaitable<bool> fold_all(CombinedState& s, std::vector<BrokerEvent>& events) {
  auto st = co_await s.app_state.lock();
  if (!*st) co_return false;
  bool changed = false;
  for (auto& e : events) {
    if ((*st)->apply(std::move(e))) changed = true;
  }
  co_return changed;
}

boost::asio::awaitable<std::optional<tessiv_core::AppState>> state_copy(CombinedState& s) {
  auto st = co_await s.app_state.lock();
  co_return *st;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

void forward_short_locates(AppHandle& app, const std::vector<BrokerEvent>& events) {
  for (const auto& e : events) {
    if (const auto* u = std::get_if<BrokerEvent::ShortLocateUpdated>(&e.value)) {
      (void)app.emit_json("short-locate-update", tessiv_core::to_json_text(u->request));
    } else if (const auto* d = std::get_if<BrokerEvent::ShortLocateDestinations>(&e.value)) {
      std::string text;
      tessiv_core::JsonWriter w(text);
      w.begin_array();
      for (const auto& dest : d->destinations) w.string(dest);
      w.end_array();
      (void)app.emit_json("short-locate-destinations", std::move(text));
    }
  }
}

// One chunk, in the order the events came: order log, short-locate news (only while the session
// lasts), fold.
bool handle_chunk(AppHandle& app, CombinedState& s, const SessionStop& stop, std::vector<BrokerEvent>& events) {
  bool any_orders = false;
  bool any_short_locates = false;
  for (const auto& e : events) {
    any_orders = any_orders || std::holds_alternative<BrokerEvent::OrdersUpdated>(e.value);
    any_short_locates = any_short_locates || std::holds_alternative<BrokerEvent::ShortLocateUpdated>(e.value) ||
                        std::holds_alternative<BrokerEvent::ShortLocateDestinations>(e.value);
  }
  auto& rt = runtime();
  if (any_orders) rt.block_on(log_batches(s, events));
  if (any_short_locates) {
    (void)rt.block_on(send_while_session_lasts(s, &stop, [&app, &events] { forward_short_locates(app, events); }));
  }
  return rt.block_on(fold_all(s, events));
}

}  // namespace

PumpStats run_event_pump(AppHandle& app, CombinedState& s, std::unique_ptr<tessiv_core::BrokerStreamer> streamer,
                         const SessionStop& stop, PumpOptions options) {
  PumpStats stats;
  // The stream ended by itself: unless the session was stopped (an ordinary end), its link is
  // lost, and the session ends with it.
  auto link_lost = [&](const std::string& reason) {
    if (stop.load()) return;
    (void)runtime().block_on(end_session(app, s, &stop, connection_lost_text(reason)));
  };
  if (stop.load()) return stats;  // the session ended before its pump ran: its streamer never starts
  auto started = std::move(*streamer).start();
  streamer.reset();
  if (!started) {
    link_lost(started.error().to_string());
    return stats;
  }
  // The feeding thread is left to finish by itself: it ends when a send finds us gone.
  if (started->feeder.joinable()) started->feeder.detach();
  auto& rx = started->events;

  std::vector<BrokerEvent> chunk;
  chunk.reserve(kChunk);
  for (;;) {
    auto first = rx.recv_timeout(options.wait);
    if (!first) {
      if (first.error() == tessiv_core::RecvError::Disconnected) {
        link_lost(std::string(kStreamEnded));
        return stats;
      }
      if (stop.load()) return stats;
      continue;
    }
    if (stop.load()) return stats;  // a request to stop drops what is still queued
    chunk.push_back(std::move(*first));

    bool changed = false;
    bool closed = false;
    std::optional<std::string> lost;
    std::size_t burst = 0;
    const auto burst_end = Clock::now() + options.burst_time;
    for (;;) {
      while (chunk.size() < kChunk) {
        auto more = rx.recv_timeout(std::chrono::milliseconds(0));
        if (!more) {
          closed = more.error() == tessiv_core::RecvError::Disconnected;
          break;
        }
        chunk.push_back(std::move(*more));
      }
      if (stop.load()) return stats;
      // The loss is the stream's last word: what came before it is still handled.
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (const auto* l = std::get_if<BrokerEvent::ConnectionLost>(&chunk[i].value)) {
          lost = l->reason.empty() ? std::string(kStreamEnded) : l->reason;
          chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(i), chunk.end());
          break;
        }
      }
      const bool drained = chunk.size() < kChunk;
      burst += chunk.size();
      stats.events += chunk.size();
      if (!chunk.empty() && handle_chunk(app, s, stop, chunk)) changed = true;
      chunk.clear();
      if (lost || closed || drained || burst >= options.burst_events || Clock::now() >= burst_end) break;
    }
    if (changed) {
      // The stop may have come while the chunk was folded: the page hears of the session's end
      // last, and no state of the session after it.
      if (auto copy = runtime().block_on(state_copy(s))) {
        if (runtime().block_on(send_while_session_lasts(s, &stop, [&app, &copy] { emit_state_update(app, *copy); }))) {
          ++stats.state_updates;
        }
      }
    }
    if (lost) {
      link_lost(*lost);
      return stats;
    }
    if (closed) {
      link_lost(std::string(kStreamEnded));
      return stats;
    }
  }
}

tl::expected<void, std::string> start_event_pump(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                                 std::unique_ptr<tessiv_core::BrokerStreamer> streamer,
                                                 std::shared_ptr<SessionStop> stop, PumpOptions options) {
  try {
    std::thread([app = std::move(app), state = std::move(state), streamer = std::move(streamer), stop = std::move(stop),
                 options]() mutable {
      pthread_setname_np(pthread_self(), "broker-pump");
      (void)run_event_pump(*app, *state, std::move(streamer), *stop, options);
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(e.code().message());
  }
  return {};
}

}  // namespace tessiv2::trading
