// The DXtrade push stream: an Atmosphere WebSocket opened with the session cookies, its first
// burst collected into the initial trading state, later frames turned into broker events by a
// reader thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tessiv_core/broker.hpp"
#include "tessiv_core/dxtrade/session.hpp"
#include "tessiv_core/state.hpp"

namespace tessiv_core::dxtrade {

struct DxTradeMessage;
class SessionStop;  // the stop shared by a session's handle and its reader

namespace ws {

// One open push-stream connection (TLS, or plain TCP to a loopback host) with its own I/O
// context; moved as a whole to the reader thread.
class PushConnection;

struct PushConnectionDeleter {
  void operator()(PushConnection* c) const;
};
using PushConnectionPtr = std::unique_ptr<PushConnection, PushConnectionDeleter>;

// The address of the push stream for a base URL (trailing "/" removed).
std::string push_url(const std::string& base_url);

struct Handshake {
  AppState state;
  PushConnectionPtr connection;
  std::string tracking_id;
};

// Opens the stream and collects the initial state: until the collection window ends, cut short
// after the first ACCOUNTS message. Fails with Error::WebSocket when the stream cannot be opened,
// or when the collection ends on a read error or on a close before any message.
Result<Handshake> handshake(const std::string& base_url, const std::string& cookie_header, const PushTimings& timings,
                            const std::optional<std::string>& ca_file);

// Folds one decoded push message into the state.
void apply_message(AppState& state, DxTradeMessage message);

// Sends a close frame (errors ignored) and releases the connection.
void close(PushConnectionPtr connection);

// Starts the reader thread: it owns the connection and `events`, sends one Idle per read
// timeout, pings a quiet platform, and ends (closing the stream) when the platform closes it, a
// read fails, nothing at all arrives within the keep-alive limit, the receiver is gone, or the
// session is stopped (`stop`, may be null). Its last event is ConnectionLost with the reason
// when the link ended by itself; none when the session was stopped or the receiver is gone.
std::thread stream(PushConnectionPtr connection, EventSender events, const PushTimings& timings,
                   std::shared_ptr<SessionStop> stop);

}  // namespace ws

class DxTradeStreamer final : public BrokerStreamer {
 public:
  // `stop` is the session's, shared with its handle: the handle's stop() ends the reader.
  DxTradeStreamer(ws::PushConnectionPtr connection, const PushTimings& timings, std::shared_ptr<SessionStop> stop);
  ~DxTradeStreamer() override;
  Result<EventStream> start() && override;

 private:
  ws::PushConnectionPtr connection_;
  PushTimings timings_;
  std::shared_ptr<SessionStop> stop_;
};

}  // namespace tessiv_core::dxtrade
