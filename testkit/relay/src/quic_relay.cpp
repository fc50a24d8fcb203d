#include "testkit/relay/quic_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "control_text.hpp"
#include "platform/quic/server.hpp"
#include "testkit/relay/synthetic_feed.hpp"

namespace testkit::relay {

namespace asio = boost::asio;
namespace quic = platform::quic;
using asio::awaitable;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

struct QuicRelay::Impl {
  QuicRelayOptions opts;
  Recorder rec;
  bool stopped = false;  // io thread only
  asio::io_context ioc;
  quic::Server server;
  std::vector<quic::Connection> conns;  // io thread only
  asio::steady_timer lifetime{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  explicit Impl(QuicRelayOptions o) : opts(std::move(o)) {
    quic::ServerConfig cfg;
    cfg.cert_file = opts.cert_file;
    cfg.key_file = opts.key_file;
    cfg.alpn = opts.alpn;
    auto s = quic::Server::bind(ioc.get_executor(), {asio::ip::make_address(opts.bind_address), opts.port}, cfg);
    if (!s) throw std::runtime_error("test relay cannot listen: " + s.error().message);
    server = std::move(*s);
    port = server.local_endpoint().port();
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    lifetime.expires_after(opts.lifetime);
    lifetime.async_wait([this](boost::system::error_code ec) {
      if (!ec) shut();
    });
    thread = std::thread([this] { ioc.run(); });
  }

  void shut() {
    if (stopped) return;
    stopped = true;
    lifetime.cancel();
    server.close();
    for (auto& c : conns) {
      asio::co_spawn(
          ioc, [](quic::Connection c) -> awaitable<void> { co_await c.close(0, "relay stopped"); }(c), asio::detached);
    }
    // Give the close packets a moment to leave before the loop stops.
    auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
    t->async_wait([this, t](boost::system::error_code) { ioc.stop(); });
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto c = co_await server.accept();
      if (!c) co_return;
      const std::size_t idx = rec.open({});
      conns.push_back(*c);
      // On the connection's strand: its operations run in place, as a busy relay would run them.
      auto strand = c->executor();
      asio::co_spawn(strand, session(std::move(*c), idx), asio::detached);
    }
  }

  awaitable<void> session(quic::Connection conn, std::size_t idx) {
    asio::co_spawn(conn.executor(), watch_close(conn, idx), asio::detached);
    quic::Stream control;
    std::string pending;  // control bytes read past the last line
    const Script& script = idx < opts.scripts.size() ? opts.scripts[idx] : opts.later;
    for (const auto& step : script) {
      if (!co_await run_step(conn, control, pending, idx, step)) co_return;
    }
    // Script done: keep reading control lines until the client goes away.
    while (co_await read_line(conn, control, pending, idx)) {
    }
  }

  awaitable<void> watch_close(quic::Connection conn, std::size_t idx) {
    auto info = co_await conn.wait_closed();
    rec.event(idx, "closed:" + std::to_string(info.code) + ":" + info.reason);
    rec.ended(idx);
  }

  awaitable<bool> read_line(quic::Connection& conn, quic::Stream& control, std::string& pending, std::size_t idx) {
    if (!control.valid()) {
      auto s = co_await conn.accept_bidi();
      if (!s) co_return false;
      control = std::move(*s);
    }
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        rec.received(idx, pending.substr(0, nl));
        pending.erase(0, nl + 1);
        co_return true;
      }
      std::array<std::uint8_t, 4096> buf{};
      auto n = co_await control.read_some(buf);
      if (!n || *n == 0) co_return false;
      pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  awaitable<bool> send_stream(quic::Connection& conn, std::string_view bytes) {
    auto s = co_await conn.open_uni();
    if (!s) co_return false;
    if (!co_await s->write(as_bytes(bytes))) co_return false;
    co_return (co_await s->finish()).has_value();
  }

  static std::string framed(std::string_view bytes) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(bytes.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    out += bytes;
    return out;
  }

  // One record of a feed: a datagram, or a framed stream of its own when it is too large for one.
  awaitable<bool> send_record(quic::Connection& conn, const std::string& bytes) {
    if (bytes.size() > 1000) {
      const std::string whole = framed(bytes);
      co_return co_await send_stream(conn, whole);
    }
    const auto data = as_bytes(bytes);
    auto sent = co_await conn.send_datagram(data);
    co_return sent.has_value();
  }

