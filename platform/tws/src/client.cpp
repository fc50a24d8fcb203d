// Blocking client: POSIX socket, a reader thread, requests that block the caller.

#include "platform/tws/client.hpp"

#include "address.hpp"
#include "requests.hpp"
#include "session.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>

namespace platform::tws {

namespace detail {

namespace {

// Milliseconds left for poll(): 0 once the deadline has passed, so poll returns at once, and
// capped at 2^30 to fit an int; 1500 ms left gives 1500.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Blocking socket writer: write_m_ keeps one frame on the wire at a time, closed_ stops further
// frames, shut_ makes the shutdown happen once, and join_m_ guards the reader thread between
// start_reader and close.
class SocketTransport : public Transport {
 public:
  // `send_timeout`: the socket's own limit on one blocked write (SO_SNDTIMEO), for the texts.
  SocketTransport(int fd, std::chrono::milliseconds send_timeout) : fd_(fd), send_timeout_(send_timeout) {}
  // close() joins the reader unless this runs on the reader thread; the descriptor is released
  // last.
  ~SocketTransport() override {
    close();
    if (reader_.joinable()) reader_.detach();  // only when the reader itself held the last reference
    ::close(fd_);
  }

  // With wait false, a sender already holding write_m_ makes this fail as Busy instead of
  // blocking.
  std::optional<SendFailure> send(std::string frame, const std::atomic<bool>* hold, bool wait) override {
    std::unique_lock g(write_m_, std::defer_lock);
    if (wait) {
      g.lock();
    } else if (!g.try_lock()) {
      return SendFailure{Error(ErrorKind::Busy, "the connection to TWS is busy writing another request")};
    }
    // Closed is checked only after the lock is held, so no frame follows one whose partial write
    // closed the transport.
    if (closed_.load()) return SendFailure{Error(ErrorKind::Closed, "TWS connection is closed")};
    // Looked at only now: a frame that waited for the lock behind a slow write stays unwritten.
    if (hold && hold->load()) return SendFailure{orders_stopped_error()};
    const char* p = frame.data();
    std::size_t left = frame.size();
    // Without `wait` only the first write may find no room; once part of the frame is out, the
    // rest must follow.
    int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    // send() may take only part of the frame, so the loop advances p and left until all is
    // written; EINTR retries the same piece.
    while (left > 0) {
      ssize_t n = ::send(fd_, p, left, flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        const bool timed_out = err == EAGAIN || err == EWOULDBLOCK;
        // Three outcomes when no room came: nothing written and no wait gives Busy, nothing
        // written after SO_SNDTIMEO gives Timeout with the connection intact, and a partly written
        // frame marks the transport closed.
        if (timed_out && left == frame.size() && !wait) {
          return SendFailure{Error(ErrorKind::Busy, "TWS takes no more request bytes for now")};
        }
        if (timed_out && left == frame.size()) {
          // Nothing of this frame went out: the stream of frames is still whole.
          return SendFailure{
              Error(ErrorKind::Timeout, "TWS took no request bytes within " + seconds_text(send_timeout_))};
        }
        // No later frame may follow the part already written; the caller closes the connection.
        closed_.store(true);
        std::string why =
            timed_out ? "sending a request timed out after " + seconds_text(send_timeout_) + " with part of it written"
                      : std::string("sending a request failed: ") + std::strerror(err);
        return SendFailure{Error(ErrorKind::Closed, "connection to TWS lost: " + why), true};
      }
      p += n;
      left -= static_cast<std::size_t>(n);
      // After the first piece the rest blocks, bounded only by SO_SNDTIMEO.
      flags = MSG_NOSIGNAL;
    }
    return std::nullopt;
  }

