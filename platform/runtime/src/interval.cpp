/*
 * A periodic timer on a fixed grid of due points. next starts at construction time, so the first
 * tick() returns at once. Each tick() or take_due() moves next to the first grid point after now,
 * skipping missed points rather than firing them in a burst. until_due() waits for the point
 * without advancing it.
 */
#include "platform/runtime/interval.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Interval::Impl {
  Impl(const asio::any_io_executor& ex, Clock::duration p) : timer(ex), period(p), next(Clock::now()) {}
  asio::steady_timer timer;
  Clock::duration period;
  Clock::time_point next;
};

Interval::Interval(const asio::any_io_executor& ex, Clock::duration period)
    : impl_(std::make_unique<Impl>(ex, period)) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

asio::awaitable<void> Interval::tick() {
  auto& i = *impl_;
  i.timer.expires_at(i.next);
  // A cancelled wait throws here, before next is advanced, so the same point stays due.
  co_await i.timer.async_wait(asio::use_awaitable);
  i.next = next_on_grid(i.next, Clock::now(), i.period);
}

asio::awaitable<void> Interval::until_due() {
  auto& i = *impl_;
  if (Clock::now() >= i.next) co_return;
  i.timer.expires_at(i.next);
  co_await i.timer.async_wait(asio::use_awaitable);
}

bool Interval::take_due() {
  auto& i = *impl_;
  const auto now = Clock::now();
  if (now < i.next) return false;
  i.next = next_on_grid(i.next, now, i.period);
  return true;
}

Clock::time_point Interval::due() const { return impl_->next; }

Clock::time_point next_on_grid(Clock::time_point next, Clock::time_point now, Clock::duration period) {
  if (next > now) return next;
  // Late (or exactly on time): skip every point already passed.
  const auto behind = now - next;
  // With period 10: next 10 and now 25 give behind 15, and 15/10 = 1, so the result is 10 + 2*10 =
  // 30; with now exactly 10 the result is 20.
  return next + (behind / period + 1) * period;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace platform::runtime
