#include "testkit/relay/tunnel_relay.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/quic/server.hpp"
#include "quic_host.hpp"

namespace testkit::relay {

namespace asio = boost::asio;
namespace quic = platform::quic;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxLine = 4096;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One line of at most 4096 bytes, read byte by byte so that nothing after it is taken.
// Awaited at once by session and tunnel_stream, which hold the streams and the socket (the two
// directions of a tunnel both run to their end under `&&`).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
awaitable<std::optional<std::string>> read_line(quic::Stream& s) {
  std::string line;
  for (;;) {
    std::array<std::uint8_t, 1> b{};
    if (!co_await s.read_exact(b)) co_return std::nullopt;
    if (b[0] == '\n') co_return line;
    line.push_back(static_cast<char>(b[0]));
    if (line.size() > kMaxLine) co_return std::nullopt;
  }
}

awaitable<void> wait_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A string member of a JSON object line, if the line is one and has it.
std::optional<std::string> member(const std::string& line, const char* key) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string error_line(std::string_view what) { return nlohmann::json{{"status", "error"}, {"error", what}}.dump(); }

// Stream to TCP until the client ends its side, then the target's sending side ends.
awaitable<void> stream_to_tcp(quic::Stream& s, tcp::socket& sock) {
  std::array<std::uint8_t, 16 * 1024> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    auto [ec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

// TCP to stream until the target ends its side, then the stream is finished.
awaitable<void> tcp_to_stream(tcp::socket& sock, quic::Stream& s) {
  std::array<std::uint8_t, 16 * 1024> buf{};
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!co_await s.write(std::span<const std::uint8_t>(buf.data(), n))) co_return;
  }
  (void)co_await s.finish();
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

struct TunnelRelay::Impl {
  TunnelRelayOptions opts;
  Recorder rec;
  QuicHost host;  // last: its thread starts sessions that use the members above

  explicit Impl(TunnelRelayOptions o)
      : opts(std::move(o)),
        host({opts.cert_file, opts.key_file, opts.alpn, "127.0.0.1", opts.port, opts.lifetime}, rec,
             [this](quic::Connection c, std::size_t idx) { return session(std::move(c), idx); }) {}

  awaitable<void> session(quic::Connection conn, std::size_t idx) {
    auto control = co_await conn.accept_bidi();
    if (!control) co_return;
    auto auth = co_await read_line(*control);
    if (!auth) co_return;
    rec.received(idx, *auth);
    co_await wait_for(opts.auth_delay);
    const auto key = member(*auth, "api_key");
    const bool valid = member(*auth, "action") == std::optional<std::string>("auth") && key &&
                       (!opts.api_key || *opts.api_key == *key);
    const bool scripted = !opts.auth_reply.empty();
    const std::string reply = (scripted ? opts.auth_reply
                               : valid  ? R"({"status":"ok"})"
                                        : error_line("invalid api key")) +
                              "\n";
    (void)co_await control->write(as_bytes(reply));
    if (!scripted && !valid) {
      rec.event(idx, "auth-refused");
      co_await wait_for(std::chrono::milliseconds(50));  // lets the reply leave before the close
      const std::string why = "unauthorized";
      co_await conn.close(1, why);
      co_return;
    }
    // The control stream stays open, unread, for the life of the connection.
    for (;;) {
      auto s = co_await conn.accept_bidi();
      if (!s) co_return;
      asio::co_spawn(conn.executor(), tunnel_stream(std::move(*s), idx), asio::detached);
    }
  }

  // Ends a refused stream: the reply, then the end of our side; the stream is kept until the
  // client has ended its own, so that the reply is never cut off by a stop of our reading half.
  // Awaited at once by tunnel_stream, which owns the stream.
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
  static awaitable<void> refuse(quic::Stream& s, std::string_view why) {
    const std::string line = error_line(why) + "\n";  // named: GCC 12 and temporaries in co_await
    if (!co_await s.write(as_bytes(line))) co_return;
    (void)co_await s.finish();
    std::array<std::uint8_t, 512> rest{};
    for (;;) {
      auto n = co_await s.read_some(rest);
      if (!n || *n == 0) co_return;
    }
  }
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

  awaitable<void> tunnel_stream(quic::Stream s, std::size_t idx) {
    auto line = co_await read_line(s);
    if (!line) co_return;
    rec.received(idx, *line);
    const auto name = member(*line, "service");
    const auto it = name ? opts.services.find(*name) : opts.services.end();
    if (it == opts.services.end() || it->second.refuse) {
      rec.event(idx, "refused:" + name.value_or(""));
      co_await refuse(s, it == opts.services.end() ? "unknown service" : "service refused");
      co_return;
    }
    const TunnelService& svc = it->second;
    co_await wait_for(svc.reply_delay);
    tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(svc.host, ec);
    if (!ec) {
      const tcp::endpoint target(address, svc.port);
      auto [connected] = co_await sock.async_connect(target, asio::as_tuple(asio::use_awaitable));
      ec = connected;
    }
    if (ec) {
      rec.event(idx, "refused:" + *name);
      co_await refuse(s, "service unavailable");
      co_return;
    }
    rec.event(idx, "stream:" + *name);
    const std::string reply =
        svc.reply.empty() ? nlohmann::json{{"status", "connected"}, {"service", *name}}.dump() : svc.reply;
    const std::string answer = reply + "\n";
    if (!co_await s.write(as_bytes(answer))) co_return;
    co_await (stream_to_tcp(s, sock) && tcp_to_stream(sock, s));
  }
};

TunnelRelay::TunnelRelay(TunnelRelayOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

TunnelRelay::~TunnelRelay() { stop(); }

void TunnelRelay::stop() { impl_->host.stop(); }

void TunnelRelay::drop_connections() {
  impl_->host.post([this] { impl_->host.close_all(1, "dropped"); });
}

std::uint16_t TunnelRelay::port() const { return impl_->host.port(); }

std::string TunnelRelay::url(const std::string& host) const { return impl_->host.url(host); }

const Recorder& TunnelRelay::recorder() const { return impl_->rec; }

struct EchoServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::address_v4::loopback(), 0}};
  asio::steady_timer lifetime{ioc};
  std::atomic<std::size_t> accepted{0};
  std::thread thread;

  explicit Impl(std::chrono::milliseconds life) {
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    lifetime.expires_after(life);
    lifetime.async_wait([this](boost::system::error_code ec) {
      if (!ec) ioc.stop();
    });
    thread = std::thread([this] { ioc.run(); });
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // a passing failure (out of descriptors, ...): the target keeps serving
      ++accepted;
      asio::co_spawn(ioc, echo(std::move(sock)), asio::detached);
    }
  }

  static awaitable<void> echo(tcp::socket sock) {
    std::array<char, 16 * 1024> buf{};
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] =
          co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    // Lingers until the client closes, so that nothing sent is lost to a reset.
    std::array<char, 64> rest{};
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
};

EchoServer::EchoServer(std::chrono::milliseconds lifetime) : impl_(std::make_unique<Impl>(lifetime)) {}

EchoServer::~EchoServer() { stop(); }

void EchoServer::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [this] { impl_->ioc.stop(); });
  impl_->thread.join();
}

std::uint16_t EchoServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t EchoServer::connections() const { return impl_->accepted.load(); }

}  // namespace testkit::relay
