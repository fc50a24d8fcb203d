// One push-stream WebSocket connection over Boost.Beast, driven from one thread at a time through
// its own I/O context. Internal to the adapter.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "tessiv_core/dxtrade/push_stream.hpp"

namespace tessiv_core::dxtrade::ws {

struct OpenRequest {
  std::string url;          // ws:// or wss:// address with path and query
  std::string host_header;  // the Host header
  std::string cookie;       // the Cookie header
  std::string origin;       // the Origin header
  std::optional<std::string> ca_file;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

class PushConnection {
 public:
  enum class Read { Text, Other, Timeout, Closed, Failed, Interrupted };
  using Clock = std::chrono::steady_clock;

  // Resolves, connects (each address in turn), runs TLS with certificate and host-name checks for
  // wss://, then the WebSocket opening handshake. The error is the client's message.
  static tl::expected<PushConnectionPtr, std::string> open(const OpenRequest& request);

  ~PushConnection();
  PushConnection(const PushConnection&) = delete;
  PushConnection& operator=(const PushConnection&) = delete;

  // Waits up to `timeout` for the next message. A timeout leaves the read outstanding, so the
  // next call goes on with it: no partial message is ever lost. `out` gets the message text
  // (Text), the platform's close code with its reason if any, "1001" or "1001: going away"
  // (Closed; "1005" for a close frame without a code), or the error message (Failed).
  // Interrupted: interrupt() was called; the connection is left for close().
  Read read(std::chrono::milliseconds timeout, std::string& out);

  // Queues a WebSocket ping unless one is still being written; it goes out while the connection
  // is read.
  void ping();
  // When something (a message, or a ping, pong or close frame) last arrived from the platform;
  // the end of the opening handshake before that.
  Clock::time_point last_arrival() const;

  // Makes the current or next read() answer Interrupted at once. Safe from any thread; never
  // waits.
  void interrupt() noexcept;

  // Sends a close frame without a code, waits briefly for it to go out, and shuts the socket.
  void close();

  static constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

 private:
  PushConnection();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessiv_core::dxtrade::ws
