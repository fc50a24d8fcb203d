// The stop of one DXtrade session, shared by its handle and its push-stream reader: once the
// session is stopped (disconnect) nothing more goes out, the reader's connection is interrupted,
// and the reader's end is no lost link. Internal to the adapter.
#pragma once

#include <atomic>
#include <mutex>

#include "push_connection.hpp"
#include "tessiv_core/broker_event.hpp"

namespace tessiv_core::dxtrade {

class SessionStop {
 public:
  bool stopped() const noexcept { return stopped_.load(); }

  // Marks the session stopped and interrupts the reader's connection. Never waits for I/O.
  void stop() noexcept {
    std::lock_guard lock(mu_);
    stopped_.store(true);
    if (push_ != nullptr) push_->interrupt();
  }

  // The connection the reader is reading; detached before it goes away.
  void attach(ws::PushConnection* connection) {
    std::lock_guard lock(mu_);
    push_ = connection;
    if (stopped_.load()) push_->interrupt();
  }
  void detach() {
    std::lock_guard lock(mu_);
    push_ = nullptr;
  }

  // Sends `event` unless the session has been stopped. Under the lock: once stop() has returned,
  // no such event can follow. False when it was not sent.
  bool send_unless_stopped(EventSender& events, BrokerEvent event) {
    std::lock_guard lock(mu_);
    if (stopped_.load()) return false;
    return events.send(std::move(event));
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  ws::PushConnection* push_ = nullptr;
};

}  // namespace tessiv_core::dxtrade
