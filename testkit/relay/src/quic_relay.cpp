#include "testkit/relay/quic_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <memory>

#include "control_text.hpp"
#include "quic_host.hpp"
#include "testkit/relay/synthetic_feed.hpp"

namespace testkit::relay {

namespace asio = boost::asio;
namespace quic = platform::quic;
using asio::awaitable;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The client's control stream: opened by its first bidirectional stream, read line by line.
// Kept by the relay while it runs: a feed's reader of further lines may outlive the session.
struct ControlStream {
  quic::Stream stream;
  std::string pending;  // bytes read past the last line
  bool bands = false;   // the client asked for limit bands
};

}  // namespace

struct QuicRelay::Impl {
  QuicRelayOptions opts;
  Recorder rec;
  std::list<ControlStream> controls;  // one a connection; io thread only
  QuicHost host;                      // last: its thread starts sessions that use the members above

  explicit Impl(QuicRelayOptions o)
      : opts(std::move(o)),
        host({opts.cert_file, opts.key_file, opts.alpn, opts.bind_address, opts.port, opts.lifetime}, rec,
             [this](quic::Connection c, std::size_t idx) { return session(std::move(c), idx); }) {}

  // The control streams hold their connections, whose timers belong to the host's io_context: they
  // go once its thread has stopped, and before the io_context itself.
  ~Impl() {
    host.stop();
    controls.clear();
  }

  awaitable<void> session(quic::Connection conn, std::size_t idx) {
    ControlStream& ctl = controls.emplace_back();
    const Script& script = idx < opts.scripts.size() ? opts.scripts[idx] : opts.later;
    for (const auto& step : script) {
      if (!co_await run_step(conn, ctl, idx, step)) co_return;
    }
    // Script done: keep reading control lines until the client goes away. (An explicit end:
    // GCC 12 may let a coroutine that ends after such a loop fall off its end.)
    for (;;) {
      const bool more = co_await read_line(conn, ctl, idx);
      if (!more) co_return;
    }
  }

  // The helpers below are awaited at once by session, feed_reader, run_step and run_feed, whose
  // frames hold the connection; the control stream is kept in `controls` and the script in `opts`.
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
  awaitable<bool> read_line(quic::Connection& conn, ControlStream& ctl, std::size_t idx) {
    if (!ctl.stream.valid()) {
      auto s = co_await conn.accept_bidi();
      if (!s) co_return false;
      ctl.stream = std::move(*s);
    }
    for (;;) {
      if (auto nl = ctl.pending.find('\n'); nl != std::string::npos) {
        std::string line = ctl.pending.substr(0, nl);
        ctl.pending.erase(0, nl + 1);
        if (control::asks_for_bands(line)) ctl.bands = true;
        rec.received(idx, std::move(line));
        co_return true;
      }
      std::array<std::uint8_t, 4096> buf{};
      auto n = co_await ctl.stream.read_some(buf);
      if (!n || *n == 0) co_return false;
      ctl.pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  // Reads the client's further control lines while a feed runs (a "subscribe_luld" among them),
  // until the client goes away. It may outlive the session (the relay keeps its control stream).
  awaitable<void> feed_reader(quic::Connection conn, ControlStream* ctl, std::size_t idx) {
    for (;;) {
      const bool more = co_await read_line(conn, *ctl, idx);
      if (!more) co_return;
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

  // Limit bands are sent once the client has asked for them ("subscribe_luld"), which it may do
  // before or after the subscription: the feed reads further control lines as it runs.
  awaitable<bool> run_feed(quic::Connection& conn, ControlStream& ctl, std::size_t idx, int rate) {
    std::optional<control::Subscribe> sub;
    while (!sub) {
      if (!co_await read_line(conn, ctl, idx)) co_return false;
      sub = control::subscription(rec.connection(idx).received.back());
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, feed_reader(conn, &ctl, idx), asio::detached);
    SyntheticFeed feed({sub->symbol, sub->level1, idx + 1});
    bool ok = true;
    const std::vector<std::string> opening = feed.opening();
    for (const auto& e : opening) {
      if (ok) ok = co_await send_record(conn, e);
    }
    bool bands_sent = false;
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(rate, 1));
    auto next = std::chrono::steady_clock::now();
    asio::steady_timer tick(ex);
    while (ok && !host.stopped()) {
      if (ctl.bands && !bands_sent) {
        bands_sent = true;
        const std::string bands = feed.bands();
        ok = co_await send_record(conn, bands);
      }
      const auto now = std::chrono::steady_clock::now();
      next = std::max(next + interval, now - std::chrono::seconds(1));  // no burst after a stall
      tick.expires_at(next);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (host.stopped()) break;
      const std::vector<std::string> records = feed.next();
      for (const auto& e : records) {
        if (ok) ok = co_await send_record(conn, e);
      }
    }
    rec.event(idx, "feed-ended");
    co_return false;
  }

  awaitable<bool> run_step(quic::Connection& conn, ControlStream& ctl, std::size_t idx, const Step& step) {
    switch (step.op) {
      case Op::Expect:
        for (int i = 0; i < step.count; ++i) {
          if (!co_await read_line(conn, ctl, idx)) co_return false;
        }
        co_return true;
      case Op::Text: {
        if (!ctl.stream.valid()) co_return false;
        const std::string line = step.bytes + "\n";
        co_return (co_await ctl.stream.write(as_bytes(line))).has_value();
      }
      case Op::Binary:
        for (int i = 0; i < step.count; ++i) {
          rec.sent(Clock::now());
          if (!co_await conn.send_datagram(as_bytes(step.bytes))) co_return false;
        }
        co_return true;
      case Op::Frame: {
        const std::string whole = framed(step.bytes);
        // A stream the client refuses (stops reading) is no reason to end the script.
        for (int i = 0; i < step.count; ++i) {
          rec.sent(Clock::now());
          (void)co_await send_stream(conn, whole);
        }
        co_return true;
      }
      case Op::RawStream:
        (void)co_await send_stream(conn, step.bytes);
        co_return true;
      case Op::Ping:
        co_return true;
      case Op::Pause: {
        asio::steady_timer t(co_await asio::this_coro::executor, step.pause);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return !host.stopped();
      }
      case Op::Hold: {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!host.stopped() && step.gate && !step.gate->load()) {
          t.expires_after(kHoldLook);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return !host.stopped();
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
        if (!co_await read_line(conn, ctl, idx)) co_return false;
        const auto key = control::api_key(rec.connection(idx).received.back());
        const bool accepted = key && (!opts.required_api_key || *key == *opts.required_api_key);
        const std::string line =
            accepted ? "{\"status\":\"ok\"}\n" : "{\"status\":\"error\",\"message\":\"invalid api key\"}\n";
        const auto data = as_bytes(line);
        if (!co_await ctl.stream.write(data)) co_return false;
        if (accepted) co_return true;
        rec.event(idx, "refused");
        std::string reason = "invalid api key";
        co_await conn.close(0, std::move(reason));
        co_return false;
      }
      case Op::Feed:
        co_return co_await run_feed(conn, ctl, idx, step.count);
    }
    co_return false;
  }
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
};

QuicRelay::QuicRelay(QuicRelayOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

QuicRelay::~QuicRelay() { stop(); }

void QuicRelay::stop() { impl_->host.stop(); }

std::uint16_t QuicRelay::port() const { return impl_->host.port(); }

std::string QuicRelay::url(const std::string& host) const { return impl_->host.url(host); }

const Recorder& QuicRelay::recorder() const { return impl_->rec; }

}  // namespace testkit::relay
