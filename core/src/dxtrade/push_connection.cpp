/*
 * Drives one WebSocket, plain or over TLS, synchronously on a private io_context. Each Beast
 * asynchronous step is started with a completion flag and run with run_one until that flag is set.
 * open() resolves the host, connects, runs the TLS handshake for wss, then sends the upgrade.
 * read() keeps at most one async read outstanding across calls and races it against a timer, while
 * close() sends a close frame bounded by a one-second wait. last_arrival is refreshed by data
 * frames and by control frames. interrupt() only sets the atomic flag and stops the context, which
 * ends whatever read() is running.
 */
#include "push_connection.hpp"

#include <memory>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>

#include "url.hpp"

namespace tessiv_core::dxtrade::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

void PushConnectionDeleter::operator()(PushConnection* c) const { delete c; }

// Exactly one of plain and secure is set by open(). with_ws picks the TLS stream when it exists,
// else the plain one.
struct PushConnection::Impl {
  asio::io_context ioc;
  std::optional<asio::ssl::context> ssl;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  asio::steady_timer timer{ioc};
  beast::flat_buffer buffer;
  // read_pending survives between read() calls, so a read that timed out is waited on again by the
  // next call instead of a second read being started.
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
  bool closed = false;
  // At most one ping is queued; the flag clears when its completion handler runs.
  bool ping_pending = false;
  Clock::time_point last_arrival = Clock::now();
  std::atomic<bool> interrupted{false};

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (secure) return f(*secure);
    return f(*plain);
  }

  // Runs the I/O context until `done` holds or nothing is left to run.
  void run_until(const bool& done) {
    // restart() is needed because an earlier run may have run out of work or been stopped, and
    // run_one would then return 0 at once.
    ioc.restart();
    while (!done) {
      if (ioc.run_one() == 0) break;
    }
  }
};

PushConnection::PushConnection() : impl_(std::make_unique<Impl>()) {}
PushConnection::~PushConnection() = default;

namespace {

// "30 s", or "250 ms" below a whole second.
std::string duration_text(std::chrono::milliseconds d) {
  // For example, 30000 gives "30 s" and 1500 gives "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

tl::expected<PushConnectionPtr, std::string> PushConnection::open(const OpenRequest& req) {
  PushConnectionPtr conn(new PushConnection());
  Impl& im = *conn->impl_;
  auto parts = platform::text::split_url(req.url);
  if (!parts) return tl::unexpected(std::move(parts.error()));
  if (parts->scheme != "ws" && parts->scheme != "wss") {
    return tl::unexpected("unsupported scheme " + parts->scheme + ": the push stream needs ws:// or wss://");
  }
  const bool tls = parts->scheme == "wss";
  const std::string host = std::move(parts->host);
  const std::string port = std::to_string(parts->port.value_or(tls ? 443 : 80));
  const std::string target = std::move(parts->target);

  try {
    if (tls) {
      im.ssl.emplace(asio::ssl::context::tls_client);
      im.ssl->set_verify_mode(asio::ssl::verify_peer);
      if (req.ca_file) {
        im.ssl->load_verify_file(*req.ca_file);
      } else {
        im.ssl->set_default_verify_paths();
      }
      im.secure = std::make_unique<SecureWs>(im.ioc, *im.ssl);
      SSL* native = im.secure->next_layer().native_handle();
      // An IP-literal host is verified against the certificate's addresses and gets no SNI. A name
      // gets SNI plus a hostname check.
      if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
      } else {
        SSL_set_tlsext_host_name(native, host.c_str());  // SNI
        SSL_set1_host(native, host.c_str());
      }
    } else {
      im.plain = std::make_unique<PlainWs>(im.ioc);
    }
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("TLS set-up failed: ") + e.what());
  }

