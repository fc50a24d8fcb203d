// A value behind its own asynchronous lock: one holder at a time, waiters served in arrival order,
// and a waiting task suspends instead of blocking its worker thread.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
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
          Waiter w{boost::asio::get_associated_executor(handler), std::move(handler)};
          std::unique_lock lk(mu_);
          if (!held_) {
            held_ = true;
            lk.unlock();
            resume(std::move(w));
            return;
          }
          waiters_.push_back(std::move(w));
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
    // Ownership passes straight to the next waiter.
    resume(std::move(next));
  }

  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  // The waiter resumes on its own executor, never inside the caller.
  static void resume(Waiter w) {
    boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

  std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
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

  boost::asio::awaitable<Guard> lock() {
    auto held = co_await mutex_.lock();
    co_return Guard(std::move(held), &value_);
  }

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
