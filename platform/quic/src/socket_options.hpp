#pragma once

#include <boost/asio/ip/udp.hpp>

namespace platform::quic::detail {

// Large kernel buffers so bursts on a busy connection are not dropped by the socket.
inline void tune_socket(boost::asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket.set_option(boost::asio::socket_base::send_buffer_size(4 << 20), ec);
  socket.non_blocking(true, ec);
}

// Packets read from a ready socket in one go before acting on them.
constexpr int kReceiveBatch = 64;

}  // namespace platform::quic::detail
