// The end signal of one Interactive Brokers session: set once by the handle's disconnect, read
// and waited on by the event threads, so a thread that sleeps between polls wakes at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessiv_core::ibkr {

class ShutdownSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_.store(true);
    }
    cv_.notify_all();
  }
  bool is_set() const { return set_.load(); }

  // Waits up to `timeout`; true when the signal is (or becomes) set.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_.load(); });
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tessiv_core::ibkr
