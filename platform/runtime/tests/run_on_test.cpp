// run_on: an operation on another strand, raced and cancelled from the caller's strand.
#include "platform/runtime/run_on.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using platform::runtime::run_on;

namespace {

asio::awaitable<int> value_after_hops(int hops, int value) {
  for (int i = 0; i < hops; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

asio::awaitable<void> hops(int n) { co_await value_after_hops(n, 0); }

// Each round ends the race while the operation on the other strand is about to finish or has
// just finished, the moment at which a forwarded cancellation used to touch freed memory.
TEST(RunOn, RacesEndedFromTheCallersStrandAreSafe) {
  platform::runtime::Runtime rt(4, 1);
  std::atomic<int> finished{0};
  rt.block_on([](asio::any_io_executor io, std::atomic<int>& finished) -> asio::awaitable<void> {
    auto other = asio::make_strand(io);
    for (int round = 0; round < 4000; ++round) {
      auto r = co_await (run_on(other, value_after_hops(round % 3, round)) || hops(round % 4));
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r), round);
      }
      finished.fetch_add(1);
    }
  }(rt.executor(), finished));
  EXPECT_EQ(finished.load(), 4000);
}

TEST(RunOn, CancellationReachesTheOperationAndRunsInPlaceOnItsOwnStrand) {
  platform::runtime::Runtime rt(2, 1);
  rt.block_on([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto other = asio::make_strand(io);
    auto waits_long = [](asio::any_io_executor where) -> asio::awaitable<bool> {
      EXPECT_EQ(co_await asio::this_coro::executor, where);
      asio::steady_timer t(where, 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return true;
    };
    const auto started = std::chrono::steady_clock::now();
    auto r = co_await (run_on(other, waits_long(other)) || hops(5));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // From the target strand itself: run in place.
    auto mine = co_await asio::this_coro::executor;
    auto in_place = co_await run_on(mine, value_after_hops(1, 7));
    EXPECT_EQ(in_place, 7);
  }(rt.executor()));
}

}  // namespace
