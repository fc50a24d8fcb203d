#include "platform/net/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::net {

namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// A socket in these states has no owner any more (TIME_WAIT) or is not the other end of a
// connection (LISTEN, which the kernel's look-up falls back to).
bool owned_state(int state) { return state != TCP_TIME_WAIT && state != TCP_LISTEN && state != TCP_CLOSE; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

tl::expected<uid_t, std::string> detail::owner_by_sock_diag(Ipv4Endpoint local, Ipv4Endpoint remote) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return tl::unexpected(errno_text("sock_diag socket", errno));
  // The kernel answers at once; the limit only guards against a kernel that never does.
  timeval tv{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up exactly
  msg.header.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  msg.req.id.idiag_src[0] = htonl(local.address);
  msg.req.id.idiag_dst[0] = htonl(remote.address);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return tl::unexpected(errno_text("sock_diag request", errno));
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return tl::unexpected(errno_text("sock_diag reply", errno));
  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return tl::unexpected(std::string("sock_diag: short error"));
      return tl::unexpected(errno_text("sock_diag", -err->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The look-up falls back to a listener on the same port: only the exact socket counts.
    if (d->id.idiag_sport != htons(local.port) || d->id.idiag_dport != htons(remote.port) ||
        d->id.idiag_src[0] != htonl(local.address) || d->id.idiag_dst[0] != htonl(remote.address) ||
        !owned_state(d->idiag_state)) {
      return tl::unexpected(std::string("sock_diag: no such connected socket"));
    }
    return static_cast<uid_t>(d->idiag_uid);
  }
  return tl::unexpected(std::string("sock_diag: no answer"));
}

tl::expected<uid_t, std::string> detail::owner_by_proc_net_tcp(Ipv4Endpoint local, Ipv4Endpoint remote,
                                                               const std::string& path) {
  std::ifstream in(path);
  if (!in) return tl::unexpected("cannot read " + path);
  // Addresses appear as the raw network-order word in hex, ports in host order.
  const auto key = [](Ipv4Endpoint ep) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", htonl(ep.address), ep.port);
    return std::string(text);
  };
  const std::string want_local = key(local);
  const std::string want_remote = key(remote);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (loc != want_local || rem != want_remote) continue;
    if (!owned_state(std::stoi(state, nullptr, 16))) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (const std::exception&) {
      return tl::unexpected("unreadable uid in " + path);
    }
  }
  return tl::unexpected("no such connected socket in " + path);
}

tl::expected<uid_t, std::string> tcp_socket_owner(Ipv4Endpoint local, Ipv4Endpoint remote) {
  auto owner = detail::owner_by_sock_diag(local, remote);
  if (owner) return owner;
  // Socket diagnostics missing (a kernel without them, a sandbox that forbids netlink): the
  // older table has the same answer.
  auto fallback = detail::owner_by_proc_net_tcp(local, remote);
  if (fallback) return fallback;
  return tl::unexpected(owner.error() + "; " + fallback.error());
}

}  // namespace platform::net
