/*
 * Drives one ngtcp2 connection and its GnuTLS session on the connection's strand. Packets enter
 * through on_packet and timer expiries through on_timer; both lead to after_io. after_io checks
 * the ALPN once the handshake is done, applies work deferred by callbacks, writes every packet
 * ngtcp2 produces through the PacketSink, drops dead stream state and re-arms the timer. The
 * callbacks only record into ConnectionCore and StreamState and notify the Signals that waiting
 * operations sleep on; anything that needs ngtcp2 is queued for run_deferred. fail and
 * finish_connection turn each ending into one CloseInfo plus Error, wake every waiter and tell the
 * sink.
 */
#include "connection_core.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace platform::quic::detail {

// Every timestamp given to ngtcp2 comes from this one monotonic clock, so its expiries can be
// compared with now_ns() directly.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The timer is set to never expire, so the wait ends only when it is cancelled, either by the
// Signal's own wake-up or by the caller's cancellation. The cancellation state then tells the two
// apart: true means woken, false means the caller cancelled.
asio::awaitable<bool> Signal::wait() {
  timer_.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// Credit for a peer-opened unidirectional stream must be returned by hand before ngtcp2 1.0,
// which never reports such a stream closed.
bool manual_uni_credit() {
  // Read once from the version of the ngtcp2 library loaded at run time.
  static const bool manual = ngtcp2_version(0)->version_num < 0x010000;
  return manual;
}

namespace {

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// ngtcp2_addr keeps only a pointer into `out`, so `out` must outlive the path that uses it; here
// that is the core's local_sa_ and remote_sa_ members.
void to_sockaddr(const udp::endpoint& ep, sockaddr_storage& out, ngtcp2_addr& addr) {
  std::memcpy(&out, ep.data(), ep.size());
  addr.addr = reinterpret_cast<ngtcp2_sockaddr*>(&out);
  addr.addrlen = static_cast<ngtcp2_socklen>(ep.size());
}

}  // namespace

// ngtcp2 callbacks: record only, never call back into ngtcp2.
struct Callbacks {
  // user_data is the ConnectionCore passed as the last argument when the ngtcp2 connection was
  // created.
  static ConnectionCore& self(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  // Fills a fresh random CID and stateless-reset token, then registers the CID with the sink so
  // that packets addressed to it reach this core. If the sink is already gone, the registration is
  // skipped.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto& c = self(user_data);
    if (auto sink = c.sink_.lock()) sink->add_cid(c, *cid);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = self(user_data);
    if (auto sink = c.sink_.lock()) sink->remove_cid(*cid);
    return 0;
  }

  // Only sets the flag; the ALPN check and the sink's handshake_done call happen later in
  // after_io, outside the callback.
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    self(user_data).handshake_done_ = true;
    return 0;
  }

  // Runs for streams the peer opens. The id is queued for accept and marked queued_incoming so
  // that collect_streams keeps it until it is handed out. A peer-opened unidirectional stream has
  // no sending half here, hence can_write is false.
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto& c = self(user_data);
    auto& s = c.add_stream(id);
    s.queued_incoming = true;
    if (ngtcp2_is_bidi_stream(id)) {
      c.incoming_bidi_.push_back(id);
    } else {
      s.can_write = false;
      c.incoming_uni_.push_back(id);
    }
    c.incoming_signal_.notify();
    return 0;
  }

  // Bytes for a stream whose state was already dropped will never be read, so their length is
  // still returned as connection credit. A discarding stream credits its bytes at once; otherwise
  // the bytes are copied out of ngtcp2's buffer. A FIN can arrive with len 0, which is why the FIN
  // flag is checked on its own.
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto& c = self(user_data);
    StreamState* s = c.stream(id);
    if (s == nullptr) {
      c.deferred_conn_credit_ += len;
      return 0;
    }
    s->rx_received += len;
    if (s->discard) {
      c.credit(*s, len);
    } else if (len > 0) {
      s->rx.emplace_back(data, data + len);
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->fin_received = true;
    s->readable.notify();
    return 0;
  }

  // Example: a final_size of 5000 with rx_credited at 3000 returns 2000 bytes of connection
  // credit; bytes already credited are not counted twice.
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code, void* user_data,
                          void*) {
    auto& c = self(user_data);
    StreamState* s = c.stream(id);
    if (s == nullptr) return 0;
    s->reset_code = code;
    // Unread bytes are dropped; what the peer counted against our window is returned.
    s->rx.clear();
    s->rx_front_pos = 0;
    if (final_size > s->rx_credited) c.credit(*s, final_size - s->rx_credited);
    s->readable.notify();
    return 0;
  }

  // Only the first STOP_SENDING is recorded. Shutting the write side is left to run_deferred,
  // since a callback must not call into ngtcp2, and waking writers lets a waiting write() see
  // stop_code.
  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
    auto& c = self(user_data);
    StreamState* s = c.stream(id);
    if (s == nullptr) return 0;
    if (!s->stop_code) {
      s->stop_code = code;
      c.deferred_stop_sending_.emplace_back(id, code);
    }
    s->writable.notify();
    return 0;
  }

  // A stream that closes before its FIN or a reset is shown to readers as reset, with the peer's
  // application code if one was set, else 0. A sending half with unsent bytes gets stop_code so
  // that writers stop waiting.
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data,
                          void*) {
    auto& c = self(user_data);
    StreamState* s = c.stream(id);
    if (s == nullptr) return 0;
    s->ngtcp2_closed = true;
    if (!s->fin_received && !s->reset_code && s->can_read)
      s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    if (s->tx_sent < s->tx_end && !s->stop_code) s->stop_code = code;
    s->readable.notify();
    s->writable.notify();
    return 0;
  }

  // tx holds sent chunks starting at stream offset tx_base, and a chunk is dropped only once it is
  // acknowledged up to its last byte. Example: with chunks of 100 and 50 bytes at tx_base 0, an
  // ack up to 120 drops the first chunk and sets tx_base to 100; the second (100 to 150) stays.
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void*) {
    auto& c = self(user_data);
    StreamState* s = c.stream(id);
    if (s == nullptr) return 0;
    s->tx_acked = std::max(s->tx_acked, offset + len);
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
      s->tx_base += s->tx.front().size();
      s->tx.pop_front();
    }
    s->writable.notify();
    return 0;
  }

  // Once the queue holds datagram_receive_queue entries, new datagrams are dropped; the queued
  // ones are kept.
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& c = self(user_data);
    if (c.rx_datagrams_.size() < c.settings_.datagram_receive_queue) {
      c.rx_datagrams_.emplace_back(data, data + len);
      c.datagram_signal_.notify();
    }
    return 0;
  }

  // The peer raised our stream limit; wakes whatever is waiting on credit_signal_.
  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).credit_signal_.notify();
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn_;
  }

  // Crypto, key and handshake callbacks come from ngtcp2's GnuTLS helper. Client and server tables
  // differ only in how the Initial packet is handled.
  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.stream_close = stream_close;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.recv_datagram = recv_datagram;
    cb.extend_max_local_streams_bidi = extend_max_streams;
    cb.extend_max_local_streams_uni = extend_max_streams;
    return cb;
  }
};

