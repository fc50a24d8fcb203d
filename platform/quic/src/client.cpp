/*
 * Client side of the QUIC layer. It checks the settings, builds the TLS credentials, then, on a
 * fresh strand, opens and binds a UDP socket, creates a ConnectionCore for it and spawns a receive
 * loop before starting the handshake. ClientEndpoint is the core's PacketSink: outgoing packets go
 * straight to send_to, and when the core ends it closes the socket, which stops the loop.
 * connect_first only calls connect once per address, one after another, and keeps the last error.
 */
#include "platform/quic/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/run_on.hpp"

#include "connection_core.hpp"
#include "owner.hpp"
#include "socket_options.hpp"

namespace platform::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace detail {
namespace {

// The client's own UDP socket, used by its one connection.
class ClientEndpoint : public PacketSink {
 public:
  // The socket runs its completions on the connection's strand, the same executor the core and the
  // read loop use.
  explicit ClientEndpoint(const Strand& strand) : socket_(strand) {}

  udp::socket& socket() { return socket_; }

  // `ec` only keeps send_to from throwing; the error is never looked at, so a failed send just
  // means the packet did not leave.
  void send_packet(const udp::endpoint& to, const std::uint8_t* data, std::size_t len) override {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, len), to, 0, ec);
  }

  // Closing the socket ends read_loop: either its pending async_receive_from completes with an
  // error, or the is_open check after a batch stops it.
  void connection_ended(ConnectionCore&) override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  udp::socket socket_;
};

// Holds shared_ptrs to both endpoint and core, keeping them alive while it runs. Each wake-up
// handles one awaited datagram, then up to kReceiveBatch - 1 more read with synchronous
// receive_from, stopping at the first error or once the core is closed. after_io runs once per
// batch, so the replies to a burst are written together.
asio::awaitable<void> read_loop(std::shared_ptr<ClientEndpoint> endpoint, std::shared_ptr<ConnectionCore> core) {
  // 65536 bytes is at least the largest UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] =
        co_await endpoint->socket().async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    core->on_packet(from, buf.data(), n);
    for (int i = 1; i < kReceiveBatch && !core->is_closed(); ++i) {
      boost::system::error_code rec;
      n = endpoint->socket().receive_from(asio::buffer(buf), from, 0, rec);
      if (rec) break;
      core->on_packet(from, buf.data(), n);
    }
    core->after_io();
    // The core may have closed the socket inside after_io, through connection_ended; in that case
    // no further receive is started.
    if (!endpoint->socket().is_open()) break;
  }
}

// Everything here must run on `strand`, since the socket, the core and the read loop all use it.
// The read loop is spawned before start() sends the first packet, so the server's answer has a
// reader. If the handshake fails, `owner` is dropped on return and its destructor posts a close to
// the core.
asio::awaitable<Result<Connection>> connect_on_strand(Strand strand, udp::endpoint local, udp::endpoint remote,
                                                      ClientConfig config, std::shared_ptr<TlsCredentials> creds) {
  auto endpoint = std::make_shared<ClientEndpoint>(strand);
  boost::system::error_code ec;
  endpoint->socket().open(local.protocol(), ec);
  if (!ec) endpoint->socket().bind(local, ec);
  if (ec)
    co_return tl::unexpected(Error{ErrorKind::Io, "cannot bind UDP socket on " + local.address().to_string() + ":" +
                                                      std::to_string(local.port()) + ": " + ec.message()});
  tune_socket(endpoint->socket());
  // With port 0 in `local`, this gives the port the system chose; it becomes the local half of the
  // connection's path.
  udp::endpoint bound = endpoint->socket().local_endpoint(ec);

  auto core = std::make_shared<ConnectionCore>(strand, config.transport, false);
  if (auto r = core->init_client(endpoint, bound, remote, config, creds); !r) {
    // Closes the socket directly, since no read loop has been started for it yet.
    endpoint->connection_ended(*core);
    co_return tl::unexpected(r.error());
  }
  auto owner = std::make_shared<Owner>();
  owner->core = core;
  asio::co_spawn(strand, read_loop(endpoint, core), asio::detached);
  core->start();
  auto done = co_await core->wait_handshake();
  if (!done) co_return tl::unexpected(done.error());
  co_return Connection(owner);
}

}  // namespace
}  // namespace detail

// All argument checks run before any socket exists, so an InvalidArgument result means nothing was
// sent. Each call gets its own strand, and the credentials are built before hopping onto it.
asio::awaitable<Result<Connection>> connect(asio::any_io_executor executor, udp::endpoint local, udp::endpoint remote,
                                            ClientConfig config) {
  if (config.alpn.empty() || config.alpn.size() > 255)
    co_return tl::unexpected(Error{ErrorKind::InvalidArgument, "exactly one ALPN of 1 to 255 bytes is required"});
  if (config.server_name.empty()) co_return tl::unexpected(Error{ErrorKind::InvalidArgument, "server name is empty"});
  // A socket of one IP family cannot reach an address of the other, so the mismatch is refused
  // here instead of by the socket.
  if (local.protocol() != remote.protocol())
    co_return tl::unexpected(
        Error{ErrorKind::Io, "cannot reach " + remote.address().to_string() + " from a socket of the other IP family"});
  auto creds = detail::client_credentials(config.extra_ca_file);
  if (!creds) co_return tl::unexpected(creds.error());
  Strand strand = asio::make_strand(executor);
  co_return co_await platform::runtime::run_on(
      strand, detail::connect_on_strand(strand, local, remote, std::move(config), *creds));
}

asio::awaitable<Result<Connection>> connect_first(asio::any_io_executor executor,
                                                  std::span<const udp::endpoint> remotes, ClientConfig config) {
  Error last{ErrorKind::InvalidArgument, "no address to connect to"};
  for (const auto& remote : remotes) {
    const udp::endpoint local(remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                       : asio::ip::address(asio::ip::address_v4::any()),
                              0);
    // Attempts run in sequence: each one waits until its handshake succeeds or fails before the
    // next address is tried.
    auto attempt = co_await connect(executor, local, remote, config);
    if (attempt) co_return std::move(*attempt);
    last = std::move(attempt.error());
  }
  co_return tl::unexpected(std::move(last));
}

}  // namespace platform::quic
