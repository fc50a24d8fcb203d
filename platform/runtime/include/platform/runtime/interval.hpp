#pragma once
// A periodic tick on a fixed grid (start, start + period, start + 2 * period ...) that skips
// missed ticks: after a late wake-up the next tick is the next grid point still ahead, never a
// burst of catch-up ticks. The first tick completes at once.
// Asio appears in this header only through the coroutine and executor types.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace platform::runtime {

class Interval {
 public:
  Interval(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period);
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  boost::asio::awaitable<void> tick();

  // For loops that race the tick against other waits. until_due() waits until a tick is due
  // and consumes nothing, so it is safe to cancel; take_due() consumes the due tick (true) or
  // does nothing when none is due yet (false).
  boost::asio::awaitable<void> until_due();
  bool take_due();
  // When the next tick falls due (a Wakeup's deadline).
  std::chrono::steady_clock::time_point due() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The grid point after `now`: `next` when it is still ahead, else the first point
// `next + k * period` (k >= 1) that is. `period` must be positive.
std::chrono::steady_clock::time_point next_on_grid(std::chrono::steady_clock::time_point next,
                                                   std::chrono::steady_clock::time_point now,
                                                   std::chrono::steady_clock::duration period);

// Waits for `d` on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace platform::runtime
