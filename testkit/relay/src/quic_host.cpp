/*
 * Runs a QUIC server on its own io_context thread. The constructor binds, spawns the accept loop
 * and arms the lifetime timer before it starts the thread, so all later work on conns_ and
 * stopped_ happens there. Each accepted connection gets a recorder record, a close watcher and the
 * session coroutine on its strand. Both the lifetime timer and stop lead to shut on that thread,
 * which closes the server and the connections and ends the loop shortly after.
 */
#include "quic_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <stdexcept>

namespace testkit::relay {

namespace asio = boost::asio;
namespace quic = platform::quic;
using asio::awaitable;

QuicHost::QuicHost(QuicHostConfig config, Recorder& rec, Session session) : rec_(rec), session_(std::move(session)) {
  quic::ServerConfig cfg;
  cfg.cert_file = config.cert_file;
  cfg.key_file = config.key_file;
  cfg.alpn = config.alpn;
  auto s = quic::Server::bind(ioc_.get_executor(), {asio::ip::make_address(config.bind_address), config.port}, cfg);
  if (!s) throw std::runtime_error("test relay cannot listen: " + s.error().message);
  server_ = std::move(*s);
  // Read back from the socket, so a configured port of 0 reports the port actually bound.
  port_ = server_.local_endpoint().port();
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
  lifetime_.expires_after(config.lifetime);
  lifetime_.async_wait([this](boost::system::error_code ec) {
    // shut cancels this timer, and the aborted wait then does nothing.
    if (!ec) shut();
  });
  thread_ = std::thread([this] { ioc_.run(); });
}

QuicHost::~QuicHost() { stop(); }

std::string QuicHost::url(const std::string& host) const {
  const bool v6 = host.find(':') != std::string::npos;
  return "quic://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_);
}

void QuicHost::close_all(std::uint64_t code, const std::string& reason) {
  for (auto& c : conns_) {
    asio::co_spawn(
        ioc_,
        [](quic::Connection c, std::uint64_t code, std::string r) -> awaitable<void> { co_await c.close(code, r); }(
                                                                      c, code, reason),
        asio::detached);
  }
}

void QuicHost::post(std::function<void()> fn) { asio::post(ioc_, std::move(fn)); }

void QuicHost::stop() {
  if (!thread_.joinable()) return;
  // shut touches io-thread-only state, so it is posted. A second stop finds the thread already
  // joined and returns.
  asio::post(ioc_, [this] { shut(); });
  thread_.join();
}

void QuicHost::shut() {
  if (stopped_) return;
  stopped_ = true;
  lifetime_.cancel();
  server_.close();
  close_all(0, "relay stopped");
  // Give the close packets a moment to leave before the loop stops.
  auto t = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
  // The handler holds t, which keeps the timer alive until it fires.
  t->async_wait([this, t](boost::system::error_code) { ioc_.stop(); });
}

awaitable<void> QuicHost::accept_loop() {
  for (;;) {
    auto c = co_await server_.accept();
    if (!c) co_return;
    const std::size_t idx = rec_.open({});
    conns_.push_back(*c);
    // On the connection's strand: its operations run in place, as a busy relay would run them.
    auto strand = c->executor();
    asio::co_spawn(strand, watch_close(*c, idx), asio::detached);
    // watch_close took its copy of the connection on the line above, before this call moves it out
    // of c.
    asio::co_spawn(strand, session_(std::move(*c), idx), asio::detached);
  }
}

awaitable<void> QuicHost::watch_close(quic::Connection conn, std::size_t idx) {
  auto info = co_await conn.wait_closed();
  rec_.event(idx, "closed:" + std::to_string(info.code) + ":" + info.reason);
  rec_.ended(idx);
}

}  // namespace testkit::relay
