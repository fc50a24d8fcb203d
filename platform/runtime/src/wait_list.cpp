/*
 * Each wait() builds a Waiter that holds the coroutine's handler, and queues it under the owner's
 * mutex unless ready() already holds. notify_one and notify_all pop waiters and complete them, and
 * a cancellation handler removes its own waiter. The done flag, set under the owner's mutex, lets
 * only the first of notify and cancellation complete a waiter. Listeners are woken on every
 * notify, even when no waiter is queued.
 */
#include "platform/runtime/wait_list.hpp"

#include "completion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <type_traits>

namespace platform::runtime {

namespace asio = boost::asio;

static_assert(std::is_same_v<Awaitable<int>, asio::awaitable<int>>,
              "the forward-declared coroutine type must be Asio's own");

struct WaitList::Waiter {
  Waiter(detail::Handler h, const asio::any_io_executor& ex) : pending(std::move(h), ex) {}
  detail::PendingHandler pending;
  bool done = false;
};

WaitList::~WaitList() {
  // Owners outlive their waiters (each waiter holds the owner alive), so this is empty.
  for (auto& w : waiters_) w->pending.complete(asio::error::operation_aborted);
}

void WaitList::remove(const Waiter* w) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [w](const auto& p) { return p.get() == w; });
  if (it != waiters_.end()) waiters_.erase(it);
}

// `m` is the owner's mutex, and the owner outlives every wait on it (each waiter holds the owner).
asio::awaitable<void> WaitList::wait(std::mutex& m,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                     std::function<bool()> ready) {
  auto ex = co_await asio::this_coro::executor;
  auto init = [this, &m, &ready, &ex](detail::Handler handler) {
    std::unique_lock lock(m);
    auto w = std::make_shared<Waiter>(std::move(handler), ex);
    // ready() runs under m, and notifiers hold m too, so a change made between this check and the
    // push below still reaches this waiter through its notify.
    if (ready()) {
      w->done = true;
      w->pending.complete({});
      return;
    }
    auto slot = w->pending.slot();
    if (slot.is_connected()) {
      // Runs on the waiter's executor. Whoever sets `done` first completes the wait.
      slot.assign([this, &m, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard g(m);
        if (self->done) return;
        self->done = true;
        remove(self.get());
        self->pending.complete(asio::error::operation_aborted);
      });
    }
    // Appended at the back, so notify_one completes waiters in arrival order.
    waiters_.push_back(std::move(w));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(init),
                                                                                                 asio::use_awaitable);
}

void WaitList::add_listener(std::weak_ptr<WakeListener> listener) {
  // Expired listeners are pruned on each add, so a list that keeps getting new listeners does not
  // fill with dead ones.
  std::erase_if(listeners_, [](const auto& l) { return l.expired(); });
  listeners_.push_back(std::move(listener));
}

void WaitList::wake_listeners() {
  bool gone = false;
  for (auto& l : listeners_) {
    if (auto alive = l.lock()) {
      alive->wake();
    } else {
      gone = true;
    }
  }
  // Erases only when a dead listener was seen, so a pass with every listener alive changes
  // nothing.
  if (gone) std::erase_if(listeners_, [](const auto& l) { return l.expired(); });
}

void WaitList::notify_one() {
  if (!listeners_.empty()) wake_listeners();
  if (waiters_.empty()) return;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->done = true;
  w->pending.complete({});
}

void WaitList::notify_all() {
  if (!listeners_.empty()) wake_listeners();
  // The queue is emptied before any completion. Each completion is only posted to its waiter's
  // executor, and done stops a racing cancellation from completing the same waiter again.
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& w : all) {
    w->done = true;
    w->pending.complete({});
  }
}

}  // namespace platform::runtime
