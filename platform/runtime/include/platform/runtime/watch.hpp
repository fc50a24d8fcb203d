#pragma once
// A watched value: one sender, any number of receivers. Each receiver remembers the version it
// has seen and can wait for a newer one. When the sender is gone, waiting receivers wake and
// changed() reports false from then on.
// Asio appears in this header only through the coroutine return type.

#include "platform/runtime/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::runtime {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waits;
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard g(state_->m);
    seen_ = state_->version;
  }

  // The current value (marks nothing as seen).
  T get() const {
    std::lock_guard g(state_->m);
    return state_->value;
  }

  bool sender_alive() const {
    std::lock_guard g(state_->m);
    return state_->sender_alive;
  }

  bool has_changed() const {
    std::lock_guard g(state_->m);
    return state_->version != seen_;
  }

  // Waits until the value changes after the version this receiver has seen. Returns true
  // (and marks the new version seen) on a change, false once the sender is gone. A cancelled
  // wait marks nothing as seen.
  boost::asio::awaitable<bool> changed() {
    auto& s = *state_;
    {
      std::lock_guard g(s.m);
      if (s.version != seen_) {
        seen_ = s.version;
        co_return true;
      }
      if (!s.sender_alive) co_return false;
    }
    co_await s.waits.wait(s.m, [this, &s] { return s.version != seen_ || !s.sender_alive; });
    std::lock_guard g(s.m);
    if (s.version != seen_) {
      seen_ = s.version;
      co_return true;
    }
    co_return false;
  }

  // Wakes `w` on every change of the value and when the sender goes (at once when the value
  // changed since it was seen or the sender is gone already). Marks nothing as seen.
  void wake_on_change(const std::shared_ptr<WakeListener>& w) const {
    std::lock_guard g(state_->m);
    state_->waits.add_listener(w);
    if (state_->version != seen_ || !state_->sender_alive) w->wake();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T v) {
    std::lock_guard g(state_->m);
    state_->value = std::move(v);
    ++state_->version;
    state_->waits.notify_all();
  }

  T get() const {
    std::lock_guard g(state_->m);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  // Drops the sending end; receivers see it as gone.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard g(state_->m);
      state_->sender_alive = false;
      state_->waits.notify_all();
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace platform::runtime
