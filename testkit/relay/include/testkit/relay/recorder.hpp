#pragma once
// What a test relay saw, per accepted connection, readable from the test thread while the relay
// runs. Waits are bounded: they answer false when the time is up.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testkit::relay {

using Clock = std::chrono::steady_clock;

struct ConnectionRecord {
  std::string target;                 // WebSocket request target (path and query)
  std::vector<std::string> received;  // client messages / control lines, in order
  std::vector<std::string> events;    // "pong:<payload>", "close", "eof", "refused" ...
  Clock::time_point opened{};
  std::optional<Clock::time_point> ended;
};

class Recorder {
 public:
  std::size_t open(std::string target);
  void set_target(std::size_t conn, std::string target);
  void received(std::size_t conn, std::string msg);
  void event(std::size_t conn, std::string ev);
  void ended(std::size_t conn);
  void sent(Clock::time_point t);

  std::size_t connections() const;
  ConnectionRecord connection(std::size_t i) const;
  std::vector<Clock::time_point> send_times() const;

  bool wait_connections(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_received(std::size_t conn, std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_event(std::size_t conn, const std::string& ev, std::chrono::milliseconds timeout) const;
  bool wait_ended(std::size_t conn, std::chrono::milliseconds timeout) const;

 private:
  bool wait(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ConnectionRecord> conns_;
  std::vector<Clock::time_point> sends_;
};

}  // namespace testkit::relay
