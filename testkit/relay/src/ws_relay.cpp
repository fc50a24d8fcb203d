/*
 * Serves scripted WebSocket connections, plain or TLS, on a loopback port from one io thread. Each
 * accepted connection gets an index from the Recorder. The index picks its script, decides whether
 * refuse_first turns it away and labels its events. session owns the stream and registers a closer
 * so that shut can cut every live socket. run_session checks api_key before upgrading, then runs
 * the script and reads until the client leaves.
 */
#include "testkit/relay/ws_relay.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <map>
#include <thread>

#include "control_text.hpp"
#include "testkit/relay/synthetic_feed.hpp"

namespace testkit::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The value of one query key of a request target, percent-decoding left undone.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  // For "/md?x=1&api_key=a%2Bb" and key "api_key" the result is "a%2Bb". A bare "api_key" with no
  // '=' gives "", and a missing key or missing '?' gives nullopt.
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      // Two hex digits become one byte, so "%2B" gives '+'. A pair std::stoi cannot read throws,
      // and session records that throw as an error event.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

struct WsRelay::Impl {
  // Declared before the io_context: the sessions' frames, destroyed with it, refer to these.
  WsRelayOptions opts;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  Recorder rec;
  // Live sessions only, each removed before its stream goes: io thread only.
  std::map<std::size_t, std::function<void()>> closers;
  bool stopped = false;  // io thread only
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer lifetime{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  // Port 0 in opts gives an ephemeral port, which is read back once bound.
  explicit Impl(WsRelayOptions o) : opts(std::move(o)) {
    if (opts.tls) {
      ssl.use_certificate_chain(asio::buffer(opts.tls->cert_chain_pem));
      ssl.use_private_key(asio::buffer(opts.tls->key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opts.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    lifetime.expires_after(opts.lifetime);
    lifetime.async_wait([this](beast::error_code ec) {
      // Cancelling the timer in shut delivers an error, so only a real expiry calls shut.
      if (!ec) shut();
    });
    thread = std::thread([this] { ioc.run(); });
  }

  void shut() {
    // Both the lifetime timer and stop can reach this; the flag turns the second call into a
    // no-op.
    if (stopped) return;
    stopped = true;
    beast::error_code ec;
    acceptor.close(ec);
    lifetime.cancel();
    for (auto& [idx, close] : closers) close();
    closers.clear();
    ioc.stop();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      // The record opens with an empty target before any handshake, so a connection that fails TLS
      // still has an index and an end.
      const std::size_t idx = rec.open({});
      if (opts.tls) {
        asio::co_spawn(ioc, session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(sock), idx),
                       asio::detached);
      } else {
        asio::co_spawn(ioc, session<websocket::stream<beast::tcp_stream>>(std::move(sock), idx), asio::detached);
      }
    }
  }

  template <class WS>
  std::shared_ptr<WS> make_stream(tcp::socket sock) {
    if constexpr (std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
      return std::make_shared<WS>(std::move(sock));
    } else {
      return std::make_shared<WS>(std::move(sock), ssl);
    }
  }

  // Formed outside the session coroutine: a plain function builds the closure.
  template <class WS>
  static std::function<void()> closer_for(WS* ws) {
    // Only the raw pointer is captured. session erases the closer before its shared pointer
    // releases the stream, so shut never calls it on a freed stream.
    return [ws] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    };
  }

  template <class WS>
  awaitable<void> session(tcp::socket sock, std::size_t idx) {
    auto ws = make_stream<WS>(std::move(sock));
    // Registered before the first await, so a shut during the handshake can still close this
    // socket.
    closers.emplace(idx, closer_for(ws.get()));
    try {
      co_await run_session(*ws, idx);
    } catch (const std::exception& e) {
      rec.event(idx, std::string("error:") + e.what());
    }
    // Erased before the socket closes and the record ends, so closers holds live sessions only.
    closers.erase(idx);
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
    rec.ended(idx);
  }

  template <class WS>
  // The helpers below are awaited at once by session (which owns the stream through its shared
  // pointer) and by each other; the script they step through is in `opts`.
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
  awaitable<void> run_session(WS& ws, std::size_t idx) {
    if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read here by hand, so the target can be recorded and a 401 sent
    // before any upgrade.
    co_await http::async_read(ws.next_layer(), buf, req, use_awaitable);
    const std::string target(req.target());
    rec.set_target(idx, target);
    // The first refuse_first connections are refused whatever their key; with refuse_first 2,
    // connections 0 and 1 are refused. After that a key is checked only when one is required.
    if (opts.required_api_key || idx < opts.refuse_first) {
      const auto got = query_value(target, "api_key");
      if (idx < opts.refuse_first || !got || percent_decode(*got) != *opts.required_api_key) {
        rec.event(idx, "refused");
        http::response<http::string_body> res{http::status::unauthorized, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"error":"invalid api key"})";
        res.prepare_payload();
        co_await http::async_write(ws.next_layer(), res, use_awaitable);
        co_return;
      }
    }
    // Control frames are handled inside reads, so this callback is where pongs and close frames
    // get recorded.
    ws.control_callback([this, idx](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) rec.event(idx, "pong:" + std::string(payload));
      if (kind == websocket::frame_type::close) rec.event(idx, "close");
    });
    // Zero lifts Beast's message size limit, so large client messages are read whole.
    ws.read_message_max(0);
    co_await ws.async_accept(req, use_awaitable);

