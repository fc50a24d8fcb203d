// The tunnel's listener and accept loop, and its shutdown.
#include "vessum/tunnel_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/interval.hpp"
#include "platform/runtime/task.hpp"
#include "quic_client_control.hpp"
#include "tunnel_internal.hpp"

namespace vessum::tunnel_client {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using platform::runtime::WatchReceiver;

namespace {

// Errors after which the listener is of no further use; any other accept error (out of file
// descriptors or memory, a connection reset before it was taken, ...) passes.
bool fatal_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::operation_aborted || ec == asio::error::operation_not_supported ||
         ec == asio::error::not_socket;
}

std::string tcp_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

awaitable<void> accept_loop(asio::any_io_executor ex, tcp::acceptor acceptor, WatchReceiver<bool> shutdown,
                            std::shared_ptr<Shared> shared) {
  for (;;) {
    if (relay::shutdown_set(shutdown)) break;  // served before a connection that is also ready
    // Accepted into a socket made beforehand: a race's result must be default-constructible.
    tcp::socket socket(ex);
    auto woke = co_await (shutdown.changed() || acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable)));
    // An accept that completed while the signal won the race still hands over its connection.
    if (woke.index() == 0 && !socket.is_open()) continue;  // the loop's first check decides
    const boost::system::error_code ec =
        woke.index() == 1 ? std::get<0>(std::get<1>(woke)) : boost::system::error_code{};
    if (ec) {
      log(spdlog::level::warn, "Tunnel accept error: {}", ec.message());
      if (fatal_accept_error(ec)) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        co_return;  // the shared connection and the running relays are left alone
      }
      // A pause before the next try, so that a lasting shortage does not spin.
      auto paused = co_await (shutdown.changed() || platform::runtime::sleep_for(shared->options.accept_retry));
      (void)paused;
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone already; dropping the socket closes it
    log(spdlog::level::debug, "Tunnel accepted TCP from {}", tcp_text(peer));
    platform::runtime::spawn(ex, handle_tcp_connection(shared, std::move(socket), peer));
  }
  log(spdlog::level::info, "Tunnel accept loop shutting down");
  // The port is given back first, so that no new connection waits behind a connect under way.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_await shut_slot(*shared);
}

}  // namespace

std::string LocalAddress::to_string() const { return ip + ":" + std::to_string(port); }

TunnelOptions default_options() {
  TunnelOptions o;
  // The relay client's transport: a quiet but living tunnel (a broker link between two
  // messages) keeps its connection through keep-alive probes; a dead relay is found by the
  // idle limit.
  o.transport = quic_client::default_transport();
  return o;
}

tl::expected<LocalAddress, TunnelError> start_tunnel(asio::any_io_executor ex, TunnelParams params) {
  return detail::start_tunnel_with(std::move(ex), std::move(params), default_options());
}

tl::expected<LocalAddress, TunnelError> detail::start_tunnel_with(asio::any_io_executor ex, TunnelParams params,
                                                                  TunnelOptions options) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  if (acceptor.open(loopback.protocol(), ec); !ec) {
    if (acceptor.bind(loopback, ec); !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return tl::unexpected(TunnelError{"Failed to bind tunnel listener", ec.message()});
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return tl::unexpected(TunnelError{ec.message(), {}});
  LocalAddress local{bound.address().to_string(), bound.port()};
  log(spdlog::level::info, "Tunnel listener bound on {}", local.to_string());

  auto shared = std::make_shared<Shared>();
  shared->quic_url = std::move(params.quic_url);
  shared->api_key = std::move(params.api_key);
  shared->service = std::move(params.service);
  shared->tls = std::move(params.tls);
  shared->refusals = std::move(params.refusals);
  shared->options = options;
  platform::runtime::spawn(ex, accept_loop(ex, std::move(acceptor), std::move(params.shutdown), std::move(shared)));
  return local;
}

}  // namespace vessum::tunnel_client
