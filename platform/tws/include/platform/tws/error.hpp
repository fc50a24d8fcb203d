#pragma once
// Errors of the TWS protocol client: a kind to branch on and a display text meant for people.
//
// The display texts keep the words callers look for:
//   - a refused TCP connection says "Connection refused";
//   - a reset says "connection reset";
//   - a peer that closes the socket before the handshake is complete says "failed to fill whole
//     buffer" and "early eof";
//   - a client id that TWS refuses (its error 326) says "326" and "already in use".

#include <cstdint>
#include <string>
#include <utility>

namespace platform::tws {

enum class ErrorKind {
  InvalidArgument,  // a value we refuse to put on the wire (control characters, bad address)
  Connect,          // the TCP connection could not be made
  Handshake,        // the peer broke off or misbehaved during the API handshake
  ClientIdInUse,    // TWS refused the client id (error 326)
  ServerTooOld,     // the server speaks a version below the one layout we support
  Timeout,          // the peer stayed silent longer than our own limit
  Closed,           // the connection is gone (closed by us, by the peer, or lost)
  Protocol,         // a frame or message we could not make sense of
  Tws,              // TWS answered the request with an error message (see `code`)
  Busy,             // a shared request of the same kind is still being read by someone else, or a
                    // request that must not wait finds the connection unable to take it at once
  Stopped,          // the order requests of the connection were stopped (Client::stop_orders)
};

struct Error {
  ErrorKind kind = ErrorKind::Protocol;
  std::string message;
  std::int32_t code = 0;  // TWS's error code for ErrorKind::Tws (and 326 for ClientIdInUse)

  Error() = default;
  Error(ErrorKind k, std::string text, std::int32_t c = 0) : kind(k), message(std::move(text)), code(c) {}

  const std::string& text() const { return message; }
};

}  // namespace platform::tws
