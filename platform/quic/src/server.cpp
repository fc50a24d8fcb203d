/*
 * Runs a QUIC server on one UDP socket. A receive loop on the server's strand reads datagrams in
 * batches and routes each one by destination connection ID, either to a known connection or to a
 * new one built from a packet that ngtcp2 accepts as a first packet. It then lets each connection
 * touched in the batch act once. Connections that finish the handshake are queued in ServerCore
 * and handed out by Server::accept, each wrapped in a fresh Owner. Server::close and accept reach
 * ServerCore through its strand. After closing, new connections are refused, and the socket closes
 * once no connection ID is registered, which ends the loop.
 */
#include "platform/quic/server.hpp"

#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/run_on.hpp"

#include "connection_core.hpp"
#include "owner.hpp"
#include "socket_options.hpp"

namespace platform::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace detail {

// One UDP socket shared by all connections of a server; packets are routed by destination
// connection ID.
class ServerCore : public PacketSink, public std::enable_shared_from_this<ServerCore> {
 public:
  // The socket and the signal are built on the strand executor, so completions of asynchronous
  // receives and waits resume there.
  ServerCore(Strand strand, ServerConfig config, std::shared_ptr<TlsCredentials> creds)
      : strand_(std::move(strand)),
        socket_(strand_),
        config_(std::move(config)),
        creds_(std::move(creds)),
        ready_signal_(strand_) {}

  udp::socket& socket() { return socket_; }
  const Strand& strand() const { return strand_; }
  udp::endpoint local() const { return local_; }
  void set_local(udp::endpoint ep) { local_ = ep; }

  // Errors are not reported to the caller. The socket is non-blocking (tune_socket), so a full
  // send buffer drops this packet rather than stalling the strand.
  void send_packet(const udp::endpoint& to, const std::uint8_t* data, std::size_t len) override {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, len), to, 0, ec);
  }

  // The map holds a strong reference, so a routed connection stays alive without any public handle
  // until its IDs are removed. A repeated ID overwrites the earlier entry.
  void add_cid(ConnectionCore& core, const ngtcp2_cid& cid) override {
    by_cid_[key(cid.data, cid.datalen)] = core.shared_from_this();
  }

  void remove_cid(const ngtcp2_cid& cid) override { by_cid_.erase(key(cid.data, cid.datalen)); }

  // A handshake that completes after close() is closed at once with code 0 rather than queued for
  // accept.
  void handshake_done(ConnectionCore& core) override {
    if (closed_) {
      core.close(0, "server closed");
      return;
    }
    ready_.push_back(core.shared_from_this());
    ready_signal_.notify();
  }

  // Erases every ID that still points at this connection, including the client's first destination
  // ID that route() inserted itself.
  void connection_ended(ConnectionCore& core) override {
    for (auto it = by_cid_.begin(); it != by_cid_.end();) {
      if (it->second.get() == &core)
        it = by_cid_.erase(it);
      else
        ++it;
    }
    close_socket_if_idle();
  }

  // closed_ is set first so route() and handshake_done() stop taking new connections. The signal
  // is then woken so a pending next_connection() sees closed_. Handshaken but unaccepted
  // connections are closed, and the socket closes now only if no ID is left; otherwise
  // connection_ended() closes it later.
  void close() {
    if (closed_) return;
    closed_ = true;
    ready_signal_.notify();
    auto waiting = std::move(ready_);
    ready_.clear();
    for (auto& core : waiting) core->close(0, "server closed");
    close_socket_if_idle();
  }

  // Queued connections that closed while waiting are skipped. Once closed_ is set and the queue is
  // empty the result is Closed, and a false return from the signal wait becomes Cancelled. self
  // keeps the core alive across each suspension.
  asio::awaitable<Result<std::shared_ptr<ConnectionCore>>> next_connection() {
    auto self = shared_from_this();
    for (;;) {
      while (!ready_.empty()) {
        auto core = std::move(ready_.front());
        ready_.pop_front();
        if (!core->is_closed()) co_return core;
      }
      if (closed_) co_return tl::unexpected(Error{ErrorKind::Closed, "server closed"});
      if (!co_await ready_signal_.wait()) co_return tl::unexpected(Error{ErrorKind::Cancelled, "operation cancelled"});
    }
  }

  // Routes one datagram; returns the connection that took it, if any.
  std::shared_ptr<ConnectionCore> route(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc;
    // Datagrams whose header cannot be parsed are dropped. kCidLen is the destination ID length
    // assumed for short-header packets.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return nullptr;
    auto it = by_cid_.find(key(vc.dcid, vc.dcidlen));
    std::shared_ptr<ConnectionCore> core;
    if (it != by_cid_.end()) {
      core = it->second;
    } else {
      // For an unknown ID, nothing new starts after close. Otherwise only a packet that
      // ngtcp2_accept takes as a valid first packet creates a connection.
      if (closed_) return nullptr;
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
      core = std::make_shared<ConnectionCore>(strand_, config_.transport, true);
      if (!core->init_server(shared_from_this(), local_, from, hd, config_.alpn, creds_)) return nullptr;
      // The client goes on using its own first destination ID until it hears from us.
      by_cid_[key(hd.dcid.data, hd.dcid.datalen)] = core;
    }
    // New and existing connections both get the packet here. Their after_io() is deferred to the
    // end of the batch in server_loop.
    core->on_packet(from, data, len);
    return core;
  }

 private:
  // The key is the raw ID bytes with an explicit length, so an 8-byte ID containing zero bytes
  // still becomes an 8-character key.
  static std::string key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
  }

  void close_socket_if_idle() {
    if (closed_ && by_cid_.empty()) {
      boost::system::error_code ec;
      socket_.close(ec);
    }
  }

  Strand strand_;
  udp::socket socket_;
  udp::endpoint local_;
  ServerConfig config_;
  std::shared_ptr<TlsCredentials> creds_;
  // Several IDs can map to the same connection.
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_cid_;
  std::deque<std::shared_ptr<ConnectionCore>> ready_;
  Signal ready_signal_;
  bool closed_ = false;
};

