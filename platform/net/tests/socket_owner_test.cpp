// The owner of the other end of a loopback connection, from both sources.
#include "platform/net/socket_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using platform::net::Ipv4Endpoint;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Ipv4Endpoint endpoint_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(rc, 0);
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// A listener, a client connected to it and the accepted end, all on 127.0.0.1.
struct LoopbackPair {
  Fd listener, client, accepted;
  LoopbackPair() {
    listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len);
    client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    accepted.fd = ::accept(listener.fd, nullptr, nullptr);
    EXPECT_GE(accepted.fd, 0);
  }
};

TEST(SocketOwner, PeerOfAnAcceptedConnectionIsThisUser) {
  LoopbackPair p;
  // Seen from the accepted end: the peer's socket has the peer address as its own.
  const Ipv4Endpoint peer = endpoint_of(p.accepted.fd, true);
  const Ipv4Endpoint mine = endpoint_of(p.accepted.fd, false);
  auto by_diag = platform::net::detail::owner_by_sock_diag(peer, mine);
  ASSERT_TRUE(by_diag) << by_diag.error();
  EXPECT_EQ(*by_diag, ::geteuid());
  auto by_proc = platform::net::detail::owner_by_proc_net_tcp(peer, mine);
  ASSERT_TRUE(by_proc) << by_proc.error();
  EXPECT_EQ(*by_proc, ::geteuid());
  auto owner = platform::net::tcp_socket_owner(peer, mine);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
}

// No socket with that address pair: both sources say so. A port that only a listener holds
// does not count as the other end of a connection.
TEST(SocketOwner, UnknownOrListeningSocketsHaveNoOwner) {
  LoopbackPair p;
  const Ipv4Endpoint listening = endpoint_of(p.listener.fd, false);
  const Ipv4Endpoint mine = endpoint_of(p.accepted.fd, false);
  const Ipv4Endpoint nobody{INADDR_LOOPBACK, 1};
  for (const auto& [local, remote] :
       {std::pair{nobody, mine}, std::pair{listening, Ipv4Endpoint{INADDR_LOOPBACK, 9}}}) {
    EXPECT_FALSE(platform::net::detail::owner_by_sock_diag(local, remote));
    EXPECT_FALSE(platform::net::detail::owner_by_proc_net_tcp(local, remote));
    EXPECT_FALSE(platform::net::tcp_socket_owner(local, remote));
  }
}

}  // namespace
