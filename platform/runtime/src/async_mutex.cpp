/*
 * An awaitable mutex. lock() takes the mutex at once when it is free; otherwise it queues the
 * caller's completion handler and suspends. unlock() hands the lock straight to the oldest queued
 * waiter without clearing locked_, so a try_lock from elsewhere cannot slip in between. m_ guards
 * locked_ and the queue. Each waiter's done flag lets only the first of a hand-off or a
 * cancellation complete it, whichever sets the flag under m_ first.
 */
#include "platform/runtime/async_mutex.hpp"

#include "completion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace platform::runtime {

namespace asio = boost::asio;

struct AsyncMutex::Waiter {
  Waiter(detail::Handler h, const asio::any_io_executor& ex) : pending(std::move(h), ex) {}
  detail::PendingHandler pending;
  bool done = false;
};

// Waiters still queued here resume with operation_aborted, so their lock() throws instead of never
// returning.
AsyncMutex::~AsyncMutex() {
  for (auto& w : waiters_) w->pending.complete(asio::error::operation_aborted);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard g(m_);
  return locked_;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard g(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  auto ex = co_await asio::this_coro::executor;
  auto init = [this, &ex](detail::Handler handler) {
    std::lock_guard lock(m_);
    auto w = std::make_shared<Waiter>(std::move(handler), ex);
    // Checked again under m_: an unlock between the failed try_lock and this point would otherwise
    // leave this waiter queued behind a free mutex.
    if (!locked_) {
      locked_ = true;
      w->done = true;
      w->pending.complete({});
      return;
    }
    auto slot = w->pending.slot();
    if (slot.is_connected()) {
      // Holds the waiter weakly, so a cancellation that comes after the waiter was handed the lock
      // and dropped finds nothing to do. done keeps it from aborting a waiter that unlock already
      // completed.
      slot.assign([this, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard g(m_);
        if (self->done) return;
        self->done = true;
        auto it = std::find(waiters_.begin(), waiters_.end(), self);
        if (it != waiters_.end()) waiters_.erase(it);
        self->pending.complete(asio::error::operation_aborted);
      });
    }
    waiters_.push_back(std::move(w));
  };
  // On success the lock has been handed to us (locked_ stayed true).
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(init),
                                                                                                 asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard g(m_);
    // Only with no one waiting does the mutex become free; otherwise locked_ stays true and
    // ownership passes to the front waiter, in arrival order.
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->done = true;
    next->pending.complete({});
  }
}

}  // namespace platform::runtime
