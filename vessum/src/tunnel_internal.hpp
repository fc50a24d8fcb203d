#pragma once
// The tunnel's pieces (internal; tests reach them through detail::start_tunnel_with).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/quic/connection.hpp"
#include "platform/quic/types.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "relay_feed.hpp"
#include "vessum/tunnel_client.hpp"

namespace vessum::tunnel_client {

inline constexpr std::string_view kAlpn = "orvane-tunnel";
inline constexpr relay::Log log{"vessum::tunnel_client"};

struct TunnelOptions {
  platform::quic::TransportSettings transport;
  // How long the relay may take to answer the authentication line and each service request.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(10)};
  // The pause after an accept error that the listener survives (out of descriptors, ...).
  std::chrono::milliseconds accept_retry{std::chrono::milliseconds(250)};
};
TunnelOptions default_options();

// An error of one accepted connection before its bytes flow: the outermost text, and the cause
// (a transport or system text, logged only at debug level).
struct SessionError {
  std::string message;
  std::string cause;
};

// The authenticated QUIC connection of a tunnel with its control stream: the two live and are
// freed together (the control stream is never used again, but dropping it would end it).
struct SharedConnection {
  platform::quic::Connection conn;
  platform::quic::Stream control;
};

struct Slot {
  std::optional<SharedConnection> current;
  bool shut = false;  // the tunnel has shut down: no connection is made any more
};

// What the accept loop and every connection task share.
struct Shared {
  std::string quic_url;
  std::string api_key;
  std::string service;
  RelayTls tls;
  std::shared_ptr<Refusals> refusals;  // may be null
  TunnelOptions options;
  platform::runtime::Mutex<Slot> slot;  // fair: waiters are served in arrival order
};

// The shared connection, reused while open, else made anew (one connect at a time).
boost::asio::awaitable<tl::expected<platform::quic::Connection, SessionError>> ensure_connection(Shared& shared);

// Closes the slot's connection with code 0 and "shutdown" and refuses further connects.
boost::asio::awaitable<void> shut_slot(Shared& shared);

// One accepted connection, from the peer check to the end of the byte relay.
boost::asio::awaitable<void> handle_tcp_connection(std::shared_ptr<Shared> shared, boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ip::tcp::endpoint peer);

// A reply line within the reply time limit; "<what> timed out" when the relay stays silent.
boost::asio::awaitable<tl::expected<std::string, std::string>> read_reply(platform::quic::Stream& stream,
                                                                          std::chrono::milliseconds limit,
                                                                          std::string_view what);

std::string service_line(std::string_view service);

// The relay's reply line as shown in an error: the API key, should the relay echo it, is masked.
std::string reply_text(std::string reply, std::string_view api_key);

namespace detail {
tl::expected<LocalAddress, TunnelError> start_tunnel_with(boost::asio::any_io_executor ex, TunnelParams params,
                                                          TunnelOptions options);
}  // namespace detail

}  // namespace vessum::tunnel_client
