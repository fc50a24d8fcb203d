#pragma once

// One QUIC connection and its streams, as coroutine operations.
//
// Every operation may be awaited from any executor; the connection's own work runs on its
// strand (executor()). Awaiting from that strand saves a hop. Handles are cheap to copy and
// keep the connection alive; when the last Connection and Stream handle is gone the
// connection is closed with code 0.
//
// Cancellation (e.g. racing an operation against a timer with awaitable operators) is
// supported while an operation waits; nothing is consumed by a cancelled wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "platform/quic/types.hpp"

namespace platform::quic {

namespace detail {
class ConnectionCore;
struct Owner;
}  // namespace detail

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One stream. A unidirectional stream has only the half that belongs to this side.
// Reading and writing may run at the same time from two coroutines.
class Stream {
 public:
  Stream() = default;
  Stream(std::shared_ptr<detail::Owner> owner, std::int64_t id);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Dropping a stream finishes its sending half (if still open) and stops its receiving
  // half (if the peer is still sending): unread bytes are discarded.
  ~Stream();

  std::int64_t id() const { return id_; }
  bool valid() const { return owner_ != nullptr; }

  // Reads what is there (waiting for at least one byte); 0 means the peer finished.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Reads exactly out.size() bytes; UnexpectedEnd when the peer finishes before.
  boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
  // Queues all of `data`, waiting while the stream's send buffer is full.
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data);
  // Finishes the sending half (FIN after the queued bytes).
  boost::asio::awaitable<Result<void>> finish();
  // Abandons the sending half (RESET_STREAM) and/or the receiving half (STOP_SENDING).
  boost::asio::awaitable<void> reset(std::uint64_t code);
  boost::asio::awaitable<void> stop_reading(std::uint64_t code);

 private:
  void release();
  std::shared_ptr<detail::Owner> owner_;
  std::int64_t id_ = -1;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::Owner> owner);

  bool valid() const { return owner_ != nullptr; }
  const Strand& executor() const;
  boost::asio::ip::udp::endpoint remote_endpoint() const;
  // The negotiated application protocol.
  std::string alpn() const;

  // Datagrams (RFC 9221).
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receive_datagram();
  // A datagram if one is queued, without waiting.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> poll_datagram();
  // Queues one datagram (waiting while the send queue is full). A datagram larger than
  // max_datagram_size() is refused with TooLarge.
  boost::asio::awaitable<Result<void>> send_datagram(std::span<const std::uint8_t> data);
  // Largest datagram that currently fits one packet (0 if the peer takes none).
  boost::asio::awaitable<std::size_t> max_datagram_size();

  // Streams opened by the peer, in the order they were opened.
  boost::asio::awaitable<Result<Stream>> accept_uni();
  boost::asio::awaitable<Result<Stream>> accept_bidi();
  // A stream opened by the peer if one is waiting, without waiting.
  boost::asio::awaitable<std::optional<Stream>> poll_uni();
  // Opens a stream, waiting while the peer's stream limit is reached.
  boost::asio::awaitable<Result<Stream>> open_bidi();
  boost::asio::awaitable<Result<Stream>> open_uni();

  // Closes with an application error code and reason (sent to the peer). Idempotent.
  boost::asio::awaitable<void> close(std::uint64_t code, std::string reason);
  // Waits until the connection has ended, for whatever reason.
  boost::asio::awaitable<CloseInfo> wait_closed();
  // Why the connection ended; nothing while it is open. Safe from any thread.
  std::optional<CloseInfo> close_reason() const;

 private:
  std::shared_ptr<detail::Owner> owner_;
};

}  // namespace platform::quic
