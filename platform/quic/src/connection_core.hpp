#pragma once

// The state of one QUIC connection around an ngtcp2_conn. Lives on one strand: every member
// function is called there. ngtcp2 is never called from inside its own callbacks: the
// callbacks only record what happened, and after_io() acts on it once ngtcp2 has returned.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/quic/connection.hpp"
#include "tls.hpp"

namespace platform::quic::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

ngtcp2_tstamp now_ns();

// True when ngtcp2 leaves giving back the peer's stream credit to us.
bool manual_uni_credit();

// Length of the connection IDs we issue; the server routes short-header packets by it.
constexpr std::size_t kCidLen = 18;

// Broadcast wake-up for coroutines waiting on the strand. Waiters re-check their condition.
class Signal {
 public:
  explicit Signal(const Strand& strand) : timer_(strand) {}
  void notify() { timer_.cancel(); }
  // Returns false when the waiting coroutine itself was cancelled.
  asio::awaitable<bool> wait();

 private:
  asio::steady_timer timer_;
};

class ConnectionCore;

// Where a connection's packets go, and who learns about its connection IDs and end.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void send_packet(const udp::endpoint& to, const std::uint8_t* data, std::size_t len) = 0;
  virtual void add_cid(ConnectionCore&, const ngtcp2_cid&) {}
  virtual void remove_cid(const ngtcp2_cid&) {}
  virtual void handshake_done(ConnectionCore&) {}
  virtual void connection_ended(ConnectionCore&) = 0;
};

struct StreamState {
  explicit StreamState(const Strand& strand) : readable(strand), writable(strand) {}
  std::int64_t id = -1;
  bool has_handle = false;
  // Receiving half.
  bool can_read = true;
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front_pos = 0;
  std::uint64_t rx_received = 0;  // bytes taken from ngtcp2
  std::uint64_t rx_credited = 0;  // bytes given back as flow-control credit
  bool fin_received = false;
  bool discard = false;  // reader gone: drop arriving bytes, credit them at once
  std::optional<std::uint64_t> reset_code;
  bool queued_incoming = false;      // opened by the peer, not yet accepted
  bool uni_credit_returned = false;  // the peer's unidirectional stream credit given back
  Signal readable;
  // Sending half. Bytes stay in `tx` (stable addresses) until acknowledged.
  bool can_write = true;
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;  // stream offset of tx.front()[0]
  std::uint64_t tx_end = 0;   // stream offset after the last queued byte
  std::uint64_t tx_sent = 0;  // bytes handed to ngtcp2
  std::uint64_t tx_acked = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> stop_code;  // the peer asked us to stop sending
  Signal writable;
  bool ngtcp2_closed = false;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(Strand strand, TransportSettings settings, bool is_server);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  const Strand& strand() const { return strand_; }
  const udp::endpoint& remote() const { return remote_; }
  std::string alpn() const;

  // Set-up (on the strand, before any packet).
  Result<void> init_client(std::shared_ptr<PacketSink> sink, const udp::endpoint& local, const udp::endpoint& remote,
                           const ClientConfig& config, std::shared_ptr<TlsCredentials> credentials);
  Result<void> init_server(std::shared_ptr<PacketSink> sink, const udp::endpoint& local, const udp::endpoint& remote,
                           const ngtcp2_pkt_hd& initial, const std::string& alpn,
                           std::shared_ptr<TlsCredentials> credentials);

  // I/O entry points. A batch of packets is fed with on_packet() and then acted on once
  // with after_io() (acknowledgements, replies, timer).
  void on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  void after_io();
  void start();  // first flight (client) and timer
  bool is_closed() const { return closed_.has_value(); }
  bool handshake_completed() const { return handshake_done_; }
  // When the idle limit runs out, counted from the last packet received: probes and other packets
  // that we send to a peer that stopped answering do not extend it. UINT64_MAX: not before the
  // handshake, or without a limit.
  ngtcp2_tstamp silence_expiry();

