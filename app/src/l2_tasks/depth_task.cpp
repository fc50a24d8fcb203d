// The depth task: rows into the shared book as they come, one "depth-update" per 100 ms tick at
// most, none while nothing changed; and a level-1 feed's link task, which reads the same channel's
// connection marks only.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/this_coro.hpp>
#include <platform/runtime/interval.hpp>
#include <platform/runtime/wakeup.hpp>
#include <spdlog/common.h>
#include <vessum/link_mark.hpp>
#include <vessum/log.hpp>

#include "l2_tasks/link_report.hpp"
#include "tessiv2/combined_state.hpp"
#include "tessiv2/l2_tasks.hpp"

namespace tessiv2::l2_tasks {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr std::string_view kTarget = "tessiv2::l2_tasks";

bool shutdown_requested(const Shutdown& shutdown) { return !shutdown.sender_alive() || shutdown.get(); }

// Awaited at once by depth_background, which owns the app and the state through shared pointers
// and holds the row.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> apply_row(CombinedState& state, const vessum::book::DepthUpdate& row) {
  auto book = co_await state.l2_book.lock();
  book->apply(row);
}

// One emitting tick: aggregation, statistics and the event, each lock taken on its own.
boost::asio::awaitable<void> emit_depth(AppHandle& app, CombinedState& state) {
  DepthUpdatePayload p;
  const std::uint64_t depth = co_await copy_of(state.l2_depth);
  const auto levels = static_cast<std::size_t>(std::min<std::uint64_t>(depth, SIZE_MAX));
  {
    auto book = co_await state.l2_book.lock();
    p.bids = vessum::book::L2Book::aggregate(book->bids, levels, true);
    p.asks = vessum::book::L2Book::aggregate(book->asks, levels, false);
    p.best_bid = book->best_bid();
    p.best_ask = book->best_ask();
    p.update_count = book->update_count;
    p.symbol = book->symbol;
  }
  if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
  {
    auto tracker = co_await state.l2_metrics.lock();
    p.stats = update_metrics(*tracker, p.bids, p.asks, p.best_bid);
  }
  p.total_volume = co_await copy_of(state.rt_total_volume);
  p.vwap = co_await copy_of(state.rt_vwap);
  (void)app.emit_json("depth-update", to_json(p));
}

// A connection mark of the feed: the book empties (its rows belong to a connection that ended or
// was replaced).
boost::asio::awaitable<void> empty_book(CombinedState& state) {
  auto book = co_await state.l2_book.lock();
  book->bids.clear();
  book->asks.clear();
}

boost::asio::awaitable<void> stream_ended(AppHandle& app, CombinedState& state) {
  vessum::log::write(spdlog::level::info, kTarget, "L2 depth stream ended");
  {
    auto connected = co_await state.l2_connected.lock();
    *connected = false;
  }
  L2ConnectionStatusPayload p;
  p.symbol = co_await copy_of(state.l2_symbol);
  (void)app.emit_json("l2-connection-status", to_json(p));
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

boost::asio::awaitable<void> depth_background(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                              vessum::Receiver<vessum::book::DepthUpdate> depth, Shutdown shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  platform::runtime::Interval tick(ex, kTick);
  // One wake-up for the three sources: a row queued, the signal moved, or the next tick due.
  platform::runtime::Wakeup wake(ex);
  depth.wake_on_ready(wake.listener());
  shutdown.wake_on_change(wake.listener());
  bool book_dirty = false;
  LinkReport link("l2");  // while the feed has no connection nothing is sent until the next one
  for (;;) {
    // Sources in a fixed order each turn: the shutdown signal, then a depth row, then the tick.
    if (shutdown_requested(shutdown)) {
      vessum::log::write(spdlog::level::info, kTarget, "L2 depth background task shutting down");
      co_return;
    }
    if (auto row = depth.try_receive()) {
      if (vessum::book::is_link_mark(*row)) {
        co_await empty_book(*state);
        co_await link.on_mark(*app, *state, *row);
        book_dirty = false;
        continue;
      }
      // The book's lock is nearly always free: taken at once, without a coroutine of its own.
      if (auto book = state->l2_book.try_lock()) {
        (*book)->apply(*row);
      } else {
        co_await apply_row(*state, *row);
      }
      book_dirty = true;
      continue;
    }
    if (depth.is_finished()) {
      co_await stream_ended(*app, *state);
      co_return;
    }
    if (tick.take_due()) {
      const bool level_count_changed = state->depth_changed.exchange(false);
      if (!link.lost() && (level_count_changed || book_dirty)) {
        co_await emit_depth(*app, *state);
        book_dirty = false;
      }
      continue;
    }
    // Nothing ready: sleep until one of the three may be; the next turn looks at all three again.
    co_await wake.wait_until(tick.due());
  }
}

boost::asio::awaitable<void> link_background(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                             vessum::Receiver<vessum::book::DepthUpdate> marks, Shutdown shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  platform::runtime::Wakeup wake(ex);
  marks.wake_on_ready(wake.listener());
  shutdown.wake_on_change(wake.listener());
  LinkReport link("l1");
  for (;;) {
    if (shutdown_requested(shutdown)) co_return;
    if (auto row = marks.try_receive()) {
      // A level-1 feed delivers no rows: only its connection marks come here.
      if (vessum::book::is_link_mark(*row)) co_await link.on_mark(*app, *state, *row);
      continue;
    }
    if (marks.is_finished()) co_return;
    co_await wake.wait();
  }
}

}  // namespace tessiv2::l2_tasks