namespace {

// ngtcp2's defaults leave every limit at zero; set them all.
ngtcp2_transport_params transport_params(const TransportSettings& s) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = s.stream_window;
  p.initial_max_stream_data_bidi_remote = s.stream_window;
  p.initial_max_stream_data_uni = s.stream_window;
  p.initial_max_data = s.connection_window;
  p.initial_max_streams_bidi = s.max_streams_bidi;
  p.initial_max_streams_uni = s.max_streams_uni;
  // An idle_timeout of 0 gives a max_idle_timeout of 0, which in QUIC transport parameters means
  // no idle timeout.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(s.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = s.max_datagram_frame_size;
  p.active_connection_id_limit = 4;
  return p;
}

// initial_ts is taken when the connection is created. The window caps are clamped to at least 1,
// so a window setting of 0 never reaches ngtcp2 as 0.
ngtcp2_settings settings_for(const TransportSettings& s) {
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ns();
  st.handshake_timeout = static_cast<ngtcp2_duration>(s.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  st.max_window = std::max<std::uint64_t>(s.connection_window, 1);
  st.max_stream_window = std::max<std::uint64_t>(s.stream_window, 1);
  return st;
}

}  // namespace

// Every timer and Signal is bound to the strand. conn_ref_ lets the GnuTLS session find this
// core's ngtcp2_conn through get_conn. The core must be owned by a shared_ptr, since the timer and
// schedule_io use weak_from_this.
ConnectionCore::ConnectionCore(Strand strand, TransportSettings settings, bool is_server)
    : strand_(std::move(strand)),
      settings_(settings),
      is_server_(is_server),
      timer_(strand_),
      state_signal_(strand_),
      datagram_signal_(strand_),
      tx_room_signal_(strand_),
      incoming_signal_(strand_),
      credit_signal_(strand_),
      packet_buf_(65536) {
  conn_ref_.get_conn = Callbacks::get_conn;
  conn_ref_.user_data = this;
}

