#pragma once
// Shared by the relay client tests: a log capture, channel helpers and a runtime per test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "vessum/link_mark.hpp"
#include "vessum/subscription.hpp"

namespace relay_test {

using namespace std::chrono_literals;

struct LogLine {
  std::string target;
  std::string level;  // "debug", "info", "warning", "error"
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  // Waits until a line of `target` contains `part`.
  bool wait_for(const std::string& target, const std::string& part, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] { return find_locked(target, part); });
  }
  bool has(const std::string& target, const std::string& level, const std::string& text) {
    std::lock_guard lk(mutex_);
    for (const auto& l : lines_) {
      if (l.target == target && l.level == level && l.text == text) return true;
    }
    return false;
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.text.find(part) != std::string::npos;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(
        {std::string(msg.logger_name.begin(), msg.logger_name.end()),
         std::string(spdlog::level::to_string_view(msg.level).begin(), spdlog::level::to_string_view(msg.level).end()),
         std::string(msg.payload.begin(), msg.payload.end())});
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  bool find_locked(const std::string& target, const std::string& part) const {
    for (const auto& l : lines_) {
      if (l.target == target && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::condition_variable_any cv_;
  std::vector<LogLine> lines_;
};

// Installs a capturing default logger (DEBUG and up) for the lifetime of the object.
struct LogCapture {
  LogCapture() : sink(std::make_shared<CaptureSink>()) {
    previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous); }
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<spdlog::logger> previous;
};

// A mark of the feed's connection (up or down) on the depth channel, not a row.
template <typename T>
bool is_mark(const T& record) {
  if constexpr (std::is_same_v<T, vessum::book::DepthUpdate>) {
    return vessum::book::is_link_mark(record);
  } else {
    (void)record;
    return false;
  }
}

// The next record; on the depth channel the next row, past the connection marks.
template <typename T>
std::optional<T> next(platform::runtime::Receiver<T>& rx, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto r = rx.receive_for(now < until ? std::chrono::duration_cast<std::chrono::milliseconds>(until - now) : 0ms);
    if (!r || !is_mark(*r)) return r;
  }
}

// The depth channel as text, marks included: "up", "down", or the row's size, joined by blanks;
// `count` records, or fewer when none comes within the time limit.
inline std::string depth_trace(platform::runtime::Receiver<vessum::book::DepthUpdate>& rx, std::size_t count,
                               std::chrono::milliseconds timeout = 20s) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    auto r = rx.receive_for(timeout);
    if (!r) break;
    if (!out.empty()) out += ' ';
    if (r->operation == vessum::book::kLinkUp) out += "up";
    else if (r->operation == vessum::book::kLinkDown) out += "down";
    else out += std::to_string(r->size);
  }
  return out;
}

// The down marks at the head of the depth channel: their reasons, in order, up to the first
// record that is not one (`up` tells whether it was an up mark; a row or nothing in time ends the
// read as well), or until `most` of them have come.
struct Downs {
  std::vector<std::string> reasons;
  bool up = false;
};
inline Downs read_downs(platform::runtime::Receiver<vessum::book::DepthUpdate>& rx, std::size_t most,
                        std::chrono::milliseconds timeout = 30s) {
  Downs out;
  while (out.reasons.size() < most) {
    auto r = rx.receive_for(timeout);
    if (!r || r->operation != vessum::book::kLinkDown) {
      out.up = r && r->operation == vessum::book::kLinkUp;
      break;
    }
    out.reasons.push_back(vessum::book::link_reason(*r));
  }
  return out;
}

// A port of 127.0.0.1 that nothing serves: a socket is bound to it that neither listens nor reads
// (a TCP connect is refused, UDP packets go unanswered), so that no one else takes the port until
// release(); a test relay may listen on it from then on.
class HeldPort {
 public:
  explicit HeldPort(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no port to hold";
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// True once the channel has ended (every sender gone, nothing queued); connection marks on the
// depth channel are passed over.
template <typename T>
bool ends(platform::runtime::Receiver<T>& rx, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto r = rx.receive_for(100ms);
    if (r && !is_mark(*r)) return false;  // a record where the end was expected
    if (!r && rx.is_finished()) return true;
  }
  return false;
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The channels of a feed that must have started.
inline vessum::FeedChannels channels_of(vessum::Started started) {
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) return {};
  return std::move(started->channels);
}

}  // namespace relay_test
