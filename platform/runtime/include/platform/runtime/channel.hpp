#pragma once
// First-in-first-out channel between coroutines and plain threads: many senders, one receiver.
//
// - Bounded by the capacity given to make_channel(), or `unbounded`.
// - send() waits while the channel is full and fails (returns false) only when the receiver is
//   gone; the value is then discarded. try_send() never waits (any thread).
// - A plain thread receives with receive_for(); a coroutine with receive() or ready().
// - When the last sender is gone, the receiver still yields every queued value, then the end
//   of the stream (std::nullopt).
// - When the receiver is dropped, queued values are discarded and every send fails at once.
//
// Waiting on a channel and other sources at once: register a Wakeup with wake_on_ready() once,
// then loop over try_receive() / is_finished() and the other sources, waiting on the Wakeup when
// none has anything. (Racing ready() in `||` works too, at the price of a coroutine per branch and
// an exception in the loser on every wait. Never race receive() itself inside `||`: when both
// branches finish together, the loser's result is thrown away with the value it took.)
//
// A default-constructed end belongs to no channel: a receiver that is finished and empty, a
// sender whose receiver is gone.
//
// Asio appears in this header only through the name of the coroutine return type (see
// awaitable_fwd.hpp), so plain-thread users do not parse it.

#include "platform/runtime/awaitable_fwd.hpp"
#include "platform/runtime/wait_list.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::runtime {

// The capacity of a channel that never makes a sender wait.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex m;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList receiver_waits;                   // the receiver waiting for a value or the end
  WaitList sender_waits;                     // senders waiting for room
  std::condition_variable blocking_receive;  // receive_for() from a plain thread

  bool readable() const { return !queue.empty() || senders == 0; }
  void wake_receiver() {
    receiver_waits.notify_one();
    blocking_receive.notify_one();
  }
};
}  // namespace detail

enum class TrySend { Sent, Full, Closed };

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard g(state_->m);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sending end; the last one to go ends the stream.
  // The state may go with this end (the receiver already gone): released after its lock is.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard g(state_->m);
      if (--state_->senders == 0) state_->wake_receiver();
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits for room. Returns false, discarding the value, when the receiver is gone.
  Awaitable<bool, T> send(T value) {
    if (!state_) co_return false;
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard g(s.m);
        if (!s.receiver_alive) co_return false;
        if (s.queue.size() < s.capacity) {
          s.queue.push_back(std::move(value));
          s.wake_receiver();
          co_return true;
        }
      }
      // Every value taken by the receiver wakes one waiting sender, which then retries.
      co_await s.sender_waits.wait(s.m, [&s] { return !s.receiver_alive || s.queue.size() < s.capacity; });
    }
  }

  // Never waits; usable from any thread. On Full or Closed the value stays with the caller.
  TrySend try_send(T& value) const {
    if (!state_) return TrySend::Closed;
    auto& s = *state_;
    std::lock_guard g(s.m);
    if (!s.receiver_alive) return TrySend::Closed;
    if (s.queue.size() >= s.capacity) return TrySend::Full;
    s.queue.push_back(std::move(value));
    s.wake_receiver();
    return TrySend::Sent;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard g(state_->m);
    return !state_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Drops the receiving end: queued values are discarded, waiting and later sends fail.
  void reset() {
    if (!state_) return;
    std::deque<T> discarded;
    {
      std::lock_guard g(state_->m);
      state_->receiver_alive = false;
      discarded.swap(state_->queue);
      state_->sender_waits.notify_all();
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

  // The next value, or std::nullopt once every sender is gone and the queue is drained.
  Awaitable<std::optional<T>, T> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return v;
      if (is_finished()) co_return std::nullopt;
      co_await ready();
    }
  }

  // Completes once a value is queued or the stream has ended. Takes nothing.
  Awaitable<void, T> ready() {
    if (!state_) co_return;
    auto& s = *state_;
    co_await s.receiver_waits.wait(s.m, [&s] { return s.readable(); });
  }

  // Wakes `w` whenever a value is queued or the stream ends (at once when either holds now).
  void wake_on_ready(const std::shared_ptr<WakeListener>& w) {
    if (!state_) {
      w->wake();
      return;
    }
    std::lock_guard g(state_->m);
    state_->receiver_waits.add_listener(w);
    if (state_->readable()) w->wake();
  }

  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::lock_guard g(s.m);
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    s.sender_waits.notify_one();
    return v;
  }

  // From a plain thread: waits at most `timeout` for a value. Returns std::nullopt on
  // timeout or at the end of the stream (tell them apart with is_finished()).
  std::optional<T> receive_for(std::chrono::steady_clock::duration timeout) {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.m);
    s.blocking_receive.wait_for(lock, timeout, [&s] { return s.readable(); });
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    s.sender_waits.notify_one();
    return v;
  }

  // True once every sender is gone and nothing is left to read.
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard g(state_->m);
    return state_->queue.empty() && state_->senders == 0;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard g(state_->m);
    return state_->queue.size();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace platform::runtime
