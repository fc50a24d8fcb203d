#pragma once
// The QUIC side the test relays share (feed and tunnel): a server on 127.0.0.1 (or ::1) with a
// certificate of the test CA, the thread that runs it, one recorder record and one session
// coroutine per connection on the connection's strand, the lifetime after which it stops by
// itself, and the stop, which closes every connection with code 0 and "relay stopped".
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/quic/server.hpp"
#include "testkit/relay/recorder.hpp"

namespace testkit::relay {

struct QuicHostConfig {
  std::string cert_file;
  std::string key_file;
  std::string alpn;
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::chrono::milliseconds lifetime{std::chrono::seconds(90)};
};

class QuicHost {
 public:
  // Runs on the connection's strand; `idx` is the connection's record in the recorder.
  using Session = std::function<boost::asio::awaitable<void>(platform::quic::Connection, std::size_t idx)>;

  // Listens at once (throws std::runtime_error when it cannot) and starts its thread. The
  // recorder and the session must outlive the host.
  QuicHost(QuicHostConfig config, Recorder& rec, Session session);
  ~QuicHost();
  QuicHost(const QuicHost&) = delete;
  QuicHost& operator=(const QuicHost&) = delete;

  boost::asio::io_context& ioc() { return ioc_; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& host) const;  // "quic://<host>:<port>", an IPv6 host in brackets
  bool stopped() const { return stopped_; }        // io thread only

  // Closes every connection accepted so far (io thread only).
  void close_all(std::uint64_t code, const std::string& reason);
  // Runs `fn` on the io thread.
  void post(std::function<void()> fn);
  // Stops the server, closes the connections, ends the thread and waits for it. Idempotent.
  void stop();

 private:
  void shut();
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> watch_close(platform::quic::Connection conn, std::size_t idx);

  Recorder& rec_;
  Session session_;
  bool stopped_ = false;  // io thread only
  boost::asio::io_context ioc_;
  platform::quic::Server server_;
  std::vector<platform::quic::Connection> conns_;  // io thread only
  boost::asio::steady_timer lifetime_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace testkit::relay
