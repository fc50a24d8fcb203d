// One accepted local connection: the peer check, the service request and the byte relay.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "control_reply.hpp"
#include "platform/net/socket_owner.hpp"
#include "tunnel_internal.hpp"

namespace vessum::tunnel_client {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace quic = platform::quic;

namespace {

constexpr std::size_t kRelayBuffer = 8 * 1024;

// Bytes copied in one direction, or the error that stopped it.
using Outcome = tl::expected<std::uint64_t, std::string>;

std::string outcome_text(const Outcome& o) { return o ? fmt::format("Ok({})", *o) : fmt::format("Err({})", o.error()); }

std::string tcp_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

tl::unexpected<SessionError> failed(std::string message, std::string cause = {}) {
  return tl::unexpected(SessionError{std::move(message), std::move(cause)});
}

// The loopback listener serves only this user's processes: another local user must not reach
// the broker or the relay through our authenticated connection.
tl::expected<void, std::string> check_peer(const tcp::socket& socket, const tcp::endpoint& peer) {
  boost::system::error_code ec;
  const tcp::endpoint mine = socket.local_endpoint(ec);
  if (ec) return tl::unexpected(ec.message());
  if (!peer.address().is_v4() || !mine.address().is_v4()) return tl::unexpected(std::string("not an IPv4 peer"));
  const platform::net::Ipv4Endpoint theirs_ep{peer.address().to_v4().to_uint(), peer.port()};
  const platform::net::Ipv4Endpoint mine_ep{mine.address().to_v4().to_uint(), mine.port()};
  auto owner = platform::net::tcp_socket_owner(theirs_ep, mine_ep);
  if (!owner) return tl::unexpected("owner unknown (" + owner.error() + ")");
  if (*owner != ::geteuid()) return tl::unexpected(fmt::format("owned by uid {}, not by this user", *owner));
  return {};
}

// Awaited at once: the two copies by run_session (both halves run to their end under `&&`), which
// holds the stream and the socket; run_session by handle_tcp_connection, which owns the state
// (a shared pointer), the socket and the peer text.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
awaitable<Outcome> tcp_to_quic(tcp::socket& socket, quic::Stream& stream) {
  std::array<std::uint8_t, kRelayBuffer> buf{};
  std::uint64_t total = 0;
  Outcome out;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out = ec == asio::error::eof ? Outcome(total) : Outcome(tl::unexpected(ec.message()));
      break;
    }
    auto w = co_await stream.write(std::span<const std::uint8_t>(buf.data(), n));
    if (!w) {
      out = tl::unexpected(w.error().message);
      break;
    }
    total += n;
  }
  (void)co_await stream.finish();  // the relay's side learns that no more bytes come
  co_return out;
}

awaitable<Outcome> quic_to_tcp(quic::Stream& stream, tcp::socket& socket) {
  std::array<std::uint8_t, kRelayBuffer> buf{};
  std::uint64_t total = 0;
  Outcome out;
  for (;;) {
    auto r = co_await stream.read_some(buf);
    if (!r) {
      out = tl::unexpected(r.error().message);
      break;
    }
    if (*r == 0) {
      out = total;
      break;
    }
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(buf.data(), *r), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out = tl::unexpected(ec.message());
      break;
    }
    total += n;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return out;
}

awaitable<tl::expected<void, SessionError>> run_session(Shared& shared, tcp::socket& socket, const std::string& from) {
  auto conn = co_await ensure_connection(shared);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  auto opened = co_await conn->open_bidi();
  if (!opened) co_return failed("Failed to open tunnel stream", opened.error().message);
  quic::Stream stream = std::move(*opened);
  const std::string request = service_line(shared.service);
  auto sent = co_await stream.write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!sent) co_return failed("Failed to send service request", sent.error().message);
  auto reply = co_await read_reply(stream, shared.options.reply_timeout, "Tunnel service reply");
  if (!reply) co_return failed(std::move(reply.error()));
  if (!control_reply_accepted(*reply, kConnectedToken))
    co_return failed("Tunnel handshake failed: " + reply_text(std::move(*reply), shared.api_key));
  log(spdlog::level::debug, "Tunnel established: {} -> {} (service: {})", from, shared.quic_url, shared.service);

  auto outcomes = co_await (tcp_to_quic(socket, stream) && quic_to_tcp(stream, socket));
  log(spdlog::level::debug, "Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", from,
      outcome_text(std::get<0>(outcomes)), outcome_text(std::get<1>(outcomes)));
  co_return tl::expected<void, SessionError>{};
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

awaitable<void> handle_tcp_connection(std::shared_ptr<Shared> shared, tcp::socket socket, tcp::endpoint peer) {
  const std::string from = tcp_text(peer);
  if (auto allowed = check_peer(socket, peer); !allowed) {
    log(spdlog::level::warn, "Tunnel refused TCP from {}: {}", from, allowed.error());
    co_return;  // the socket closes with this frame
  }
  auto ended = co_await run_session(*shared, socket, from);
  if (!ended) {
    // Recorded before the socket closes: whoever sees the close finds the reason already here.
    if (shared->refusals) shared->refusals->record(ended.error().message);
    log(spdlog::level::warn, "Tunnel session from {} ended: {}", from, ended.error().message);
    if (!ended.error().cause.empty())
      log(spdlog::level::debug, "Tunnel session from {}: {}", from, ended.error().cause);
  }
}

}  // namespace vessum::tunnel_client
