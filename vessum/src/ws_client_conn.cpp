/*
 * Opens one WebSocket connection to the relay, over plain TCP or over TLS, and then reads whole
 * messages as frames, sends text messages, closes gracefully or aborts. All state lives in a
 * shared Impl holding at most one stream. Each coroutine copies impl_ into a local first, so that
 * the Impl outlives the Connection object while an operation is suspended. connect must create a
 * stream before read, send_text or close can use it, and abort (also run by the destructor) cuts
 * off whatever is under way.
 */
#include "ws_client_conn.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

namespace vessum::ws_client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
// Every awaited operation yields its error code in a tuple instead of throwing, so each step
// inspects the error itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Connection::Impl {
  Impl(asio::any_io_executor e, Timeouts t) : ex(std::move(e)), timeouts(t), resolver(ex) {}
  asio::any_io_executor ex;
  Timeouts timeouts;
  tcp::resolver resolver;
  std::unique_ptr<asio::ssl::context> ctx;
  // Shared with every operation in flight: a coroutine holds the stream it works on.
  std::shared_ptr<PlainWs> plain;
  std::shared_ptr<SecureWs> secure;

  // `f(stream, args...)` with the stream as a shared pointer.
  template <class F, class... Args>
  auto with(F&& f, Args&&... args) {
    // plain wins whenever it is set; otherwise the secure stream, which only the TLS path of
    // connect creates, is used.
    return plain ? f(plain, std::forward<Args>(args)...) : f(secure, std::forward<Args>(args)...);
  }
};

namespace {

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

using Outcome = tl::expected<void, std::string>;

// From here on the WebSocket layer keeps the time: the opening handshake limit, then idle pings.
template <class WS>
awaitable<Outcome> ws_handshake(std::shared_ptr<WS> stream, WsUrl url, Timeouts limits) {
  auto& ws = *stream;
  // The TCP deadline armed during connect would otherwise stay live and could fire during the
  // handshake or later reads.
  beast::get_lowest_layer(ws).expires_never();
  auto opt = websocket::stream_base::timeout::suggested(beast::role_type::client);
  opt.handshake_timeout = limits.handshake;
  opt.idle_timeout = limits.idle;
  opt.keep_alive_pings = true;
  ws.set_option(opt);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.host_header, url.target, kTuple);
  if (!ec) co_return Outcome{};
  // Only a response that came declines the upgrade (a timeout leaves Beast's placeholder).
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
    co_return tl::unexpected("WebSocket handshake refused: HTTP " + std::to_string(res.result_int()) + " " +
                             std::string(res.reason()));
  }
  co_return tl::unexpected("WebSocket handshake failed: " + ec.message());
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, Timeouts timeouts)
    : impl_(std::make_shared<Impl>(std::move(ex), timeouts)) {}

Connection::~Connection() { abort(); }

