#pragma once
// A relay server for tests over QUIC (the "orvane-l2" feed). It listens on 127.0.0.1 on a port of
// its own choosing with a certificate of the test CA, runs the script of each connection, records
// the control lines the client writes, and stops by itself when its lifetime is up (or when
// destroyed).
//
// Steps on QUIC: Expect reads control lines from the client's first bidirectional stream, Text
// writes one line on it, Binary sends a datagram, Frame opens a unidirectional stream holding a
// 4-byte big-endian length and the bytes, RawStream one holding the bytes as they stand, Close
// closes the connection with code 0 and the step's bytes as reason, Drop with code 1.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/relay/recorder.hpp"
#include "testkit/relay/script.hpp"

namespace testkit::relay {

struct QuicRelayOptions {
  std::vector<Script> scripts{};                  // connection i runs scripts[i]; later ones run `later`
  Script later{};                                 // empty: they only read
  std::optional<std::string> required_api_key{};  // what an Auth step accepts (none: any key)
  std::string cert_file{};                        // PEM chain of the server
  std::string key_file{};                         // PEM key
  std::string alpn = "orvane-l2";
  std::string bind_address = "127.0.0.1";  // or "::1"
  std::chrono::milliseconds lifetime{std::chrono::seconds(90)};
  std::uint16_t port = 0;  // 0: any free port
};

class QuicRelay {
 public:
  explicit QuicRelay(QuicRelayOptions opts);
  ~QuicRelay();
  QuicRelay(const QuicRelay&) = delete;
  QuicRelay& operator=(const QuicRelay&) = delete;

  std::uint16_t port() const;
  // "quic://<host>:<port>".
  std::string url(const std::string& host = "127.0.0.1") const;
  const Recorder& recorder() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit::relay