  // Name resolution, then each address in turn.
  tcp::resolver resolver(im.ioc);
  beast::error_code ec;
  tcp::resolver::results_type addresses;
  bool done = false;
  resolver.async_resolve(host, port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    addresses = std::move(r);
    done = true;
  });
  im.run_until(done);
  if (ec) return tl::unexpected("failed to resolve " + host + ": " + ec.message());

  auto& lowest = im.with_ws([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
  // This deadline bounds both the TCP connect and the TLS handshake. It is cleared once they
  // succeed, so later reads are bounded only by the WebSocket's own timeouts.
  lowest.expires_after(req.timeout);
  done = false;
  lowest.async_connect(addresses, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  im.run_until(done);
  if (ec == beast::error::timeout) {
    return tl::unexpected("failed to connect to " + host + ":" + port + ": timed out after " + duration_text(req.timeout));
  }
  if (ec) return tl::unexpected("failed to connect to " + host + ":" + port + ": " + ec.message());
  lowest.socket().set_option(tcp::no_delay(true), ec);

  if (tls) {
    done = false;
    im.secure->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    im.run_until(done);
    if (ec == beast::error::timeout) return tl::unexpected("TLS handshake timed out after " + duration_text(req.timeout));
    if (ec) {
      std::string msg = "TLS handshake failed: " + ec.message();
      const long verify = SSL_get_verify_result(im.secure->next_layer().native_handle());
      // Appends the certificate verification reason when verification is what failed.
      if (verify != X509_V_OK) msg += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      return tl::unexpected(msg);
    }
  }
  lowest.expires_never();

  // Copied so the decorator lambda owns its strings for the stream's lifetime rather than
  // referring to the request.
  std::string cookie = req.cookie, origin = req.origin;
  websocket::response_type res;
  im.with_ws([&](auto& ws) {
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = req.timeout;
    ws.set_option(t);
    ws.read_message_max(kMaxMessageBytes);
    ws.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& r) {
      // The default user agent is removed. Cookie, Origin and Connection are set on the upgrade
      // request.
      r.erase(http::field::user_agent);
      r.set(http::field::cookie, cookie);
      r.set(http::field::origin, origin);
      r.set(http::field::connection, "Upgrade");
    }));
    done = false;
    ws.async_handshake(res, req.host_header, target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
  });
  im.run_until(done);
  if (ec == beast::error::timeout) {
    return tl::unexpected("WebSocket handshake timed out: no answer to the upgrade request within " +
                          duration_text(req.timeout));
  }
  if (ec) {
    std::string msg = "WebSocket handshake failed: " + ec.message();
    // Only a reply that was read and refused has a status of its own (the client presets one).
    if (ec == websocket::condition::handshake_failed && res.result_int() != 0 && res.result_int() != 101)
      msg += " (HTTP status " + std::to_string(res.result_int()) + ")";
    return tl::unexpected(msg);
  }
  im.last_arrival = Clock::now();
  // Ping, pong and close frames also count as arrivals, so a quiet but responsive peer keeps
  // last_arrival fresh.
  im.with_ws([&im](auto& ws) {
    ws.control_callback([&im](websocket::frame_type, beast::string_view) { im.last_arrival = Clock::now(); });
  });
  return conn;
}

