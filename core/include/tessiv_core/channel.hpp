// The broker event channel, for plain threads: many senders, one receiver, no bound.
//
// It is the runtime's channel (platform/runtime/channel.hpp) made with `unbounded`, seen through
// the names the broker code uses. A send never waits and fails once the receiver is gone, which
// tells a producer thread to end. The receiver sees the channel closed as soon as every sender is
// gone and the queue is drained, instead of waiting out its timeout. A coroutine may take from a
// `Receiver` as from the runtime's (receive(), ready()). Default-constructed ends belong to no
// channel: a receiver that is closed and empty, a sender whose receiver is gone.
#pragma once

#include <chrono>
#include <utility>

#include <platform/runtime/channel.hpp>
#include <tl/expected.hpp>

namespace tessiv_core {

enum class RecvError { Timeout, Disconnected };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(platform::runtime::Sender<T> s) : s_(std::move(s)) {}

  // Queues `value`; false (value dropped) when the receiver is gone.
  bool send(T value) const { return s_.try_send(value) == platform::runtime::TrySend::Sent; }

  bool is_closed() const { return s_.is_closed(); }

 private:
  platform::runtime::Sender<T> s_;
};

template <class T>
class Receiver : public platform::runtime::Receiver<T> {
  using Base = platform::runtime::Receiver<T>;

 public:
  using Base::Base;
  Receiver() = default;
  explicit Receiver(Base r) : Base(std::move(r)) {}

  // Waits up to `timeout` for the next value. Queued values are delivered even after the
  // senders are gone; then Disconnected.
  template <class Rep, class Period>
  tl::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return answer(this->receive_for(std::chrono::ceil<std::chrono::steady_clock::duration>(timeout)));
  }

  // Waits until a value arrives or the channel closes.
  tl::expected<T, RecvError> recv() {
    while (true) {
      auto r = recv_timeout(std::chrono::hours(1));
      if (r || r.error() == RecvError::Disconnected) return r;
    }
  }

  // Never waits.
  tl::expected<T, RecvError> try_recv() { return answer(this->try_receive()); }

 private:
  tl::expected<T, RecvError> answer(std::optional<T> v) const {
    if (v) return std::move(*v);
    return tl::unexpected(this->is_finished() ? RecvError::Disconnected : RecvError::Timeout);
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto [tx, rx] = platform::runtime::make_channel<T>(platform::runtime::unbounded);
  return {Sender<T>(std::move(tx)), Receiver<T>(std::move(rx))};
}

}  // namespace tessiv_core
