// One FIFO of closures onto the main thread. post() may be called from any thread; `wake` is called
// (outside the lock) when the queue turns non-empty, and must make the main thread call drain().
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace platform::shell {

class MainQueue {
 public:
  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void post(std::function<void()> fn) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = !scheduled_;
      scheduled_ = true;
      items_.push_back(std::move(fn));
    }
    if (first && wake_) wake_();
  }

  // Runs what was queued when called, in order. Answers whether more arrived meanwhile; the caller
  // then calls again (giving the loop a chance to draw between batches).
  bool drain_once() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
    }
    for (auto& fn : batch) fn();
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      scheduled_ = false;
      return false;
    }
    return true;
  }

  void drain() {
    while (drain_once()) {
    }
  }

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

}  // namespace platform::shell
