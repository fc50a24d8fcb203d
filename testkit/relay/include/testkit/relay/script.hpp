#pragma once
// What a test relay does on each connection, as data: one list of steps per accepted connection,
// run in order. A connection beyond the scripted ones, and every script once its steps are done,
// keeps reading (and recording) until the client goes away or the relay stops.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testkit::relay {

enum class Op {
  Expect,     // read `count` client messages (WebSocket texts / QUIC control lines) and record them
  Text,       // WebSocket text message, or QUIC control line (a line feed is added)
  Binary,     // WebSocket binary message, or a QUIC datagram; `count` times
  Frame,      // QUIC: one uni stream holding a 4-byte big-endian length and `bytes`; `count` times
  RawStream,  // QUIC: one uni stream holding `bytes` exactly
  Ping,       // WebSocket ping frame with `bytes` as payload
  Pause,      // wait `pause` (a stall: nothing is sent or read meanwhile)
  Hold,       // wait until the test opens `gate` (a stall like Pause), or the relay stops: a step
              // that must come after something the test has seen, whatever the machine's load
  Close,      // WebSocket close frame / QUIC close with `bytes` as reason
  Drop,       // drop the connection without a word (TCP reset-like close / QUIC silent drop)
  Auth,       // read the client's authentication line and answer it: {"status":"ok"} when its
              // "api_key" is the relay's required key (or none is required), else an error line
              // and a close
  Feed,       // read client messages until a "subscribe" or "subscribe_l1" names a symbol, then
              // send a synthetic feed of it (SyntheticFeed), `count` records a second, until the
              // connection or the relay ends; limit bands once the client has sent a
              // "subscribe_luld" (read on while the feed runs)
};

struct Step {
  Op op;
  std::string bytes{};
  int count = 1;
  std::chrono::milliseconds pause{0};
  std::shared_ptr<const std::atomic<bool>> gate{};  // Hold: goes on once it is true
};

inline Step expect(int n = 1) { return {Op::Expect, {}, n}; }
inline Step text(std::string s) { return {Op::Text, std::move(s)}; }
inline Step binary(std::string b, int n = 1) { return {Op::Binary, std::move(b), n}; }
inline Step frame(std::string b, int n = 1) { return {Op::Frame, std::move(b), n}; }
inline Step raw_stream(std::string b) { return {Op::RawStream, std::move(b)}; }
inline Step ping(std::string payload) { return {Op::Ping, std::move(payload)}; }
inline Step pause(std::chrono::milliseconds d) { return {Op::Pause, {}, 1, d}; }
// How often a held script looks at its gate.
inline constexpr std::chrono::milliseconds kHoldLook{10};
inline Step hold(std::shared_ptr<const std::atomic<bool>> gate) { return {Op::Hold, {}, 1, {}, std::move(gate)}; }
inline Step close(std::string reason = {}) { return {Op::Close, std::move(reason)}; }
inline Step drop() { return {Op::Drop, {}}; }
inline Step auth() { return {Op::Auth, {}}; }
inline Step feed(int records_per_second) { return {Op::Feed, {}, records_per_second}; }

using Script = std::vector<Step>;

}  // namespace testkit::relay
