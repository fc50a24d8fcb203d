#include <gtest/gtest.h>

#include <chrono>

#include <platform/runtime/interval.hpp>
#include <platform/runtime/runtime.hpp>

#include <boost/asio/this_coro.hpp>

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Interval, LateTicksStayOnTheGridWithoutCatchUp) {
  const Clock::time_point t0{};
  struct Row {
    Clock::duration next, now, want;
  } rows[] = {
      {100ms, 40ms, 100ms},   // still ahead: unchanged
      {100ms, 100ms, 200ms},  // exactly on time: the following point
      {100ms, 130ms, 200ms},  // a little late
      {100ms, 350ms, 400ms},  // three points missed: no burst, the next point of the grid
      {100ms, 400ms, 500ms},
  };
  for (const auto& r : rows) EXPECT_EQ(rt::next_on_grid(t0 + r.next, t0 + r.now, 100ms) - t0, r.want) << (r.now / 1ms);
}

TEST(Interval, DueTicksAreTakenOnceAndWaitingConsumesNothing) {
  rt::Runtime runtime(1, 1);
  runtime.block_on([]() -> boost::asio::awaitable<void> {
    rt::Interval iv(co_await boost::asio::this_coro::executor, 20ms);
    EXPECT_TRUE(iv.take_due());  // the first tick is due at once
    EXPECT_FALSE(iv.take_due());
    co_await iv.until_due();
    co_await iv.until_due();  // waiting again takes nothing: the tick is still due
    EXPECT_TRUE(iv.take_due());
    EXPECT_FALSE(iv.take_due());
  }());
}
