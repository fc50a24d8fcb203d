// The operations behind Connection and Stream, run on the connection's strand.

#include <algorithm>
#include <cstring>

#include "connection_core.hpp"

namespace platform::quic::detail {
namespace {

// Cap on datagrams queued for sending. Once this many are waiting, send_datagram() suspends on
// tx_room_signal_, so an application that outruns the connection is slowed down instead of growing
// the queue without bound.
constexpr std::size_t kMaxTxDatagrams = 4096;
// QUIC's short header (without the connection ID), packet number, AEAD tag and the
// datagram frame's own header.
constexpr std::size_t kDatagramOverhead = 1 + 4 + 16 + 1 + 8;

// Returned whenever Signal::wait() reports that the waiting coroutine itself was cancelled.
Error cancelled() { return Error{ErrorKind::Cancelled, "operation cancelled"}; }
Error unknown_stream(std::int64_t id) {
  return Error{ErrorKind::InvalidArgument, "unknown stream " + std::to_string(id)};
}

}  // namespace

// A closed connection takes precedence: if both closed_ and handshake_checked_ are set, the close
// error is returned. Each wake-up only triggers a re-check of the loop condition, so extra
// notify() calls do no harm. `self` keeps the core alive while the coroutine is suspended.
asio::awaitable<Result<void>> ConnectionCore::wait_handshake() {
  auto self = shared_from_this();
  while (!closed_ && !handshake_checked_) {
    if (!co_await state_signal_.wait()) co_return tl::unexpected(cancelled());
  }
  if (closed_) co_return tl::unexpected(closed_error());
  co_return Result<void>{};
}

// Datagrams already queued are still handed out after the close. The closed check runs only when
// the queue is empty, so the close error comes after the queue drains.
asio::awaitable<Result<std::vector<std::uint8_t>>> ConnectionCore::receive_datagram() {
  auto self = shared_from_this();
  while (rx_datagrams_.empty()) {
    if (closed_) co_return tl::unexpected(closed_error());
    if (!co_await datagram_signal_.wait()) co_return tl::unexpected(cancelled());
  }
  auto d = std::move(rx_datagrams_.front());
  rx_datagrams_.pop_front();
  co_return d;
}

// The non-waiting form of receive_datagram(): it takes the oldest datagram, or returns nullopt
// when none is queued.
std::optional<std::vector<std::uint8_t>> ConnectionCore::poll_datagram() {
  if (rx_datagrams_.empty()) return std::nullopt;
  auto d = std::move(rx_datagrams_.front());
  rx_datagrams_.pop_front();
  return d;
}

// Zero means no datagram can be sent: there is no connection, it is closed, or the peer advertised
// no max_datagram_frame_size.
std::size_t ConnectionCore::max_datagram_size() const {
  if (conn_ == nullptr || closed_) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  // A datagram must fit one packet: a larger one would sit at the head of the send queue
  // for good, looking like congestion.
  std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
  // Both comparisons keep the unsigned subtraction from wrapping. Example: a 1200-byte path
  // payload and an 8-byte DCID give 1200 - 30 - 8 = 1162; a peer limit of 65535 gives by_frame
  // 65526, so 1162 is returned.
  std::size_t by_packet = packet > kDatagramOverhead + dcid ? packet - kDatagramOverhead - dcid : 0;
  std::size_t by_frame =
      remote->max_datagram_frame_size > 9 ? static_cast<std::size_t>(remote->max_datagram_frame_size - 9) : 0;
  return std::min(by_packet, by_frame);
}

asio::awaitable<Result<void>> ConnectionCore::send_datagram(std::vector<std::uint8_t> data) {
  auto self = shared_from_this();
  if (closed_) co_return tl::unexpected(closed_error());
  std::size_t limit = max_datagram_size();
  if (data.size() > limit)
    co_return tl::unexpected(Error{ErrorKind::TooLarge, "datagram of " + std::to_string(data.size()) +
                                                            " bytes does not fit one packet (at most " +
                                                            std::to_string(limit) + ")"});
  while (tx_datagrams_.size() >= kMaxTxDatagrams) {
    if (closed_) co_return tl::unexpected(closed_error());
    if (!co_await tx_room_signal_.wait()) co_return tl::unexpected(cancelled());
  }
  // Checked again because the connection may have closed during the wait that freed room.
  if (closed_) co_return tl::unexpected(closed_error());
  tx_datagrams_.push_back(std::move(data));
  // The datagram leaves during the next after_io(). Repeated calls still queue only one
  // after_io().
  schedule_io();
  co_return Result<void>{};
}

// Hands the oldest peer-opened stream to the application. stream() also marks it for
// collect_streams(). The id is returned even if the state has already been removed.
std::optional<std::int64_t> ConnectionCore::poll_stream(bool uni) {
  auto& q = uni ? incoming_uni_ : incoming_bidi_;
  if (q.empty()) return std::nullopt;
  std::int64_t id = q.front();
  q.pop_front();
  if (StreamState* s = stream(id)) {
    s->has_handle = true;
    s->queued_incoming = false;
    // The peer may open one more stream for each one the application takes: a fast sender
    // waits instead of piling up streams nobody has accepted.
    if (uni && manual_uni_credit() && !s->uni_credit_returned) {
      // This flag makes sure one stream returns the peer's unidirectional credit only once. The
      // count is acted on in run_deferred() during the scheduled after_io().
      s->uni_credit_returned = true;
      ++deferred_uni_credit_;
      schedule_io();
    }
  }
  return id;
}

asio::awaitable<Result<std::int64_t>> ConnectionCore::accept_stream(bool uni) {
  auto self = shared_from_this();
  auto& q = uni ? incoming_uni_ : incoming_bidi_;
  while (q.empty()) {
    if (closed_) co_return tl::unexpected(closed_error());
    if (!co_await incoming_signal_.wait()) co_return tl::unexpected(cancelled());
  }
  // Dereferencing is valid here because the queue is non-empty and nothing can suspend between the
  // check and poll_stream().
  co_return *poll_stream(uni);
}

// NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's stream limit is reached. The coroutine waits on
// credit_signal_ and retries; any other error is final. A locally opened unidirectional stream
// only sends, so can_read is cleared.
asio::awaitable<Result<std::int64_t>> ConnectionCore::open_stream(bool uni) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return tl::unexpected(closed_error());
    std::int64_t id = -1;
    int rv = uni ? ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) : ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto& s = add_stream(id);
      s.has_handle = true;
      if (uni) s.can_read = false;
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return tl::unexpected(Error{ErrorKind::Transport, std::string("cannot open stream: ") + ngtcp2_strerror(rv)});
    if (!co_await credit_signal_.wait()) co_return tl::unexpected(cancelled());
  }
}

