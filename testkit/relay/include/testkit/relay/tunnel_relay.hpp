#pragma once
// A relay server for tests in tunnel mode (QUIC, ALPN "orvane-tunnel"), behaving as a real relay
// does: on each connection it reads the authentication line from the first bidirectional stream
// and answers it; then every further bidirectional stream names a service in its first line,
// which the relay joins to that service's TCP target (127.0.0.1 unless set), answers with a line holding
// "connected", and carries bytes both ways, passing each side's end on to the other.
//
// Scripted by data: the accepted key, a delayed or unusual authentication reply, and per service
// a refusal, a delayed or unusual reply. drop_connections() drops every QUIC connection while it
// relays. It listens on 127.0.0.1 with a certificate of the test CA and stops by itself when its
// lifetime is up (or when destroyed).
//
// Recorder: one record per QUIC connection; `received` holds the authentication line and then
// each service line, `events` "auth-refused", "stream:<service>", "refused:<service>",
// "closed:<code>:<reason>".
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testkit/relay/recorder.hpp"

namespace testkit::relay {

struct TunnelService {
  std::uint16_t port = 0;          // the TCP target
  std::string host = "127.0.0.1";  // its address (an IPv4 or IPv6 literal)
  bool refuse = false;             // answer {"status":"error",...} and end the stream
  std::chrono::milliseconds reply_delay{0};
  std::string reply{};  // sent in place of the usual reply when not empty (the target is joined all the same)
};

struct TunnelRelayOptions {
  std::string cert_file{};
  std::string key_file{};
  std::string alpn = "orvane-tunnel";
  std::optional<std::string> api_key{};  // the one key accepted; none accepts any key
  std::chrono::milliseconds auth_delay{0};
  std::string auth_reply{};  // sent in place of the usual reply when not empty (the relay then serves on)
  std::map<std::string, TunnelService> services{};
  std::chrono::milliseconds lifetime{std::chrono::seconds(90)};
  std::uint16_t port = 0;  // 0: any free port
};

class TunnelRelay {
 public:
  explicit TunnelRelay(TunnelRelayOptions opts);
  ~TunnelRelay();
  TunnelRelay(const TunnelRelay&) = delete;
  TunnelRelay& operator=(const TunnelRelay&) = delete;

  std::uint16_t port() const;
  std::string url(const std::string& host = "127.0.0.1") const;  // "quic://<host>:<port>"
  const Recorder& recorder() const;

  // Closes every open connection at once with code 1 and reason "dropped".
  void drop_connections();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP echo target on 127.0.0.1: sends back every byte it reads and ends its sending side once
// the client has ended its own. Stops by itself when its lifetime is up (or when destroyed).
class EchoServer {
 public:
  explicit EchoServer(std::chrono::milliseconds lifetime = std::chrono::seconds(90));
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const;
  std::size_t connections() const;  // accepted so far
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit::relay
