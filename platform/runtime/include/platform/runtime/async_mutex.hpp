#pragma once
// An asynchronous mutex: a coroutine waits for it without blocking its worker thread and may
// hold it across co_await. Waiters get the lock strictly in arrival order (the unlocking side
// hands it over directly, so no newcomer can overtake a queued waiter).
// Asio appears in this header only through the coroutine return type.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock (first come, first served). A cancelled wait leaves the queue and
  // throws operation_aborted; a wait that was granted just before its cancellation still
  // returns its guard, so the lock is never lost.
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

  struct Waiter;

 private:
  void unlock();
  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A value behind an AsyncMutex: `auto g = co_await m.lock(); g->field = ...;`
template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  std::optional<Guard> try_lock() {
    if (auto g = mutex_.try_lock()) return Guard(std::move(*g), &value_);
    return std::nullopt;
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace platform::runtime