  // From the reader thread itself (a protocol error) this only shuts the socket down.
  void close() override {
    // closed_ is set first so no new frame goes out; the one-time shutdown wakes the reader's
    // poll, and the join is skipped on the reader thread, which would otherwise wait on itself.
    closed_.store(true);
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    if (std::this_thread::get_id() == reader_id_.load()) return;
    std::lock_guard g(join_m_);
    // join_m_ lets only one closer join at a time, and the id check keeps a thread from joining
    // itself.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }
  template <typename F>
  void start_reader(F&& body) {
    // Under join_m_, so close() never sees a half-set thread handle.
    std::lock_guard g(join_m_);
    reader_ = std::thread(std::forward<F>(body));
    reader_id_.store(reader_.get_id());
  }

 private:
  int fd_;
  std::mutex write_m_;
  std::mutex join_m_;
  std::chrono::milliseconds send_timeout_;
  std::atomic<bool> closed_{false};  // no more frames go out
  std::atomic<bool> shut_{false};    // the socket is shut down
  std::thread reader_;
  std::atomic<std::thread::id> reader_id_{};
};

// Tries every resolved address in turn until one accepts, within the deadline.
tl::expected<int, Error> open_socket(std::string_view address, Clock::time_point deadline,
                                     std::chrono::milliseconds limit) {
  // Each address gets a non-blocking connect, waited on with poll for what remains of the shared
  // deadline; the last failure text is kept, and one timeout among them makes the final error a
  // Timeout rather than Connect.
  auto hp = split_address(address);
  if (!hp) return tl::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) {
    return tl::unexpected(Error(ErrorKind::Connect, "could not resolve " + hp->host + ": " + ::gai_strerror(rc)));
  }
  std::string last = "No connection could be made";
  bool timed_out = false;
  int fd = -1;
  for (auto* ai = list; ai && fd < 0; ai = ai->ai_next) {
    // SOCK_NONBLOCK makes connect return EINPROGRESS so poll can bound it; the socket stays
    // non-blocking through the handshake.
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      last = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        // Once the deadline passes remaining_ms is 0, so any later address is polled without
        // waiting.
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n == 0) {
          timed_out = true;
          err = ETIMEDOUT;
        } else {
          // After poll, SO_ERROR holds the outcome of the connect; 0 means it succeeded.
          socklen_t len = sizeof err;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      last = std::strerror(err);
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    if (timed_out) {
      return tl::unexpected(Error(ErrorKind::Timeout, "could not connect to " + std::string(address) +
                                                          ": no answer within " + seconds_text(limit)));
    }
    return tl::unexpected(Error(ErrorKind::Connect, "could not connect to " + std::string(address) + ": " + last));
  }
  // TCP_NODELAY sends small frames at once; its result is not checked.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends all bytes on the non-blocking socket, waiting with poll when the buffer is full; false on
// a past deadline, a socket error or a zero-byte send.
bool write_all(int fd, const std::string& bytes, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Handshake on the still non-blocking socket; leaves unread frames in `cutter`.
tl::expected<void, Error> handshake(int fd, Session& session, wire::FrameCutter& cutter, Clock::time_point deadline) {
  // Same order as the asynchronous handshake: greeting, then frames drained before each read, the
  // start message on SendStartApi, and success on Done with later frames left in cutter.
  auto limit = session.options().handshake_timeout;
  auto timeout = [&] {
    return Error(ErrorKind::Timeout, "TWS did not complete the API handshake within " + seconds_text(limit));
  };
  if (!write_all(fd, wire::handshake_prefix(100, kServerVersion), deadline))
    return tl::unexpected(reset_error("sending the greeting"));
  char buf[8192];
  for (;;) {
    for (;;) {
      auto frame = cutter.next();
      if (!frame) return tl::unexpected(Error(ErrorKind::Handshake, frame.error().text()));
      if (!*frame) break;
      switch (session.handshake_frame(**frame)) {
        case HandshakeStep::Continue:
          break;
        case HandshakeStep::SendStartApi: {
          auto start = wire::start_api(session.client_id());
          if (!start) return tl::unexpected(start.error());
          if (!write_all(fd, *start, deadline))
            return tl::unexpected(session.handshake_end_error(reset_error("sending the start")));
          break;
        }
        case HandshakeStep::Done:
          return {};
        case HandshakeStep::Failed:
          return tl::unexpected(session.handshake_error());
      }
    }
    // remaining_ms is taken anew each pass, so retries after EINTR or EAGAIN still end at the
    // deadline.
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n == 0) return tl::unexpected(timeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error(ErrorKind::Handshake, std::string("poll failed: ") + std::strerror(errno)));
    }
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // recv returning 0 means TWS closed its side.
    if (got == 0) return tl::unexpected(session.handshake_end_error(early_eof_error()));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET) return tl::unexpected(session.handshake_end_error(reset_error({})));
      return tl::unexpected(session.handshake_end_error(Error(
          ErrorKind::Handshake, std::string("TWS connection failed during the handshake: ") + std::strerror(errno))));
    }
    cutter.feed(buf, static_cast<std::size_t>(got));
  }
}

// Runs on the reader thread with raw pointers; frames already cut during the handshake are
// delivered before the first poll, and timeouts are checked on every pass.
void reader_loop(Session* session, SocketTransport* t, wire::FrameCutter cutter) {
  char buf[65536];
  for (;;) {
    if (!session->deliver_frames(cutter, *t)) return;
    session->check_timeouts(Clock::now());
    if (t->closed()) return;
    pollfd p{t->fd(), POLLIN, 0};
    // The 200 ms poll limit makes check_timeouts run at least about that often when nothing
    // arrives.
    int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) {
      // A failing poll other than EINTR ends the connection with the system's error text.
      session->on_closed(Error(ErrorKind::Closed, std::string("connection to TWS lost: ") + std::strerror(errno)));
      return;
    }
    // A poll timeout or EINTR goes back round to deliver frames and check timeouts.
    if (n <= 0) continue;
    ssize_t got = ::recv(t->fd(), buf, sizeof buf, 0);
    // A shutdown by close() also ends here with 0 bytes; the warning is logged only when the
    // transport was not closed locally.
    if (got == 0) {
      if (!t->closed()) log_warn("TWS closed the connection");
      session->on_closed(Error(ErrorKind::Closed, "TWS closed the connection"));
      return;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      std::string why = errno == ECONNRESET ? "connection reset by peer" : std::strerror(errno);
      if (!t->closed()) log_warn("connection to TWS lost: " + why);
      session->on_closed(Error(ErrorKind::Closed, "connection to TWS lost: " + why));
      return;
    }
    session->note_received();
    cutter.feed(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

}  // namespace detail

using detail::Session;
namespace requests = detail::requests;

// The one deadline covers both opening the socket and the handshake; request_timeout becomes the
// socket's send timeout.
tl::expected<std::shared_ptr<Client>, Error> Client::connect(std::string_view address, std::int32_t client_id,
                                                             const ClientOptions& options) {
  auto deadline = detail::Clock::now() + options.handshake_timeout;
  auto fd = detail::open_socket(address, deadline, options.handshake_timeout);
  if (!fd) return tl::unexpected(fd.error());
  // The transport owns the descriptor from here, so a failed handshake closes it when transport
  // goes out of scope; no reader exists yet to join.
  auto transport = std::make_shared<detail::SocketTransport>(*fd, options.request_timeout);
  auto session = std::make_shared<Session>(client_id, options);
  wire::FrameCutter cutter;
  if (auto ok = detail::handshake(*fd, *session, cutter, deadline); !ok) return tl::unexpected(ok.error());
  // From here on the socket blocks; the reader thread polls before every read.
  int flags = ::fcntl(*fd, F_GETFL, 0);
  ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  // SO_SNDTIMEO splits request_timeout: 2500 ms gives tv_sec 2 and tv_usec 500000, bounding each
  // blocked send in SocketTransport::send.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.request_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.request_timeout.count() % 1000) * 1000);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The transport is set on the session before the reader starts, and the cutter, with any bytes
  // read past the handshake, moves into the thread.
  session->set_transport(transport);
  transport->start_reader([s = session.get(), t = transport.get(), cut = std::move(cutter)]() mutable {
    detail::reader_loop(s, t, std::move(cut));
  });
  return std::make_shared<Client>(std::move(session));
}

Client::Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}

Client::~Client() {
  if (session_) session_->close();
}

int Client::server_version() const { return session_->server_version(); }
const std::string& Client::connection_time() const { return session_->connection_time(); }
std::int32_t Client::client_id() const { return session_->client_id(); }
bool Client::is_connected() const { return session_->is_connected(); }
std::chrono::steady_clock::time_point Client::last_received() const { return session_->last_received(); }

tl::expected<std::vector<std::string>, Error> Client::managed_accounts() { return session_->managed_accounts(); }

std::int32_t Client::next_order_id() { return session_->next_order_id(); }

tl::expected<void, Error> Client::place_order(std::int32_t order_id, const ContractSpec& contract,
                                              const OrderTicket& order) {
  // Returns as soon as the frame is sent; nothing waits for an answer.
  return session_->send_checked(wire::place_order(order_id, contract, order), true);
}

void Client::stop_orders() noexcept { session_->stop_orders(); }

// The caller's reason becomes the Closed error the session closes with.
void Client::abandon(const std::string& why) { session_->close(Error(ErrorKind::Closed, why)); }

tl::expected<void, Error> Client::request_current_time() {
  return session_->send_checked(wire::request_current_time(), true, false);
}

tl::expected<Subscription<CancelItem>, Error> Client::cancel_order(std::int32_t order_id,
                                                                   std::string_view manual_cancel_time) {
  return requests::as<Subscription<CancelItem>>(requests::cancel_order(*session_, order_id, manual_cancel_time));
}

tl::expected<Subscription<OrderUpdate>, Error> Client::order_updates() {
  return requests::as<Subscription<OrderUpdate>>(requests::order_updates(*session_));
}

tl::expected<Subscription<OpenOrdersItem>, Error> Client::all_open_orders() {
  return requests::as<Subscription<OpenOrdersItem>>(requests::all_open_orders(*session_));
}

tl::expected<Subscription<PositionsItem>, Error> Client::positions() {
  return requests::as<Subscription<PositionsItem>>(requests::positions(*session_));
}

tl::expected<Subscription<AccountSummaryItem>, Error> Client::account_summary(std::string_view group,
                                                                              std::string_view tags) {
  return requests::as<Subscription<AccountSummaryItem>>(requests::account_summary(*session_, group, tags));
}

tl::expected<Subscription<PnlItem>, Error> Client::pnl(std::string_view account, std::string_view model_code) {
  return requests::as<Subscription<PnlItem>>(requests::pnl(*session_, account, model_code));
}

// Blocks on next() until the first SymbolMatches item, which is the whole answer; Notices are
// skipped, and a stream that ends first yields its error, or Closed when it has none.
tl::expected<std::vector<SymbolMatch>, Error> Client::matching_symbols(std::string_view pattern) {
  auto sub = requests::as<Subscription<MatchingSymbolsItem>>(requests::matching_symbols(*session_, pattern));
  if (!sub) return tl::unexpected(sub.error());
  while (auto item = sub->next()) {
    if (auto* m = std::get_if<SymbolMatches>(&*item)) return std::move(m->matches);
  }
  return tl::unexpected(sub->error().value_or(Error(ErrorKind::Closed, "TWS connection is closed")));
}

// Collects ContractInfo items until ContractInfoEnd; other items are skipped, and an early end of
// the stream returns its error, or Closed when it has none.
tl::expected<std::vector<ContractInfo>, Error> Client::contract_details(const ContractSpec& contract) {
  auto sub = requests::as<Subscription<ContractDetailsItem>>(requests::contract_details(*session_, contract));
  if (!sub) return tl::unexpected(sub.error());
  std::vector<ContractInfo> out;
  while (auto item = sub->next()) {
    if (auto* d = std::get_if<ContractInfo>(&*item))
      out.push_back(std::move(*d));
    else if (std::holds_alternative<ContractInfoEnd>(*item))
      return out;
  }
  return tl::unexpected(sub->error().value_or(Error(ErrorKind::Closed, "TWS connection is closed")));
}

tl::expected<Subscription<DepthItem>, Error> Client::market_depth(const ContractSpec& contract, std::int32_t rows,
                                                                  bool smart_depth) {
  return requests::as<Subscription<DepthItem>>(requests::market_depth(*session_, contract, rows, smart_depth));
}

tl::expected<Subscription<TradeItem>, Error> Client::tick_by_tick_trades(const ContractSpec& contract,
                                                                         std::string_view kind,
                                                                         std::int32_t number_of_ticks,
                                                                         bool ignore_size) {
  return requests::as<Subscription<TradeItem>>(
      requests::tick_by_tick_trades(*session_, contract, kind, number_of_ticks, ignore_size));
}

tl::expected<Subscription<MarketDataItem>, Error> Client::market_data(const ContractSpec& contract,
                                                                      std::string_view generic_ticks, bool snapshot,
                                                                      bool regulatory_snapshot) {
  return requests::as<Subscription<MarketDataItem>>(
      requests::market_data(*session_, contract, generic_ticks, snapshot, regulatory_snapshot));
}

}  // namespace platform::tws
