#pragma once
// A plain blocking TCP client of a port on 127.0.0.1, for the tests of the tunnel: what a local
// program (a TWS client) does with the tunnel's local end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testkit::relay {

class TcpClient {
 public:
  // Connects at once unless asked not to (connect() later, with the descriptor made now).
  explicit TcpClient(std::uint16_t port, bool now = true)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
    timeval tv{60, 0};  // a safety net only: each receive waits at most this long
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (now) connect();
  }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  ~TcpClient() { ::close(fd_); }

  bool connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  bool connected() const { return connected_; }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the other side ends (or `limit` bytes, or an error / the time limit).
  std::string receive(std::size_t limit = SIZE_MAX) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit - out.size()), 0);
      if (n <= 0) {
        ended_ = n == 0 || errno == ECONNRESET;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the other side closed the connection (end or reset) without sending a byte.
  bool closed_unanswered() { return receive().empty() && ended_; }

 private:
  int fd_;
  std::uint16_t port_;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace testkit::relay
