#pragma once
// A relay server for tests over WebSocket (ws:// or, with a TLS identity, wss://). It listens on
// 127.0.0.1 on a port of its own choosing, runs the script of each connection, records what the
// client sends, and stops by itself when its lifetime is up (or when destroyed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/relay/recorder.hpp"
#include "testkit/relay/script.hpp"

namespace testkit::relay {

// PEM texts of the server's certificate chain (leaf first) and private key.
struct TlsIdentity {
  std::string cert_chain_pem{};
  std::string key_pem{};
};

struct WsRelayOptions {
  std::vector<Script> scripts{};                  // connection i runs scripts[i]; later ones run `later`
  Script later{};                                 // empty: they only read
  std::optional<TlsIdentity> tls{};               // none: plain ws://
  std::optional<std::string> required_api_key{};  // opening handshake refused (401) unless api_key matches
  // The first n connections are refused (401) whatever their key, as by a relay that does not take
  // it yet; they count in `scripts` (connection n runs scripts[n]).
  std::size_t refuse_first = 0;
  std::chrono::milliseconds lifetime{std::chrono::seconds(90)};
  std::uint16_t port = 0;  // 0: any free port
};

class WsRelay {
 public:
  explicit WsRelay(WsRelayOptions opts);
  ~WsRelay();
  WsRelay(const WsRelay&) = delete;
  WsRelay& operator=(const WsRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>" (or wss://, with `host` in place of 127.0.0.1 when given).
  std::string url(const std::string& path = "/api/ws/l2", const std::string& host = "127.0.0.1") const;
  const Recorder& recorder() const;

  // Closes every connection at once and stops; also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit::relay