namespace {

// The loop awaits one datagram, then drains up to kReceiveBatch - 1 more without waiting. The
// socket is non-blocking, so a would-block error ends the batch. touched deduplicates, so 64
// packets for one connection lead to one after_io(). A receive error, such as the one after the
// socket is closed, ends the loop.
asio::awaitable<void> server_loop(std::shared_ptr<ServerCore> server) {
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  std::vector<std::shared_ptr<ConnectionCore>> touched;
  auto take = [&](std::size_t n) {
    auto core = server->route(from, buf.data(), n);
    if (core && std::find(touched.begin(), touched.end(), core) == touched.end()) touched.push_back(std::move(core));
  };
  for (;;) {
    auto [ec, n] =
        co_await server->socket().async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    take(n);
    for (int i = 1; i < kReceiveBatch; ++i) {
      boost::system::error_code rec;
      n = server->socket().receive_from(asio::buffer(buf), from, 0, rec);
      if (rec) break;
      take(n);
    }
    for (auto& core : touched) core->after_io();
    touched.clear();
  }
}

asio::awaitable<Result<std::shared_ptr<ConnectionCore>>> next_op(std::shared_ptr<ServerCore> s) {
  co_return co_await s->next_connection();
}

}  // namespace
}  // namespace detail

// The ALPN must be 1 to 255 bytes, since TLS encodes its length in one byte. Credentials load
// before the socket opens, so a bad certificate fails without binding. The local endpoint is read
// after bind, so port 0 yields the port the system chose. The spawned loop holds its own reference
// to the core.
Result<Server> Server::bind(asio::any_io_executor executor, udp::endpoint local, ServerConfig config) {
  if (config.alpn.empty() || config.alpn.size() > 255)
    return tl::unexpected(Error{ErrorKind::InvalidArgument, "exactly one ALPN of 1 to 255 bytes is required"});
  auto creds = detail::server_credentials(config.cert_file, config.key_file);
  if (!creds) return tl::unexpected(creds.error());
  Strand strand = asio::make_strand(executor);
  auto core = std::make_shared<detail::ServerCore>(strand, std::move(config), *creds);
  boost::system::error_code ec;
  core->socket().open(local.protocol(), ec);
  if (!ec) core->socket().bind(local, ec);
  if (ec)
    return tl::unexpected(Error{ErrorKind::Io, "cannot bind UDP socket on " + local.address().to_string() + ":" +
                                                   std::to_string(local.port()) + ": " + ec.message()});
  detail::tune_socket(core->socket());
  core->set_local(core->socket().local_endpoint(ec));
  asio::co_spawn(strand, detail::server_loop(core), asio::detached);
  Server server;
  server.core_ = std::move(core);
  return server;
}

// Only a request to close. The loop and registered connections keep ServerCore alive until the
// socket closes.
Server::~Server() { close(); }

udp::endpoint Server::local_endpoint() const { return core_ ? core_->local() : udp::endpoint{}; }

// s keeps the core alive while suspended. Each accepted connection gets its own Owner, whose
// destruction closes the connection once the last handle sharing it is gone.
asio::awaitable<Result<Connection>> Server::accept() {
  if (!core_) co_return tl::unexpected(Error{ErrorKind::InvalidArgument, "empty server"});
  auto s = core_;
  auto core = co_await platform::runtime::run_on(s->strand(), detail::next_op(s));
  if (!core) co_return tl::unexpected(core.error());
  auto owner = std::make_shared<detail::Owner>();
  owner->core = std::move(*core);
  co_return Connection(owner);
}

// Asynchronous: this returns before anything is closed. A second call is harmless because
// ServerCore::close returns early.
void Server::close() {
  if (!core_) return;
  auto s = core_;
  asio::post(s->strand(), [s] { s->close(); });
}

}  // namespace platform::quic
