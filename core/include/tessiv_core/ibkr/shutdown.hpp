// The end of one Interactive Brokers session, however it comes: stopped by its owner (the handle's
// stop or disconnect) or lost (the TWS connection ended by itself, or TWS stopped answering). Read and waited on by the
// event threads, so a thread that sleeps between polls wakes at once.
//
// It also orders the session's events around that end: the event threads and the handle send
// through it, and nothing is sent once the session has ended, so ConnectionLost, sent only for a
// loss that comes before any stop, is always the last event of the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tessiv_core/broker_event.hpp"

namespace tessiv_core::ibkr {

class ShutdownSignal {
 public:
  ShutdownSignal() = default;
  // `own`: the handle's end of the event channel, let go of when the session ends.
  explicit ShutdownSignal(EventSender own) : own_(std::move(own)) {}

  // Stopped by the owner: no ConnectionLost from now on. Never waits on anything but this lock,
  // which is held only to queue an event.
  void set() noexcept {
    std::optional<EventSender> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_.store(true);
      set_.store(true);
      dropped = std::move(own_);
      own_.reset();
    }
    cv_.notify_all();
  }

  // The link was lost (the connection ended by itself, or TWS stopped answering). The first end
  // of the session (unless it was stopped) sends ConnectionLost{reason} on the handle's end of
  // the channel and lets go of that end; true then.
  bool lose(std::string reason) {
    std::optional<EventSender> dropped;
    bool sent = false;
    {
      std::lock_guard lock(mu_);
      if (set_.load()) return false;
      set_.store(true);
      if (own_) own_->send(BrokerEvent::ConnectionLost{std::move(reason)});
      sent = true;
      dropped = std::move(own_);
      own_.reset();
    }
    cv_.notify_all();
    return sent;
  }

  // Ended, by a stop or a loss.
  bool is_set() const { return set_.load(); }
  // Ended by the owner's stop or disconnect.
  bool stopped() const { return stopped_.load(); }

  // Sends `event` on `sender` unless the session has ended; false when it has, or when nobody
  // listens any more.
  bool send(const EventSender& sender, BrokerEvent event) {
    std::lock_guard lock(mu_);
    if (set_.load()) return false;
    return sender.send(std::move(event));
  }
  // The same on the handle's end of the channel.
  bool send(BrokerEvent event) {
    std::lock_guard lock(mu_);
    if (set_.load() || !own_) return false;
    return own_->send(std::move(event));
  }

  // Waits up to `timeout`; true when the session has ended (or ends meanwhile).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_.load(); });
  }

 private:
  std::atomic<bool> set_{false};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<EventSender> own_;
};

}  // namespace tessiv_core::ibkr
