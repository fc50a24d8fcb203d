// The refresh: the broker's positions and open orders pulled into the trading state, the orders
// logged, today's order history asked for, and the result shown on the page.
#include <cstdio>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

#include "tessiv2/shell_binding.hpp"
#include "trading/service.hpp"

namespace tessiv2::trading {

namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kFallbackWindowMs = 18LL * 60 * 60 * 1000;

void err_line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Fetched {
  std::optional<std::vector<tessiv_core::Position>> positions;
  std::optional<std::vector<tessiv_core::Order>> orders;
};

// The blocking step: the three broker calls, one after the other, on one thread of the pool.
Fetched fetch(tessiv_core::BrokerHandle& handle) {
  Fetched out;
  if (handle_fetches_lists(handle)) {
    if (auto p = handle.get_positions()) {
      out.positions = std::move(*p);
    } else {
      err_line(fmt::format("[refresh] get_positions failed: {}\n", p.error().to_string()));
    }
    if (auto o = handle.get_orders()) {
      out.orders = std::move(*o);
    } else {
      err_line(fmt::format("[refresh] get_orders failed: {}\n", o.error().to_string()));
    }
  }
  const std::int64_t to = now_ms();
  const std::int64_t from = new_york_midnight_ms(to);
  if (auto h = handle.request_order_history(from, to); !h) {
    err_line(fmt::format("[refresh] request_order_history failed: {}\n", h.error().to_string()));
  }
  return out;
}

}  // namespace

std::int64_t new_york_midnight_ms(std::int64_t now) {
  try {
    static const date::time_zone* const ny = date::locate_zone("America/New_York");
    const date::sys_time<milliseconds> instant{milliseconds(now)};
    const auto local = ny->to_local(instant);
    const auto midnight = date::floor<date::days>(local);
    const date::local_info info = ny->get_info(midnight);
    switch (info.result) {
      case date::local_info::unique:
        return std::chrono::duration_cast<milliseconds>((midnight - info.first.offset).time_since_epoch()).count();
      case date::local_info::ambiguous: {
        // Two instants read as that midnight: the earlier one.
        const auto a = midnight - info.first.offset;
        const auto b = midnight - info.second.offset;
        return std::chrono::duration_cast<milliseconds>(std::min(a, b).time_since_epoch()).count();
      }
      case date::local_info::nonexistent:
        break;
    }
  } catch (const std::exception& e) {
    err_line(fmt::format("[refresh] New York time zone unavailable: {}\n", e.what()));
  }
  return now - kFallbackWindowMs;
}

bool handle_fetches_lists(const tessiv_core::BrokerHandle& handle) { return handle.broker_name() != "dxtrade"; }

boost::asio::awaitable<void> do_refresh(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                        SessionRef session) {
  auto& s = *state;
  if (!session.handle || !session.stop) co_return;
  const auto handle = session.handle;
  const auto stop = session.stop;

  std::optional<Fetched> fetched;
  try {
    // A fetch that gets a thread only once its session has ended (behind stalled calls) asks the
    // adapter nothing.
    auto job = runtime().spawn_blocking([handle, stop] { return stop->load() ? Fetched{} : fetch(*handle); });
    fetched = co_await std::move(job);
  } catch (const std::exception& e) {
    err_line(fmt::format("[refresh] task join error: {}\n", e.what()));
    co_return;
  }

  // The results belong to the session the refresh serves: once that session has ended (a
  // disconnect or a lost link, whether or not a new session followed, while the fetch ran),
  // nothing of them is applied or logged. The stop signal is read under the trading-state lock,
  // under which a new session's state is put in place, so none can come between the check and
  // the application.
  if (fetched->positions || fetched->orders) {
    std::string account_id;
    {
      auto st = co_await s.app_state.lock();
      if (*st) account_id = (*st)->current_account_id().value_or(std::string());
    }
    auto st = co_await s.app_state.lock();
    if (stop->load()) co_return;
    if (*st) {
      if (fetched->positions) {
        (*st)->apply(tessiv_core::BrokerEvent::PositionsUpdated{account_id, std::move(*fetched->positions)});
      }
      if (fetched->orders) {
        {
          auto logger = co_await s.order_logger.lock();
          if (*logger) (*logger)->log_orders(account_id, *fetched->orders);
        }
        (*st)->apply(tessiv_core::BrokerEvent::OrdersUpdated{account_id, std::move(*fetched->orders)});
      }
    }
  }

  // Nor is the state shown for an ended session: the page may have heard of the end already.
  std::optional<tessiv_core::AppState> copy = co_await copy_of(s.app_state);
  if (!copy) co_return;
  auto sending = send_while_session_lasts(s, stop.get(), [&app, &copy] { emit_state_update(*app, *copy); });
  (void)co_await std::move(sending);
}

boost::asio::awaitable<void> do_refresh(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state) {
  auto reading = current_session(*state);
  SessionRef session = co_await std::move(reading);
  if (!session.handle) co_return;
  auto refreshing = do_refresh(std::move(app), std::move(state), std::move(session));
  co_await std::move(refreshing);
}

}  // namespace tessiv2::trading
