#pragma once
// A local TCP port whose connections are carried to a named service of the relay over QUIC
// (ALPN "orvane-tunnel"): every accepted connection becomes one bidirectional stream of a single,
// shared, authenticated QUIC connection, opened when the first local connection needs it and
// opened again when the relay lost it.
//
//   auto [tx, rx] = platform::runtime::make_watch(false);
//   auto local = vessum::tunnel_client::start_tunnel(rt.executor(), {url, key, "ibkr", rx, {}});
//   // connect to local->ip:local->port as if the service ran here; tx.send(true) ends the tunnel.
//
// The listener accepts only connections from processes of this user. The tunnel ends when the
// shutdown signal becomes true or its sender is dropped: the listener is closed and the shared
// QUIC connection is closed with code 0 and reason "shutdown".
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "platform/runtime/watch.hpp"
#include "vessum/relay_tls.hpp"

namespace vessum::tunnel_client {

// Why the tunnel last closed a local connection before any byte could flow: the relay refused
// the key ("Tunnel auth failed: <reply>") or the service ("Tunnel handshake failed: <reply>"),
// or could not be reached. The local client only sees its connection closed; its owner can
// read here what the relay said. The texts never hold the API key.
class Refusals {
 public:
  void record(std::string text);
  std::optional<std::string> latest() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> latest_;
};

struct TunnelParams {
  std::string quic_url;                             // quic://host:port of the relay server
  std::string api_key;                              // sent in the auth line; never logged
  std::string service;                              // e.g. "ibkr"
  platform::runtime::WatchReceiver<bool> shutdown;  // true, or the sender dropped, ends the tunnel
  RelayTls tls;                                     // further trust anchors (tests)
  std::shared_ptr<Refusals> refusals{};             // filled by the tunnel when given
};

// The listener's address: 127.0.0.1 and the port the system chose.
struct LocalAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::string to_string() const;  // "127.0.0.1:port"
};

struct TunnelError {
  std::string message;  // the outermost text, e.g. "Failed to bind tunnel listener"
  std::string cause;    // the underlying system text, or empty
};

// Binds 127.0.0.1:0, starts the accept loop on `ex` (detached) and returns at once.
tl::expected<LocalAddress, TunnelError> start_tunnel(boost::asio::any_io_executor ex, TunnelParams params);

}  // namespace vessum::tunnel_client