awaitable<Outcome> Connection::connect(WsUrl url, RelayTls tls) {
  // This local copy keeps the Impl alive across every suspension below, even if the Connection is
  // destroyed meanwhile.
  auto impl = impl_;
  const auto& limits = impl->timeouts;
  auto [rec, results] = co_await impl->resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
  if (rec) co_return tl::unexpected("cannot resolve '" + url.host + "': " + rec.message());

  if (!url.tls) {
    impl->plain = std::make_shared<PlainWs>(impl->ex);
    // On the plain path this deadline covers only the TCP connect; ws_handshake then clears it.
    beast::get_lowest_layer(*impl->plain).expires_after(limits.connect);
    auto [cec, ep] = co_await beast::get_lowest_layer(*impl->plain).async_connect(results, kTuple);
    if (cec)
      co_return tl::unexpected("TCP connect to " + url.host + ":" + std::to_string(url.port) + ": " + cec.message());
    beast::get_lowest_layer(*impl->plain).socket().set_option(tcp::no_delay(true));
    awaitable<Outcome> handshake = ws_handshake(impl->plain, std::move(url), limits);
    co_return co_await std::move(handshake);
  }

  boost::system::error_code ec;
  impl->ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  auto& ctx = *impl->ctx;
  ctx.set_default_verify_paths(ec);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // An extra CA file is added to the default trust store; only a failure to load it aborts the
  // connect.
  if (!tls.extra_ca_file.empty()) {
    ctx.load_verify_file(tls.extra_ca_file, ec);
    if (ec) co_return tl::unexpected("cannot load CA file " + tls.extra_ca_file + ": " + ec.message());
  }
  impl->secure = std::make_shared<SecureWs>(impl->ex, ctx);
  auto& ssl_stream = impl->secure->next_layer();
  SSL* ssl = ssl_stream.native_handle();
  // An IP address host is matched against the certificate's IP entries and sends no SNI; a name
  // host is sent as SNI and checked as the certificate's host name.
  if (is_ip_literal(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }

  beast::get_lowest_layer(*impl->secure).expires_after(limits.connect);
  auto [cec, ep] = co_await beast::get_lowest_layer(*impl->secure).async_connect(results, kTuple);
  if (cec)
    co_return tl::unexpected("TCP connect to " + url.host + ":" + std::to_string(url.port) + ": " + cec.message());
  beast::get_lowest_layer(*impl->secure).socket().set_option(tcp::no_delay(true));
  // The deadline is armed again so that the TLS handshake gets its own full connect window.
  beast::get_lowest_layer(*impl->secure).expires_after(limits.connect);
  auto [hec] = co_await ssl_stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    // When certificate verification caused the failure, its reason is appended to the transport
    // error text.
    const long verify = SSL_get_verify_result(ssl_stream.native_handle());
    std::string text = "TLS handshake with " + url.host + " failed: " + hec.message();
    if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    co_return tl::unexpected(std::move(text));
  }
  awaitable<Outcome> handshake = ws_handshake(impl->secure, std::move(url), limits);
  co_return co_await std::move(handshake);
}

awaitable<Frame> Connection::read() {
  auto impl = impl_;
  awaitable<Frame> op = impl->with([](auto ws) -> awaitable<Frame> {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws->async_read(buf, kTuple);
    (void)n;
    // These three codes count as an orderly end and become a Closed frame; any other error becomes
    // an Error frame carrying its message.
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream) {
      co_return Frame{Frame::Kind::Closed, {}};
    }
    if (ec) co_return Frame{Frame::Kind::Error, ec.message()};
    // The buffer holds one whole message, and got_text reports the type of that message.
    co_return Frame{ws->got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buf.data())};
  });
  co_return co_await std::move(op);
}

awaitable<Outcome> Connection::send_text(std::string text) {
  auto impl = impl_;
  awaitable<Outcome> op = impl->with(
      [](auto ws, std::string text) -> awaitable<Outcome> {
        // Each outgoing message is marked as text before it is written.
        ws->text(true);
        auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
        (void)n;
        if (ec) co_return tl::unexpected(ec.message());
        co_return Outcome{};
      },
      std::move(text));
  co_return co_await std::move(op);
}

awaitable<void> Connection::close() {
  auto impl = impl_;
  if (!impl->plain && !impl->secure) co_return;
  // The relay's answer is waited for briefly; a relay that never answers is cut off.
  auto done = std::make_shared<asio::steady_timer>(impl->ex, std::chrono::seconds(2));
  asio::co_spawn(
      impl->ex,
      [impl, done]() -> awaitable<void> {
        awaitable<void> op =
            impl->with([](auto ws) -> awaitable<void> { co_await ws->async_close(websocket::close_reason{}, kTuple); });
        co_await std::move(op);
        // Cancelling wakes the wait below early; if the relay never answers, the timer runs out
        // after 2 s instead, and abort then closes the socket either way.
        done->cancel();
      },
      asio::detached);
  co_await done->async_wait(kTuple);
  abort();
}

void Connection::abort() {
  // An empty impl_ means there is nothing to cut off.
  if (!impl_) return;
  boost::system::error_code ec;
  // Cancelling the resolver ends a resolve under way, and closing the socket makes pending
  // connect, read and write operations finish with errors; those errors are ignored.
  impl_->resolver.cancel();
  if (impl_->plain) beast::get_lowest_layer(*impl_->plain).socket().close(ec);
  if (impl_->secure) beast::get_lowest_layer(*impl_->secure).socket().close(ec);
}

}  // namespace vessum::ws_client::detail