// The ngtcp2 connection is deleted before the GnuTLS session it holds as its native handle.
ConnectionCore::~ConnectionCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

std::string ConnectionCore::alpn() const { return alpn_; }

// Called once, before start(). path_ points into local_sa_ and remote_sa_, which is why both are
// members. Both CIDs are random, and the server derives its Initial keys from the destination CID.
// On an error, conn_ may already exist; the destructor frees it.
Result<void> ConnectionCore::init_client(std::shared_ptr<PacketSink> sink, const udp::endpoint& local,
                                         const udp::endpoint& remote, const ClientConfig& config,
                                         std::shared_ptr<TlsCredentials> credentials) {
  sink_ = sink;
  credentials_ = std::move(credentials);
  local_ = local;
  remote_ = remote;
  alpn_wanted_ = config.alpn;
  to_sockaddr(local_, local_sa_, path_.local);
  to_sockaddr(remote_, remote_sa_, path_.remote);

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  auto cb = Callbacks::table(false);
  auto st = settings_for(settings_);
  auto params = transport_params(settings_);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr, this);
  if (rv != 0)
    return tl::unexpected(Error{ErrorKind::Transport, std::string("cannot create connection: ") + ngtcp2_strerror(rv)});
  server_name_ = config.server_name;
  auto session = client_session(*credentials_, server_name_, config.alpn, &conn_ref_);
  if (!session) return tl::unexpected(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (settings_.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(settings_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return {};
}

// Takes the header of the client's first Initial packet. The client's scid becomes our
// destination, and original_dcid echoes the dcid the client chose so that the client can validate
// our transport parameters. Our scid is registered with the sink only once everything else has
// succeeded.
Result<void> ConnectionCore::init_server(std::shared_ptr<PacketSink> sink, const udp::endpoint& local,
                                         const udp::endpoint& remote, const ngtcp2_pkt_hd& initial,
                                         const std::string& alpn, std::shared_ptr<TlsCredentials> credentials) {
  sink_ = sink;
  credentials_ = std::move(credentials);
  local_ = local;
  remote_ = remote;
  alpn_wanted_ = alpn;
  to_sockaddr(local_, local_sa_, path_.local);
  to_sockaddr(remote_, remote_sa_, path_.remote);

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  auto cb = Callbacks::table(true);
  auto st = settings_for(settings_);
  auto params = transport_params(settings_);
  params.original_dcid = initial.dcid;
  int rv =
      ngtcp2_conn_server_new(&conn_, &initial.scid, &scid, &path_, initial.version, &cb, &st, &params, nullptr, this);
  if (rv != 0)
    return tl::unexpected(Error{ErrorKind::Transport, std::string("cannot create connection: ") + ngtcp2_strerror(rv)});
  auto session = server_session(*credentials_, alpn, &conn_ref_);
  if (!session) return tl::unexpected(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (settings_.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(settings_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  sink->add_cid(*this, scid);
  return {};
}

// For a client, this first after_io lets ngtcp2 write the Initial packet and arms the handshake
// timer.
void ConnectionCore::start() { after_io(); }

// A non-zero result covers both the peer's close (DRAINING) and fatal errors; fail sorts them out.
// Nothing is sent here, since the caller runs after_io once per batch. last_received_ moves only
// for packets ngtcp2 accepted, and it feeds silence_expiry.
void ConnectionCore::on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  if (closed_ || conn_ == nullptr) return;
  (void)from;
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp now = now_ns();
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, now);
  if (rv != 0) {
    fail(rv, std::nullopt);
    return;
  }
  last_received_ = now;
}

// The transport restarts its idle timer also when it sends the first ack-eliciting packet after
// a receipt (a keep-alive probe, say), so a dead peer would be found only after the idle limit plus
// the time to that packet. The limit here counts from the last receipt alone; at least three probe
// timeouts, as the transport's own.
ngtcp2_tstamp ConnectionCore::silence_expiry() {
  // Returns UINT64_MAX for no limit, e.g. before the handshake, where ngtcp2's handshake timeout
  // applies. Example: idle 30000 ms, peer 10000 ms, PTO 1 s give max(10 s, 3 s), so the limit is
  // 10 s after the last receipt.
  if (!handshake_done_ || conn_ == nullptr || last_received_ == 0 || settings_.idle_timeout.count() <= 0)
    return UINT64_MAX;
  auto limit = static_cast<ngtcp2_duration>(settings_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  if (const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
      peer != nullptr && peer->max_idle_timeout != 0 && peer->max_idle_timeout < limit) {
    limit = peer->max_idle_timeout;
  }
  limit = std::max<ngtcp2_duration>(limit, 3 * ngtcp2_conn_get_pto(conn_));
  return last_received_ + limit;
}

void ConnectionCore::on_timer() {
  if (closed_) return;
  // Our silence limit is checked first, so it applies even when a probe has restarted ngtcp2's own
  // idle timer.
  if (now_ns() >= silence_expiry()) {
    fail(NGTCP2_ERR_IDLE_CLOSE, std::nullopt);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv != 0) {
    fail(rv, std::nullopt);
    return;
  }
  after_io();
}

void ConnectionCore::after_io() {
  if (closed_) return;
  if (handshake_done_ && !handshake_checked_) {
    handshake_checked_ = true;
    alpn_ = selected_alpn(session_);
    if (alpn_ != alpn_wanted_) {
      // The server ignored our one protocol: treat it as a refused handshake.
      ngtcp2_connection_close_error ccerr;
      // 120 is the TLS no_application_protocol alert; the close info records it as 0x100 + 120,
      // the same form that fail reads back.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 120, nullptr, 0);
      send_close(ccerr);
      CloseInfo info{CloseInfo::Origin::Failure, false, 0x100 + 120, "no application protocol"};
      finish_connection(info,
                        Error{ErrorKind::Tls, "peer selected no matching ALPN (offered \"" + alpn_wanted_ + "\")"});
      return;
    }
    if (auto sink = sink_.lock()) sink->handshake_done(*this);
    state_signal_.notify();
  }
  // Deferred ngtcp2 calls run before flush, so their credit and stream shutdowns go out in the
  // same packets. Each step may end the connection, hence the closed_ checks between them.
  run_deferred();
  if (closed_) return;
  flush();
  if (closed_) return;
  collect_streams();
  arm_timer();
}

// Writes, reads and accepts of one strand turn share one pass of after_io(): a burst of small
// stream writes leaves in full packets (a record's bytes and its FIN together), and the timer
// is looked at once per turn instead of once per operation.
void ConnectionCore::schedule_io() {
  // io_scheduled_ folds repeated calls into one post, and the weak pointer lets a core that was
  // destroyed in the meantime skip it.
  if (io_scheduled_ || closed_) return;
  io_scheduled_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->io_scheduled_ = false;
      self->after_io();
    }
  });
}

void ConnectionCore::run_deferred() {
  // Credit counts gathered since the last pass are handed to ngtcp2 in one call each and then
  // reset to zero.
  if (deferred_uni_credit_ > 0) {
    ngtcp2_conn_extend_max_streams_uni(conn_, deferred_uni_credit_);
    deferred_uni_credit_ = 0;
  }
  if (deferred_conn_credit_ > 0) {
    ngtcp2_conn_extend_max_offset(conn_, deferred_conn_credit_);
    deferred_conn_credit_ = 0;
  }
  for (auto [id, code] : deferred_stop_sending_) {
    ngtcp2_conn_shutdown_stream_write(conn_, id, code);
    // A stream whose write side is shut leaves flush's rotation.
    send_pending_.erase(id);
  }
  deferred_stop_sending_.clear();
}

// Connection-level credit for bytes that will never be read (called from callbacks too,
// so it is only recorded here).
void ConnectionCore::credit(StreamState& s, std::uint64_t n) {
  s.rx_credited += n;
  deferred_conn_credit_ += n;
}

// Writes packets until ngtcp2 produces 0 bytes. Each round picks a stream from send_pending_ and
// alternates with queued datagrams through datagram_turn_, so neither one starves the other.
// NGTCP2_ERR_WRITE_MORE means the packet still has room, so the loop adds more frames before
// sending. in_flush_ guards against re-entry while it runs.
void ConnectionCore::flush() {
  if (closed_ || in_flush_) return;
  auto sink = sink_.lock();
  if (!sink) return;
  in_flush_ = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ns();
  std::vector<std::int64_t> blocked;
  std::size_t buflen = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Packets never exceed either the path's current payload limit or the 65536-byte buffer.
  buflen = std::min(buflen, packet_buf_.size());

  for (;;) {
    // Next stream with bytes or a FIN to send, skipping those found blocked in this round.
    StreamState* s = nullptr;
    for (auto it = send_pending_.begin(); it != send_pending_.end();) {
      StreamState* cand = stream(*it);
      if (cand == nullptr || !cand->can_write || cand->stop_code ||
          (cand->tx_sent == cand->tx_end && (!cand->fin_queued || cand->fin_sent))) {
        it = send_pending_.erase(it);
        continue;
      }
      if (std::find(blocked.begin(), blocked.end(), *it) != blocked.end()) {
        ++it;
        continue;
      }
      s = cand;
      break;
    }
    const bool have_dgram = !tx_datagrams_.empty();
    // The turn flips every round, so with a stream and datagrams both pending, rounds go datagram,
    // stream, datagram, and so on; with no stream pending, datagrams go every round.
    const bool use_dgram = have_dgram && (s == nullptr || datagram_turn_);
    datagram_turn_ = !datagram_turn_;

    ngtcp2_ssize nwrite = 0;
    if (use_dgram) {
      ngtcp2_vec vec{tx_datagrams_.front().data(), tx_datagrams_.front().size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, packet_buf_.data(), buflen, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, datagram_id_, &vec, 1, ts);
      if (accepted != 0) {
        ++datagram_id_;
        tx_datagrams_.pop_front();
        tx_room_signal_.notify();
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    } else {
      std::int64_t id = -1;
      ngtcp2_vec vecs[16];
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s != nullptr) {
        id = s->id;
        // Gathers unsent bytes, skipping chunks that lie wholly before tx_sent and slicing the one
        // that holds it. Example: tx_base 0, two 100-byte chunks and tx_sent 150 give one vec at
        // offset 50 of the second chunk, 50 bytes long. At most 16 vecs go in one write, and FIN
        // is set only if they reach tx_end.
        std::uint64_t chunk_start = s->tx_base;
        for (auto& chunk : s->tx) {
          std::uint64_t chunk_end = chunk_start + chunk.size();
          if (chunk_end > s->tx_sent && nvec < std::size(vecs)) {
            std::size_t skip = s->tx_sent > chunk_start ? s->tx_sent - chunk_start : 0;
            vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
          }
          chunk_start = chunk_end;
        }
        std::uint64_t covered = 0;
        for (std::size_t i = 0; i < nvec; ++i) covered += vecs[i].len;
        if (s->fin_queued && s->tx_sent + covered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet_buf_.data(), buflen, &ndatalen, flags, id, vecs,
                                         nvec, ts);
      // ndatalen counts the stream bytes taken into the packet, also when WRITE_MORE is returned;
      // -1 means none were taken.
      if (s != nullptr && ndatalen >= 0) {
        s->tx_sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->tx_sent == s->tx_end) s->fin_sent = true;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      // These errors concern one stream only. A flow-blocked stream is skipped for the rest of
      // this flush, a shut or unknown one leaves send_pending_, and the loop goes on with the
      // others.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s != nullptr) {
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED)
            blocked.push_back(s->id);
          else
            send_pending_.erase(s->id);
        }
        continue;
      }
    }
    if (nwrite < 0) {
      in_flush_ = false;
      fail(static_cast<int>(nwrite), std::nullopt);
      return;
    }
    // 0 means ngtcp2 has nothing it can send now.
    if (nwrite == 0) break;
    sink->send_packet(remote_, packet_buf_.data(), static_cast<std::size_t>(nwrite));
  }
  // Pacing before the first RTT sample holds back the first replies; start it only once an
  // RTT has been measured.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.first_rtt_sample_ts != UINT64_MAX && stat.first_rtt_sample_ts != 0)
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  in_flush_ = false;
}

