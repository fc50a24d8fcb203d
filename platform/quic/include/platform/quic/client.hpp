#pragma once

// QUIC client: one UDP socket per connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <span>

#include "platform/quic/connection.hpp"
#include "platform/quic/types.hpp"

namespace platform::quic {

// Binds a UDP socket on `local` (e.g. 0.0.0.0:0), connects to `remote` and completes the
// handshake: TLS 1.3, the one ALPN of `config`, the server's chain checked against the
// system's trust store (plus config.extra_ca_file) and against config.server_name.
// Errors: InvalidArgument, Io, Tls (with the verification or alert text), IdleTimeout /
// Transport when the server does not answer within the handshake timeout.
boost::asio::awaitable<Result<Connection>> connect(boost::asio::any_io_executor executor,
                                                   boost::asio::ip::udp::endpoint local,
                                                   boost::asio::ip::udp::endpoint remote, ClientConfig config);

// Tries each of `remotes` in turn, each from a socket of its own IP family bound to the
// unspecified address and an ephemeral port, and answers the first connection whose handshake
// completes, or the last attempt's error (InvalidArgument when `remotes` is empty).
boost::asio::awaitable<Result<Connection>> connect_first(boost::asio::any_io_executor executor,
                                                         std::span<const boost::asio::ip::udp::endpoint> remotes,
                                                         ClientConfig config);

}  // namespace platform::quic