PushConnection::Read PushConnection::read(std::chrono::milliseconds timeout, std::string& out) {
  Impl& im = *impl_;
  // An interrupt is sticky: every later read returns Interrupted without touching the socket.
  if (im.interrupted.load()) return Read::Interrupted;
  if (im.closed) {
    out = "connection already closed";
    return Read::Failed;
  }
  if (!im.read_pending) {
    im.read_pending = true;
    im.read_done = false;
    im.with_ws([&](auto& ws) {
      ws.async_read(im.buffer, [&im](beast::error_code e, std::size_t) {
        im.read_ec = e;
        im.read_done = true;
        if (!e) im.last_arrival = Clock::now();
      });
    });
  }
  // The timer's flags live on the heap: an interrupted read returns with its wait still pending,
  // and whoever runs the context next (close()) completes it after this frame is gone.
  auto fired = std::make_shared<bool>(false);
  auto timer_done = std::make_shared<bool>(false);
  // The timer is re-armed on every call. A timeout leaves the read pending for the next call to
  // pick up.
  im.timer.expires_after(timeout);
  im.timer.async_wait([fired, timer_done](beast::error_code e) {
    if (!e) *fired = true;
    *timer_done = true;
  });
  im.ioc.restart();
  // interrupt() stores the flag before it stops the context: seen here, or the run stops.
  while (!im.read_done && !*fired && !im.interrupted.load()) {
    if (im.ioc.run_one() == 0) break;
  }
  if (im.interrupted.load()) return Read::Interrupted;
  // Neither the read nor the timer completed, so the context ran out of work; the connection is
  // marked closed.
  if (!im.read_done) {
    if (*fired) return Read::Timeout;  // the read stays outstanding
    im.closed = true;
    out = "push stream I/O stopped";
    return Read::Failed;
  }
  // The cancelled wait is run to its handler here, so no stale timer completion is left for a
  // later read or close.
  im.timer.cancel();
  im.run_until(*timer_done);
  im.read_pending = false;
  if (im.read_ec) {
    if (im.read_ec == websocket::error::closed) {
      const auto& reason = im.with_ws([](auto& ws) -> const websocket::close_reason& { return ws.reason(); });
      const auto code = static_cast<unsigned>(reason.code);
      // A close frame without a code reports 1005. For example, a close with code 1000 and reason
      // "bye" yields "1000: bye".
      out = std::to_string(code == websocket::close_code::none ? 1005u : code);
      std::string why(reason.reason.data(), reason.reason.size());
      if (!why.empty()) {
        for (char& c : why) {
          // Control characters in the peer's reason become spaces, keeping the text on one line.
          if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        }
        out += ": " + why;
      }
      return Read::Closed;
    }
    out = im.read_ec.message();
    return Read::Failed;
  }
  const bool text = im.with_ws([](auto& ws) { return ws.got_text(); });
  // Binary frames are consumed and reported as Other without their bytes.
  if (text) out = beast::buffers_to_string(im.buffer.data());
  im.buffer.consume(im.buffer.size());
  return text ? Read::Text : Read::Other;
}

void PushConnection::ping() {
  Impl& im = *impl_;
  // No ping is queued after close or while an earlier ping is still pending.
  if (im.closed || im.ping_pending) return;
  im.ping_pending = true;
  im.with_ws([&im](auto& ws) { ws.async_ping({}, [&im](beast::error_code) { im.ping_pending = false; }); });
}

PushConnection::Clock::time_point PushConnection::last_arrival() const { return impl_->last_arrival; }

void PushConnection::interrupt() noexcept {
  impl_->interrupted.store(true);
  impl_->ioc.stop();
}

void PushConnection::close() {
  Impl& im = *impl_;
  if (im.closed) return;
  im.closed = true;
  auto done = std::make_shared<bool>(false);
  auto timer_done = std::make_shared<bool>(false);
  // The close handshake is tried only on an open stream and is bounded by a one-second timer,
  // whichever finishes first.
  const bool open = im.with_ws([](auto& ws) { return ws.is_open(); });
  if (open) {
    im.with_ws(
        [&](auto& ws) { ws.async_close(websocket::close_reason{}, [done](beast::error_code) { *done = true; }); });
    im.timer.expires_after(std::chrono::seconds(1));
    im.timer.async_wait([timer_done](beast::error_code) { *timer_done = true; });
    im.ioc.restart();
    while (!*done && !*timer_done) {
      if (im.ioc.run_one() == 0) break;
    }
  }
  beast::error_code ec;
  // The socket is closed outright after the close handshake, whether or not it completed.
  im.with_ws([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
  // Let the cancelled operations finish before their handlers' captures go away.
  im.timer.cancel();
  im.ioc.restart();
  // A short run gives cancelled operations, including a read left pending by a timeout or
  // interrupt, the chance to complete before the connection is destroyed.
  im.ioc.run_for(std::chrono::milliseconds(200));
}

}  // namespace tessiv_core::dxtrade::ws