// Called after every I/O event, so it must be cheap: re-arming a timer costs a system call.
// An armed timer that fires no later than needed is kept; firing early is harmless, since
// on_timer() lets ngtcp2 act only on what has expired and arms again for the rest.
void ConnectionCore::arm_timer() {
  if (closed_) return;
  const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_), silence_expiry());
  if (expiry == UINT64_MAX) {
    // Left to fire, if armed: nothing is due then, and it arms nothing new.
    return;
  }
  // Example: armed for t=100 ms and a new expiry of 80 ms re-arms. A new expiry of 120 ms keeps
  // the timer, which fires early, and on_timer arms again.
  if (timer_armed_ && armed_expiry_ <= expiry) return;
  const ngtcp2_tstamp now = now_ns();
  auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(delay);
  timer_armed_ = true;
  armed_expiry_ = expiry;
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    // A wait aborted by re-arming or by cancel returns here without touching timer_armed_; a new
    // arm has already set it.
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timer_armed_ = false;
      self->on_timer();
    }
  });
}

void ConnectionCore::send_close(const ngtcp2_connection_close_error& ccerr) {
  // No close is written once the connection is closing or draining, and none is sent if the sink
  // is gone.
  if (conn_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet_buf_.data(), packet_buf_.size(),
                                                      &ccerr, now_ns());
  auto sink = sink_.lock();
  if (n > 0 && sink) sink->send_packet(remote_, packet_buf_.data(), static_cast<std::size_t>(n));
}

