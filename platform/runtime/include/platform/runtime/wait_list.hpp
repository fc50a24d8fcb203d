#pragma once
// A condition variable for coroutines: the building block of the channel and the watched value.
// Asio appears in this header only through the name of the coroutine return type.

#include "platform/runtime/awaitable_fwd.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::runtime {

// Something woken by every notify of the lists it listens to (see Wakeup). wake() is called with
// the owner's std::mutex held, from any thread: it must not block nor call back into the owner.
class WakeListener {
 public:
  virtual ~WakeListener() = default;
  virtual void wake() = 0;
};

// Waiters queue in arrival order. Every member is called with the owner's std::mutex held
// (wait() takes it itself while it decides whether to suspend).
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // Suspends the calling coroutine until `ready()` holds (evaluated under `m` when the wait
  // starts) or until a notify reaches this waiter. A notify is only a hint: callers re-check
  // their condition afterwards. A wait takes nothing from the owner, so cancelling it (task
  // abort, losing branch of `||`) never loses a record; it then throws operation_aborted.
  Awaitable<void> wait(std::mutex& m, std::function<bool()> ready);

  void notify_one();
  void notify_all();
  std::size_t size() const { return waiters_.size(); }

  // From now on every notify also wakes `listener`, for as long as it lives.
  void add_listener(std::weak_ptr<WakeListener> listener);

  struct Waiter;

 private:
  friend struct Waiter;
  void remove(const Waiter* w);
  void wake_listeners();
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::weak_ptr<WakeListener>> listeners_;
};

}  // namespace platform::runtime
