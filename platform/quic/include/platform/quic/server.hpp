#pragma once

// QUIC server: one UDP socket, any number of connections.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/quic/connection.hpp"
#include "platform/quic/types.hpp"

namespace platform::quic {

namespace detail {
class ServerCore;
}

class Server {
 public:
  // Binds the UDP socket and loads the certificate and key. Connections are handshaken in
  // the background and handed out by accept().
  static Result<Server> bind(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint local,
                             ServerConfig config);

  Server() = default;
  Server(Server&&) noexcept = default;
  Server& operator=(Server&&) noexcept = default;
  // Stops listening; connections already accepted stay up.
  ~Server();

  boost::asio::ip::udp::endpoint local_endpoint() const;
  // The next connection whose handshake completed. Closed once the server is closed.
  boost::asio::awaitable<Result<Connection>> accept();
  // Stops accepting; established connections go on until closed.
  void close();

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace platform::quic