// Maps an ngtcp2 error to the CloseInfo and Error that waiters will see. A given `error` is used
// only on the DROP_CONN path and for our own failures; the other paths build their own.
void ConnectionCore::fail(int liberr, std::optional<Error> error) {
  if (closed_) return;
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    CloseInfo info;
    info.origin = CloseInfo::Origin::Peer;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    Error e{ErrorKind::Closed, info.describe()};
    // Transport codes 0x100 to 0x1ff carry a TLS alert in the low byte. Example: code 0x178 gives
    // alert 120 and an Error of kind Tls.
    if (!info.application && info.code >= 0x100 && info.code <= 0x1ff) {
      // The peer's TLS stack refused the handshake (bad ALPN, certificate, ...).
      e = Error{ErrorKind::Tls, "handshake refused by peer: " + alert_text(static_cast<unsigned>(info.code - 0x100))};
      if (info.reason.empty()) info.reason = alert_text(static_cast<unsigned>(info.code - 0x100));
    }
    finish_connection(info, e);
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    CloseInfo info{CloseInfo::Origin::IdleTimeout, false, 0, ""};
    finish_connection(info, Error{ErrorKind::IdleTimeout, "idle timeout"});
    return;
  }
  // A handshake timeout is reported as ErrorKind IdleTimeout, with Origin Failure.
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    CloseInfo info{CloseInfo::Origin::Failure, false, 0, "handshake timeout"};
    finish_connection(info, Error{ErrorKind::IdleTimeout, "handshake timed out"});
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN) {
    CloseInfo info{CloseInfo::Origin::Failure, false, 0, "dropped"};
    finish_connection(info, error.value_or(Error{ErrorKind::Transport, "connection dropped"}));
    return;
  }
  // Our own failure: tell the peer, then end.
  ngtcp2_connection_close_error ccerr;
  std::uint8_t alert = conn_ != nullptr ? ngtcp2_conn_get_tls_alert(conn_) : 0;
  std::string why;  // ccerr points into it until the close is written
  if (!handshake_done_ && alert != 0) {
    // Let the peer see which TLS alert ended the handshake.
    why = alert_text(alert);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, alert, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  send_close(ccerr);
  // The reason is ngtcp2's error text, unless a certificate verification failure replaces it
  // below.
  CloseInfo info{CloseInfo::Origin::Failure, false, ccerr.error_code, ngtcp2_strerror(liberr)};
  if (!error) {
    // Certificate verification is consulted only when the handshake has not completed.
    std::string verify = handshake_done_ ? std::string() : verification_failure(session_);
    if (!verify.empty()) {
      error = Error{ErrorKind::Tls, verify};
      info.reason = verify;
    } else if (liberr == NGTCP2_ERR_CRYPTO) {
      error =
          Error{ErrorKind::Tls, std::string("TLS handshake failed: ") + alert_text(ngtcp2_conn_get_tls_alert(conn_))};
    } else {
      error = Error{ErrorKind::Transport, std::string("QUIC error: ") + ngtcp2_strerror(liberr)};
    }
  }
  finish_connection(info, *error);
}

