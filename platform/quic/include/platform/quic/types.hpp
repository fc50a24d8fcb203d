#pragma once

// Values shared by the QUIC client and server: errors, close reasons, settings.

#include <chrono>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace platform::quic {

enum class ErrorKind {
  InvalidArgument,  // bad settings or arguments (nothing was sent)
  Io,               // socket error
  Tls,              // certificate, host name, ALPN or other handshake refusal
  Closed,           // the connection is closed (see Connection::close_reason)
  IdleTimeout,      // nothing arrived within the idle timeout
  StreamReset,      // the peer reset the stream or asked us to stop sending
  UnexpectedEnd,    // the peer finished the stream before the bytes asked for
  TooLarge,         // a datagram that does not fit one packet
  StreamLimit,      // the peer allows no further stream
  Cancelled,        // the operation was cancelled by its caller
  Transport,        // any other protocol failure
};

struct Error {
  ErrorKind kind;
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

// Why a connection ended.
struct CloseInfo {
  enum class Origin {
    Local,        // we closed it
    Peer,         // the peer sent a close
    IdleTimeout,  // the idle timeout ran out
    Failure,      // a protocol or TLS failure on our side
  };
  Origin origin = Origin::Local;
  bool application = true;  // application error code (false: transport error code)
  std::uint64_t code = 0;
  std::string reason;

  // "closed by peer: application code 7 (bye)", "idle timeout", ...
  std::string describe() const;
};

struct TransportSettings {
  // Closes a connection on which nothing arrived for this long; 0 disables it.
  std::chrono::milliseconds idle_timeout{30'000};
  // Sends a keep-alive probe after this much silence; 0 (the default) sends none. A peer
  // that sends datagrams and must notice their loss should enable it.
  std::chrono::milliseconds keep_alive{0};
  std::chrono::milliseconds handshake_timeout{10'000};
  // Receive windows: what the peer may send before we read.
  std::uint64_t stream_window = 1 << 20;
  std::uint64_t connection_window = 16 << 20;
  // Streams the peer may have open at once, per kind.
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 100;
  // Largest datagram frame we accept (0 refuses datagrams).
  std::uint64_t max_datagram_frame_size = 65'535;
  // Datagrams kept until read; further ones are dropped (datagrams are unreliable).
  std::size_t datagram_receive_queue = 16'384;
  // Sent stream bytes kept per stream before write() waits for acknowledgements.
  std::size_t stream_send_buffer = 1 << 20;
};

struct ClientConfig {
  // Host name or IP literal the certificate must be valid for. A host name is also sent
  // as SNI; an IP literal is not.
  std::string server_name;
  // The one application protocol offered; the server must select it.
  std::string alpn;
  // Optional PEM file of further trust anchors, on top of the system's store.
  std::string extra_ca_file;
  TransportSettings transport;
};

struct ServerConfig {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  std::string alpn;       // the one protocol served; clients offering another are refused
  TransportSettings transport;
};

}  // namespace platform::quic