    // Connection idx plays scripts[idx]; every connection past that list plays later.
    const Script& script = idx < opts.scripts.size() ? opts.scripts[idx] : opts.later;
    for (const auto& step : script) {
      // A step returning false ends the session at once, skipping the final read loop.
      if (!co_await run_step(ws, idx, step)) co_return;
    }
    // Script done: read (and record) until the client goes away.
    while (co_await read_one(ws, idx)) {
    }
  }

  template <class WS>
  awaitable<bool> read_one(WS& ws, std::size_t idx) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(use_awaitable));
    if (ec) {
      // A close frame from the client gives "closed"; any other read error is logged as "eof".
      rec.event(idx, ec == websocket::error::closed ? "closed" : "eof");
      co_return false;
    }
    (void)n;
    rec.received(idx, beast::buffers_to_string(b.data()));
    co_return true;
  }

  // A feed's reader of the client's further messages, and what it found.
  struct FeedState {
    // Set by the reader when a client message asks for bands; run_feed checks it once per tick.
    bool bands = false;
    bool reader_done = false;
    asio::steady_timer signal;
    explicit FeedState(asio::io_context& ioc) : signal(ioc) {}
  };

  // A pointer, not a reference: the session's stream outlives this reader (the feed waits for its
  // end), and a spawned coroutine keeps no reference parameter.
  template <class WS>
  awaitable<void> feed_reader(WS* ws, std::size_t idx, std::shared_ptr<FeedState> state) {
    for (;;) {
      beast::flat_buffer b;
      // This read shares the stream with run_feed's writes, one read and one write in flight at a
      // time.
      auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(use_awaitable));
      if (ec) break;
      (void)n;
      std::string text = beast::buffers_to_string(b.data());
      if (control::asks_for_bands(text)) state->bands = true;
      rec.received(idx, std::move(text));
    }
    // Set before the cancel, so run_feed's wait loop sees the flag when it wakes.
    state->reader_done = true;
    state->signal.cancel();
  }

  template <class WS>
  awaitable<bool> send_binary(WS& ws, const std::string& bytes) {
    ws.binary(true);
    const auto buffer = asio::buffer(bytes);
    auto [ec, n] = co_await ws.async_write(buffer, asio::as_tuple(use_awaitable));
    co_return !ec;
  }

  template <class WS>
  awaitable<bool> run_feed(WS& ws, std::size_t idx, int rate) {
    std::optional<control::Subscribe> sub;
    // Messages before the subscription are recorded too; a read error here ends the session with
    // no feed.
    while (!sub) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(use_awaitable));
      if (ec) co_return false;
      (void)n;
      std::string text = beast::buffers_to_string(b.data());
      sub = control::subscription(text);
      rec.received(idx, std::move(text));
    }
    auto state = std::make_shared<FeedState>(ioc);
    asio::co_spawn(ioc, feed_reader(&ws, idx, state), asio::detached);
    // Seeding with idx + 1 gives each connection its own stream, the same on every run.
    SyntheticFeed feed({sub->symbol, sub->level1, idx + 1});
    bool ok = true;
    const std::vector<std::string> opening = feed.opening();
    for (const auto& e : opening) {
      if (ok) ok = co_await send_binary(ws, e);
    }
    bool bands_sent = false;
    // Rate 50 gives 20 ms per tick; a rate of 0 or below is treated as 1, one tick a second.
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(rate, 1));
    auto next = std::chrono::steady_clock::now();
    asio::steady_timer tick(ioc);
    while (ok && !stopped && !state->reader_done) {
      if (state->bands && !bands_sent) {
        bands_sent = true;
        const std::string bands = feed.bands();
        ok = co_await send_binary(ws, bands);
      }
      const auto now = std::chrono::steady_clock::now();
      // After a 3 s stall, next is pulled up to one second ago, so at most a second's ticks go out
      // at once: 50 at rate 50.
      next = std::max(next + interval, now - std::chrono::seconds(1));  // no burst after a stall
      tick.expires_at(next);
      co_await tick.async_wait(asio::as_tuple(use_awaitable));
      if (stopped) break;
      const std::vector<std::string> records = feed.next();
      for (const auto& e : records) {
        if (ok) ok = co_await send_binary(ws, e);
      }
    }
    // The reader holds the stream: it must be done before the session lets the stream go.
    if (!state->reader_done) {
      // Closing the socket fails the reader's pending read, so the reader ends and cancels signal.
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    }
    while (!state->reader_done) {
      // The long timer stands in for no deadline; the reader's cancel ends each wait, and the loop
      // re-checks reader_done.
      state->signal.expires_after(std::chrono::hours(24));
      co_await state->signal.async_wait(asio::as_tuple(use_awaitable));
    }
    rec.event(idx, "feed-ended");
    // Always false: once the feed stops, the session ends and skips any later steps.
    co_return false;
  }

  template <class WS>
  awaitable<bool> run_step(WS& ws, std::size_t idx, const Step& step) {
    switch (step.op) {
      case Op::Expect:
        // Each of count messages is read and recorded; a read error ends the session.
        for (int i = 0; i < step.count; ++i) {
          if (!co_await read_one(ws, idx)) co_return false;
        }
        co_return true;
      case Op::Text:
        ws.text(true);
        co_await ws.async_write(asio::buffer(step.bytes), use_awaitable);
        co_return true;
      case Op::Binary:
      case Op::Frame:
      case Op::RawStream:
        ws.binary(true);
        for (int i = 0; i < step.count; ++i) {
          // One send time is stamped before each copy is written.
          rec.sent(Clock::now());
          co_await ws.async_write(asio::buffer(step.bytes), use_awaitable);
        }
        co_return true;
      case Op::Ping:
        co_await ws.async_ping(websocket::ping_data(step.bytes.c_str()), use_awaitable);
        co_return true;
      case Op::Pause: {
        asio::steady_timer t(ioc, step.pause);
        co_await t.async_wait(asio::as_tuple(use_awaitable));
        // A shut during the pause ends the session instead of going on with the script.
        co_return !stopped;
      }
      case Op::Hold: {
        asio::steady_timer t(ioc);
        // The gate is polled every kHoldLook rather than awaited; a step with no gate does not
        // wait.
        while (!stopped && step.gate && !step.gate->load()) {
          t.expires_after(kHoldLook);
          co_await t.async_wait(asio::as_tuple(use_awaitable));
        }
        co_return !stopped;
      }
      case Op::Close:
        // Errors from the close handshake are ignored; either way the script ends here.
        co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, step.bytes),
                                asio::as_tuple(use_awaitable));
        rec.event(idx, "sent-close");
        co_return false;
      case Op::Drop: {
        beast::error_code ec;
        // The socket closes with no close frame, so the client sees the connection drop.
        beast::get_lowest_layer(ws).socket().close(ec);
        rec.event(idx, "dropped");
        co_return false;
      }
      case Op::Auth: {
        // The key was checked in the opening handshake; the line is answered as the QUIC relay does.
        if (!co_await read_one(ws, idx)) co_return false;
        ws.text(true);
        const std::string ok = R"({"status":"ok"})";
        co_await ws.async_write(asio::buffer(ok), use_awaitable);
        co_return true;
      }
      case Op::Feed:
        // Here count is the feed's rate in ticks per second.
        co_return co_await run_feed(ws, idx, step.count);
    }
    co_return false;
  }
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
};

WsRelay::WsRelay(WsRelayOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

WsRelay::~WsRelay() { stop(); }

void WsRelay::stop() {
  // A second call, such as the destructor's after an explicit stop, finds the thread already
  // joined and returns.
  if (!impl_->thread.joinable()) return;
  // shut runs on the io thread, because closers and stopped are touched only there.
  asio::post(impl_->ioc, [this] { impl_->shut(); });
  impl_->thread.join();
}

std::uint16_t WsRelay::port() const { return impl_->port; }

std::string WsRelay::url(const std::string& path, const std::string& host) const {
  return std::string(impl_->opts.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + path;
}

const Recorder& WsRelay::recorder() const { return impl_->rec; }

}  // namespace testkit::relay
