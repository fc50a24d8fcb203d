#include "platform/runtime/wakeup.hpp"

#include "completion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

namespace platform::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Wakeup::State : WakeListener {
  std::mutex m;
  bool notified = false;
  std::optional<detail::PendingHandler> pending;  // the suspended wait, if any

  void wake() override {
    std::lock_guard g(m);
    wake_locked();
  }
  void wake_locked() {
    if (pending) {
      std::exchange(pending, std::nullopt)->complete({});
    } else {
      notified = true;
    }
  }
};

struct Wakeup::Timer {
  explicit Timer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // The deadline of the last timer wait started; only the waiting coroutine touches it (a deadline
  // that has passed is never waited for, so the timer's handler need not clear it).
  std::optional<Clock::time_point> armed_for;
};

// Not make_shared: a source may keep its weak reference (and so the control block) a while.
Wakeup::Wakeup(const asio::any_io_executor& ex) : state_(new State), timer_(std::make_unique<Timer>(ex)) {}

Wakeup::~Wakeup() { timer_->timer.cancel(); }

std::shared_ptr<WakeListener> Wakeup::listener() const { return state_; }

void Wakeup::notify() { state_->wake(); }

asio::awaitable<void> Wakeup::wait() { co_await suspend(); }

asio::awaitable<void> Wakeup::wait_until(Clock::time_point deadline) {
  if (deadline <= Clock::now()) co_return;  // due already: the loop looks again
  if (timer_->armed_for != deadline) {
    // Setting the expiry cancels a wait for an older deadline; its handler then does nothing.
    // (One that had already fired only wakes the loop once more, which is harmless.)
    timer_->timer.expires_at(deadline);
    timer_->armed_for = deadline;
    timer_->timer.async_wait([weak = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
      if (ec) return;  // cancelled: re-armed, or the Wakeup is going
      if (auto st = weak.lock()) st->wake();
    });
  }
  co_await suspend();
}

asio::awaitable<void> Wakeup::suspend() {
  auto st = state_;
  {
    std::lock_guard g(st->m);
    if (std::exchange(st->notified, false)) co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto init = [&st, &ex](detail::Handler handler) {
    std::lock_guard g(st->m);
    if (st->notified) {
      st->notified = false;
      detail::PendingHandler(std::move(handler), ex).complete({});
      return;
    }
    st->pending.emplace(std::move(handler), ex);
    auto slot = st->pending->slot();
    if (slot.is_connected()) {
      // Runs on the waiter's executor; whoever takes `pending` first completes the wait.
      slot.assign([weak = std::weak_ptr<State>(st)](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard g(self->m);
        if (self->pending) std::exchange(self->pending, std::nullopt)->complete(asio::error::operation_aborted);
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(init),
                                                                                                 asio::use_awaitable);
}

}  // namespace platform::runtime