// A reset takes precedence over buffered data, and buffered data is returned before end of stream
// (a result of 0). Example: with out of 10 bytes and rx chunks of 4 bytes (rx_front_pos 2) and 8
// bytes, it copies 2 then 8, pops both, returns 10, and extends the stream and connection limits
// by 10.
asio::awaitable<Result<std::size_t>> ConnectionCore::read_some(std::int64_t id, std::span<std::uint8_t> out) {
  auto self = shared_from_this();
  for (;;) {
    StreamState* s = stream(id);
    if (s == nullptr || !s->can_read) co_return tl::unexpected(unknown_stream(id));
    if (s->reset_code)
      co_return tl::unexpected(
          Error{ErrorKind::StreamReset, "stream reset by peer with code " + std::to_string(*s->reset_code)});
    if (!s->rx.empty()) {
      std::size_t n = 0;
      while (n < out.size() && !s->rx.empty()) {
        auto& front = s->rx.front();
        std::size_t take = std::min(out.size() - n, front.size() - s->rx_front_pos);
        std::memcpy(out.data() + n, front.data() + s->rx_front_pos, take);
        n += take;
        s->rx_front_pos += take;
        if (s->rx_front_pos == front.size()) {
          s->rx.pop_front();
          s->rx_front_pos = 0;
        }
      }
      // Credit goes back only as the application consumes: this is the back pressure.
      s->rx_credited += n;
      // Credit is passed to ngtcp2 only while the connection is open; rx_credited is counted
      // either way.
      if (!closed_) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        schedule_io();
      }
      co_return n;
    }
    if (s->fin_received) co_return std::size_t{0};
    if (closed_) co_return tl::unexpected(closed_error());
    // With an empty buffer to fill, the call returns 0 at once instead of waiting for data it
    // could not take.
    if (out.empty()) co_return std::size_t{0};
    if (!co_await s->readable.wait()) co_return tl::unexpected(cancelled());
  }
}