  // The client's later control lines are left unread, as the relay needs nothing further from it;
  // limit bands follow the book unasked (a client without a limit-band consumer drops them).
  awaitable<bool> run_feed(quic::Connection& conn, quic::Stream& control, std::string& pending, std::size_t idx,
                           int rate) {
    std::optional<control::Subscribe> sub;
    while (!sub) {
      if (!co_await read_line(conn, control, pending, idx)) co_return false;
      sub = control::subscription(rec.connection(idx).received.back());
    }
    auto ex = co_await asio::this_coro::executor;
    SyntheticFeed feed({sub->symbol, sub->level1, idx + 1});
    bool ok = true;
    std::vector<std::string> opening = feed.opening();
    opening.push_back(feed.bands());
    for (const auto& e : opening) {
      if (ok) ok = co_await send_record(conn, e);
    }
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(rate, 1));
    auto next = std::chrono::steady_clock::now();
    asio::steady_timer tick(ex);
    while (ok && !stopped) {
      const auto now = std::chrono::steady_clock::now();
      next = std::max(next + interval, now - std::chrono::seconds(1));  // no burst after a stall
      tick.expires_at(next);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped) break;
      const std::vector<std::string> records = feed.next();
      for (const auto& e : records) {
        if (ok) ok = co_await send_record(conn, e);
      }
    }
    rec.event(idx, "feed-ended");
    co_return false;
  }

  awaitable<bool> run_step(quic::Connection& conn, quic::Stream& control, std::string& pending, std::size_t idx,
                           const Step& step) {
    switch (step.op) {
      case Op::Expect:
        for (int i = 0; i < step.count; ++i) {
          if (!co_await read_line(conn, control, pending, idx)) co_return false;
        }
        co_return true;
      case Op::Text: {
        if (!control.valid()) co_return false;
        const std::string line = step.bytes + "\n";
        co_return (co_await control.write(as_bytes(line))).has_value();
      }
      case Op::Binary:
        for (int i = 0; i < step.count; ++i) {
          rec.sent(Clock::now());
          if (!co_await conn.send_datagram(as_bytes(step.bytes))) co_return false;
        }
        co_return true;
      case Op::Frame: {
        std::string framed(4, '\0');
        const auto n = static_cast<std::uint32_t>(step.bytes.size());
        framed[0] = static_cast<char>(n >> 24);
        framed[1] = static_cast<char>(n >> 16);
        framed[2] = static_cast<char>(n >> 8);
        framed[3] = static_cast<char>(n);
        framed += step.bytes;
        // A stream the client refuses (stops reading) is no reason to end the script.
        for (int i = 0; i < step.count; ++i) {
          rec.sent(Clock::now());
          (void)co_await send_stream(conn, framed);
        }
        co_return true;
      }
      case Op::RawStream:
        (void)co_await send_stream(conn, step.bytes);
        co_return true;
      case Op::Ping:
        co_return true;
      case Op::Pause: {
        asio::steady_timer t(ioc, step.pause);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return !stopped;
      }
      case Op::Close:
        co_await conn.close(0, step.bytes);
        rec.event(idx, "sent-close");
        co_return false;
      case Op::Drop:
        co_await conn.close(1, "dropped");
        rec.event(idx, "dropped");
        co_return false;
      case Op::Auth: {
        if (!co_await read_line(conn, control, pending, idx)) co_return false;
        const auto key = control::api_key(rec.connection(idx).received.back());
        const bool accepted = key && (!opts.required_api_key || *key == *opts.required_api_key);
        const std::string line =
            accepted ? "{\"status\":\"ok\"}\n" : "{\"status\":\"error\",\"message\":\"invalid api key\"}\n";
        const auto data = as_bytes(line);
        if (!co_await control.write(data)) co_return false;
        if (accepted) co_return true;
        rec.event(idx, "refused");
        std::string reason = "invalid api key";
        co_await conn.close(0, std::move(reason));
        co_return false;
      }
      case Op::Feed:
        co_return co_await run_feed(conn, control, pending, idx, step.count);
    }
    co_return false;
  }
};

QuicRelay::QuicRelay(QuicRelayOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

QuicRelay::~QuicRelay() { stop(); }

void QuicRelay::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [this] { impl_->shut(); });
  impl_->thread.join();
}

std::uint16_t QuicRelay::port() const { return impl_->port; }

std::string QuicRelay::url(const std::string& host) const {
  const bool v6 = host.find(':') != std::string::npos;
  return "quic://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port());
}

const Recorder& QuicRelay::recorder() const { return impl_->rec; }

}  // namespace testkit::relay
