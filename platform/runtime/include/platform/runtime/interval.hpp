#pragma once
// A periodic tick that skips missed ticks: after a late wake-up the next tick is one period
// from now, never a burst of catch-up ticks. The first tick completes at once.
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Waits for `d` on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

} // namespace platform::runtime