  // Operations behind the public handles (coroutines on the strand).
  asio::awaitable<Result<void>> wait_handshake();
  asio::awaitable<Result<std::vector<std::uint8_t>>> receive_datagram();
  std::optional<std::vector<std::uint8_t>> poll_datagram();
  asio::awaitable<Result<void>> send_datagram(std::vector<std::uint8_t> data);
  std::size_t max_datagram_size() const;
  asio::awaitable<Result<std::int64_t>> accept_stream(bool uni);
  std::optional<std::int64_t> poll_stream(bool uni);
  asio::awaitable<Result<std::int64_t>> open_stream(bool uni);
  asio::awaitable<Result<std::size_t>> read_some(std::int64_t id, std::span<std::uint8_t> out);
  asio::awaitable<Result<void>> write(std::int64_t id, std::span<const std::uint8_t> data);
  Result<void> finish(std::int64_t id);
  void reset_stream(std::int64_t id, std::uint64_t code);
  void stop_reading(std::int64_t id, std::uint64_t code);
  void release_stream(std::int64_t id);
  void close(std::uint64_t code, const std::string& reason);
  asio::awaitable<CloseInfo> wait_closed();
  std::optional<CloseInfo> close_reason() const;

 private:
  friend struct Callbacks;

  // Looks a stream up and marks it for the next collect_streams().
  StreamState* stream(std::int64_t id);
  StreamState& add_stream(std::int64_t id);
  Error closed_error() const;
  // One after_io() later in this strand's queue, however often it is asked for.
  void schedule_io();
  void run_deferred();
  void flush();
  void arm_timer();
  void on_timer();
  void fail(int liberr, std::optional<Error> error);
  void finish_connection(CloseInfo info, Error error);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void credit(StreamState& s, std::uint64_t n);
  void collect_streams();
  bool is_remote_uni(std::int64_t id) const;

  Strand strand_;
  TransportSettings settings_;
  bool is_server_;
  // Weak: the server owns its connections, so a strong reference back would be a cycle.
  std::weak_ptr<PacketSink> sink_;
  std::shared_ptr<TlsCredentials> credentials_;
  udp::endpoint local_;
  udp::endpoint remote_;
  sockaddr_storage local_sa_{};
  sockaddr_storage remote_sa_{};
  ngtcp2_path path_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  asio::steady_timer timer_;
  bool timer_armed_ = false;        // a wait on timer_ is pending
  ngtcp2_tstamp armed_expiry_ = 0;  // the expiry it was armed for
  ngtcp2_tstamp last_received_ = 0;  // when the last packet from the peer was taken in
  std::string alpn_wanted_;
  // GnuTLS keeps a pointer to the name it verifies the server against: it lives as long as the session.
  std::string server_name_;
  std::string alpn_;
  bool handshake_done_ = false;
  bool handshake_checked_ = false;
  bool in_flush_ = false;
  bool io_scheduled_ = false;

  std::optional<CloseInfo> closed_;
  Error close_error_{ErrorKind::Closed, ""};
  mutable std::mutex close_mutex_;
  std::optional<CloseInfo> close_snapshot_;
  Signal state_signal_;

  std::deque<std::vector<std::uint8_t>> rx_datagrams_;
  Signal datagram_signal_;
  std::deque<std::vector<std::uint8_t>> tx_datagrams_;
  Signal tx_room_signal_;
  std::uint64_t datagram_id_ = 0;
  bool datagram_turn_ = true;

  std::deque<std::int64_t> incoming_uni_;
  std::deque<std::int64_t> incoming_bidi_;
  Signal incoming_signal_;
  Signal credit_signal_;

  std::unordered_map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  // Streams looked at since the last collect_streams(): only they can have become collectable.
  std::vector<std::int64_t> touched_;
  std::set<std::int64_t> send_pending_;

  // Recorded by callbacks, acted on in run_deferred().
  std::uint64_t deferred_uni_credit_ = 0;
  std::uint64_t deferred_conn_credit_ = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> deferred_stop_sending_;
  std::vector<std::uint8_t> packet_buf_;
};

}  // namespace platform::quic::detail
