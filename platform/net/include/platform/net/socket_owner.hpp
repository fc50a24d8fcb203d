#pragma once
// Who owns a TCP socket of this machine: the user id the kernel records for it. Used to accept
// only connections from processes of the same user on a loopback listener.
#include <cstdint>
#include <string>

#include <sys/types.h>
#include <tl/expected.hpp>

namespace platform::net {

// An IPv4 TCP endpoint in host byte order.
struct Ipv4Endpoint {
  std::uint32_t address = 0;  // e.g. 0x7F000001 for 127.0.0.1
  std::uint16_t port = 0;
};

// The owner (uid) of the TCP socket whose own address is `local` and whose peer is `remote`.
// Asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG); when those are not available, reads
// /proc/net/tcp. An error text when no such socket exists or neither source answers.
tl::expected<uid_t, std::string> tcp_socket_owner(Ipv4Endpoint local, Ipv4Endpoint remote);

namespace detail {
// The two sources on their own (tests).
tl::expected<uid_t, std::string> owner_by_sock_diag(Ipv4Endpoint local, Ipv4Endpoint remote);
tl::expected<uid_t, std::string> owner_by_proc_net_tcp(Ipv4Endpoint local, Ipv4Endpoint remote,
                                                       const std::string& path = "/proc/net/tcp");
}  // namespace detail

}  // namespace platform::net
