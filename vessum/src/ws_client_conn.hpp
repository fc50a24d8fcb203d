#pragma once
// One WebSocket connection to the relay (Boost.Beast, plain TCP or TLS over OpenSSL). Keeps Beast
// out of the feed task: the task sees coroutines that answer error texts.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "vessum/relay_tls.hpp"
#include "vessum/subscription.hpp"
#include "ws_client_url.hpp"

namespace vessum::ws_client::detail {

struct Frame {
  enum class Kind { Text, Binary, Closed, Error };
  Kind kind;
  std::string data;  // payload; the error text for Error
};

// Time limits of one connection. A relay that stops answering without closing is found by the
// idle limit: after half of it without a byte from the relay a ping is sent, and the connection
// fails when nothing came by the full limit.
struct Timeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);    // TCP connect, TLS handshake
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);  // WebSocket opening handshake
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

class Connection {
 public:
  // Everything runs on `ex` (a strand): connect, reads, writes and close.
  explicit Connection(boost::asio::any_io_executor ex, Timeouts timeouts = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TCP, TLS for wss (system trust store plus tls.extra_ca_file, host name check, SNI, TLS 1.2 or
  // newer), then the opening handshake. Answers an error text on failure.
  boost::asio::awaitable<tl::expected<void, std::string>> connect(WsUrl url, RelayTls tls);

  // Pings are answered with pongs of the same payload and pongs are swallowed, inside read.
  boost::asio::awaitable<Frame> read();
  boost::asio::awaitable<tl::expected<void, std::string>> send_text(std::string text);
  // Sends a close frame without status or reason and waits a moment for the relay's answer.
  boost::asio::awaitable<void> close();
  // Closes the socket at once; pending operations end with an error.
  void abort();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// subscribe() with other time limits (tests use short ones).
Started start_feed(boost::asio::any_io_executor ex, Subscription sub, Timeouts timeouts);

}  // namespace vessum::ws_client::detail