// The single end point for every closing path, and the closed_ check makes it run once. closed_ is
// used only on the strand; close_snapshot_ is the mutex-guarded copy that close_reason reads from
// other threads. Every connection Signal and both signals of every stream are notified, so every
// waiting operation wakes and sees the closed state. The sink hears last; a client's sink then
// closes its socket.
void ConnectionCore::finish_connection(CloseInfo info, Error error) {
  if (closed_) return;
  closed_ = info;
  close_error_ = std::move(error);
  {
    std::lock_guard lock(close_mutex_);
    close_snapshot_ = info;
  }
  timer_.cancel();
  state_signal_.notify();
  datagram_signal_.notify();
  tx_room_signal_.notify();
  incoming_signal_.notify();
  credit_signal_.notify();
  for (auto& [id, s] : streams_) {
    s->readable.notify();
    s->writable.notify();
  }
  if (auto sink = sink_.lock()) sink->connection_ended(*this);
}

std::optional<CloseInfo> ConnectionCore::close_reason() const {
  std::lock_guard lock(close_mutex_);
  return close_snapshot_;
}

Error ConnectionCore::closed_error() const { return close_error_; }

bool ConnectionCore::is_remote_uni(std::int64_t id) const {
  return !ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id);
}

// Each successful lookup records the id in touched_, so any stream a callback changed is looked at
// again by collect_streams. Ids may appear in touched_ more than once.
StreamState* ConnectionCore::stream(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  touched_.push_back(id);
  return it->second.get();
}

