// A value behind its own asynchronous lock: one holder at a time, waiters served in arrival order,
// and a waiting task suspends instead of blocking its worker thread.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessiv2 {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (!held_) {
            held_ = true;
            lk.unlock();
            boost::asio::post(std::move(handler));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // Takes the lock only when it is free at once.
  bool try_lock_now(Guard& out) {
    std::lock_guard lk(mu_);
    if (held_) return false;
    held_ = true;
    out = Guard(this);
    return true;
  }

 private:
  void release() {
    std::unique_lock lk(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    // Ownership passes straight to the next waiter; it resumes on its own executor.
    boost::asio::post(std::move(next));
  }

  std::mutex mu_;
  bool held_ = false;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
};

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

  // A copy of the value, taken under the lock.
  boost::asio::awaitable<T> get() {
    auto g = co_await lock();
    co_return *g;
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tessiv2