// Copies data in pieces of at most 64 KiB, never beyond the room left in stream_send_buffer,
// counting bytes queued but not yet acknowledged. Example: with a 256 KiB buffer and 250 KiB
// unacknowledged, it takes 6 KiB and then waits on writable. It returns once all bytes are queued,
// not once they are sent.
asio::awaitable<Result<void>> ConnectionCore::write(std::int64_t id, std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t done = 0;
  while (done < data.size()) {
    StreamState* s = stream(id);
    if (s == nullptr || !s->can_write) co_return tl::unexpected(unknown_stream(id));
    if (s->stop_code)
      co_return tl::unexpected(
          Error{ErrorKind::StreamReset, "peer stopped the stream with code " + std::to_string(*s->stop_code)});
    if (s->fin_queued) co_return tl::unexpected(Error{ErrorKind::InvalidArgument, "stream already finished"});
    if (closed_) co_return tl::unexpected(closed_error());
    std::uint64_t unacked = s->tx_end - s->tx_base;
    if (unacked >= settings_.stream_send_buffer) {
      if (!co_await s->writable.wait()) co_return tl::unexpected(cancelled());
      continue;
    }
    std::size_t room = static_cast<std::size_t>(settings_.stream_send_buffer - unacked);
    std::size_t take = std::min({room, data.size() - done, std::size_t{64 * 1024}});
    // Each piece is its own vector in the deque, so bytes already handed to ngtcp2 keep their
    // addresses.
    s->tx.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                       data.begin() + static_cast<std::ptrdiff_t>(done + take));
    s->tx_end += take;
    done += take;
    send_pending_.insert(id);
    schedule_io();
  }
  co_return Result<void>{};
}

Result<void> ConnectionCore::finish(std::int64_t id) {
  StreamState* s = stream(id);
  if (s == nullptr || !s->can_write) return tl::unexpected(unknown_stream(id));
  if (s->stop_code)
    return tl::unexpected(
        Error{ErrorKind::StreamReset, "peer stopped the stream with code " + std::to_string(*s->stop_code)});
  if (closed_) return tl::unexpected(closed_error());
  // Calling finish() again is a no-op. FIN is only flagged here; it goes out with a later flush,
  // after the queued bytes.
  if (!s->fin_queued) {
    s->fin_queued = true;
    send_pending_.insert(id);
    schedule_io();
  }
  return {};
}

void ConnectionCore::reset_stream(std::int64_t id, std::uint64_t code) {
  StreamState* s = stream(id);
  if (s == nullptr || closed_ || !s->can_write || s->stop_code) return;
  // stop_code also marks a local reset, so later write() and finish() calls fail and a second
  // reset is ignored. Erasing the id from send_pending_ stops further sending of queued bytes.
  s->stop_code = code;
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  send_pending_.erase(id);
  schedule_io();
}

void ConnectionCore::stop_reading(std::int64_t id, std::uint64_t code) {
  StreamState* s = stream(id);
  if (s == nullptr || closed_ || !s->can_read || s->discard) return;
  s->discard = true;
  // Bytes taken from ngtcp2 but never read are dropped and returned as connection-level credit at
  // once. Example: rx_received 5000 and rx_credited 3000 give back 2000.
  std::uint64_t unread = s->rx_received - s->rx_credited;
  s->rx.clear();
  s->rx_front_pos = 0;
  if (unread > 0) {
    s->rx_credited += unread;
    ngtcp2_conn_extend_max_offset(conn_, unread);
  }
  // The read side is shut down only while the peer might still send, that is, with no FIN and no
  // reset received.
  if (!s->fin_received && !s->reset_code) ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  schedule_io();
}

// When the handle is dropped, an unfinished write side gets a FIN and an unread read side is
// stopped with code 0. While the connection is open, the state stays for collect_streams(); after
// the close it is erased at once.
void ConnectionCore::release_stream(std::int64_t id) {
  StreamState* s = stream(id);
  if (s == nullptr) return;
  s->has_handle = false;
  if (!closed_) {
    if (s->can_write && !s->fin_queued && !s->stop_code) {
      s->fin_queued = true;
      send_pending_.insert(id);
    }
    if (s->can_read && !s->discard) stop_reading(id, 0);
    schedule_io();
  }
  if (closed_) streams_.erase(id);
}

void ConnectionCore::close(std::uint64_t code, const std::string& reason) {
  if (closed_ || conn_ == nullptr) return;
  // What was queued before the close leaves before it, as far as the peer's credit allows.
  if (io_scheduled_) flush();
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(ccerr);
  CloseInfo info{CloseInfo::Origin::Local, true, code, reason};
  finish_connection(info, Error{ErrorKind::Closed, info.describe()});
}

// If the wait is cancelled before a close, a local CloseInfo with code 0 is returned instead of an
// error.
asio::awaitable<CloseInfo> ConnectionCore::wait_closed() {
  auto self = shared_from_this();
  while (!closed_) {
    if (!co_await state_signal_.wait()) break;
  }
  co_return closed_.value_or(CloseInfo{CloseInfo::Origin::Local, true, 0, "wait cancelled"});
}

}  // namespace platform::quic::detail