// Creates the state only the first time an id is seen; later calls return the existing state.
StreamState& ConnectionCore::add_stream(std::int64_t id) {
  auto& slot = streams_[id];
  touched_.push_back(id);
  if (!slot) {
    slot = std::make_unique<StreamState>(strand_);
    slot->id = id;
  }
  return *slot;
}

// Drops the bookkeeping of streams that nobody can use any more. Sent bytes stay until
// acknowledged, since ngtcp2 may still resend them. Only streams looked at since the last call
// can have changed, so the cost follows the events, not the number of streams.
void ConnectionCore::collect_streams() {
  auto ids = std::move(touched_);
  touched_.clear();
  for (std::int64_t id : ids) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    const StreamState& s = *it->second;
    // A stream is erased only when no handle and no accept queue refer to it and both halves are
    // done; a half the stream does not have counts as done.
    const bool read_done = !s.can_read || s.discard || s.fin_received || s.reset_code || s.ngtcp2_closed;
    const bool write_done = !s.can_write || s.stop_code || s.ngtcp2_closed || (s.fin_sent && s.tx.empty());
    if (!s.has_handle && !s.queued_incoming && read_done && write_done) {
      send_pending_.erase(id);
      streams_.erase(it);
    }
  }
  // Reused next time; a burst must not keep its capacity forever.
  if (ids.capacity() <= 4096) {
    ids.clear();
    touched_.swap(ids);
  }
}

}  // namespace platform::quic::detail
