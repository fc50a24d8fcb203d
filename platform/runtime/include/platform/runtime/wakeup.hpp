#pragma once
// One coroutine waiting on several sources at once, without a coroutine per source: the sources
// (channel receivers, watched values) are told once to wake it, then the coroutine loops, looking
// at each source in its own order and waiting on the Wakeup only when none has anything.
//
//   Wakeup wake(co_await asio::this_coro::executor);
//   rows.wake_on_ready(wake.listener());
//   shutdown.wake_on_change(wake.listener());
//   for (;;) {
//     if (shutdown...) ...;
//     if (auto row = rows.try_receive()) { ...; continue; }
//     co_await wake.wait_until(tick.due());
//   }
//
// A wake-up is only a hint that something may be ready: the loop looks again. A notify that comes
// while nobody waits is kept for the next wait, which then returns at once without suspending; many
// notifies in a row cost at most one resumption and one such wait. Belongs to one coroutine, on
// that coroutine's executor.
// Asio appears in this header only through the coroutine and executor types.

#include "platform/runtime/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace platform::runtime {

class Wakeup {
 public:
  // `ex`: the executor of the coroutine that waits.
  explicit Wakeup(const boost::asio::any_io_executor& ex);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // What the sources hold, weakly: they stop waking it once the Wakeup is gone.
  std::shared_ptr<WakeListener> listener() const;

  // From any thread.
  void notify();

  // Returns once notified since the previous wait returned (at once when that already happened).
  // A cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait();
  // The same, or when `deadline` has come. The timer behind it is set again only when the
  // deadline changes, so a loop that waits many times for the same deadline arms it once.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  boost::asio::awaitable<void> suspend();
  std::shared_ptr<State> state_;
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

}  // namespace platform::runtime
