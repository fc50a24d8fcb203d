#pragma once
// A bare TWS API client over a blocking socket, as any conforming client speaks to TWS: the
// greeting, START_API and then frames of NUL-terminated fields. It writes exactly what it is
// given (malformed requests too) and reads frames one by one; nothing of the test TWS's own code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tws_wire_test {

using Fields = std::vector<std::string>;

inline std::string framed(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(payload);
}

inline std::string framed(const Fields& fields) {
  std::string payload;
  for (const auto& f : fields) payload.append(f).push_back('\0');
  return framed(payload);
}

class RawTwsClient {
 public:
  // Connects to 127.0.0.1:port; every receive waits at most `limit_s` seconds (a safety net only).
  explicit RawTwsClient(std::uint16_t port, int limit_s = 60) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{limit_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  RawTwsClient(const RawTwsClient&) = delete;
  RawTwsClient& operator=(const RawTwsClient&) = delete;
  ~RawTwsClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  // "API\0", the version range, and TWS's answer: its version and time.
  std::optional<Fields> greet(std::string_view range = "v100..176") {
    if (!send_raw(std::string("API\0", 4) + framed(range))) return std::nullopt;
    return next();
  }
  // START_API with this client id (and no optional capabilities).
  bool start_api(std::int32_t client_id) { return send({"71", "2", std::to_string(client_id), ""}); }
  // Both, then what TWS sends until the next valid id; nothing when the session was refused.
  std::optional<std::int32_t> open_session(std::int32_t client_id) {
    if (!greet() || !start_api(client_id)) return std::nullopt;
    auto id = until([](const Fields& f) { return !f.empty() && f[0] == "9"; });
    if (!id || id->size() < 3) return std::nullopt;
    return std::stoi(id->at(2));
  }

  bool send(const Fields& fields) { return send_raw(framed(fields)); }
  bool send_raw(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next frame's payload; nothing at the end of the connection or after the time limit.
  std::optional<std::string> next_payload() {
    char len[4];
    if (!read_exact(len, 4)) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(len[0])) << 24) |
                            (std::uint32_t(static_cast<unsigned char>(len[1])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(len[2])) << 8) |
                            std::uint32_t(static_cast<unsigned char>(len[3]));
    std::string payload(n, '\0');
    if (!read_exact(payload.data(), n)) return std::nullopt;
    return payload;
  }
  std::optional<Fields> next() {
    auto payload = next_payload();
    if (!payload) return std::nullopt;
    Fields out;
    std::size_t start = 0;
    for (std::size_t nul; (nul = payload->find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(payload->substr(start, nul - start));
    }
    return out;
  }
  // Reads frames until one matches; every frame read is kept in seen().
  std::optional<Fields> until(const std::function<bool(const Fields&)>& match) {
    while (auto f = next()) {
      seen_.push_back(*f);
      if (match(*f)) return f;
    }
    return std::nullopt;
  }
  const std::vector<Fields>& seen() const { return seen_; }
  // True once a read met the end of the connection (not merely the time limit).
  bool ended() const { return ended_; }
  // True when TWS ends the connection (reading whatever it still sends).
  bool ends() {
    while (next()) {
    }
    return ended_;
  }

 private:
  bool read_exact(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t k = ::recv(fd_, out + got, n - got, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        ended_ = k == 0 || errno == ECONNRESET;
        return false;
      }
      got += static_cast<std::size_t>(k);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool ended_ = false;
  std::vector<Fields> seen_;
};

// A message of TWS about a request or the connection: {"4", version, id, code, text, ...}.
inline bool is_error(const Fields& f, std::int32_t code) {
  return f.size() >= 5 && f[0] == "4" && f[3] == std::to_string(code);
}

}  // namespace tws_wire_test
