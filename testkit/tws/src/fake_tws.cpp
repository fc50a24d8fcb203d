// The test TWS: a listener thread and one thread per connection, plain POSIX sockets.

#include "testkit/tws/fake_tws.hpp"

#include "fake_tws_internal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>

namespace testkit::tws {

// Formats with two decimals, e.g. 143.456 gives "143.46" and -5 gives "-5.00"; used for every
// price, cost and P&L value the server sends.
std::string money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Formats the current wall-clock time in UTC with the given strftime pattern; gmtime_r fills a
// local tm rather than a shared one, so several connection threads can call this at once.
std::string utc_now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Whole seconds since the epoch from the system clock; used for the current-time answer and as the
// time of synthetic trades.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Book positions pick a name by position modulo 5, so positions 0 and 5 share a name.
constexpr const char* kMarketMakers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};

// TWS's error for a request it cannot read (the reason follows).
constexpr std::int32_t kUnreadableCode = 320;
// The reason from the Malformed exception is appended directly after the colon and space.
constexpr const char* kUnreadableText = "Server error when reading an API client request: ";

}  // namespace

// Each field is followed by a NUL, and the payload is preceded by its length as four big-endian
// bytes. Example: {"9", "1", "5"} gives the 6-byte payload 9 NUL 1 NUL 5 NUL, prefixed 00 00 00
// 06; an empty list gives only four zero bytes.
std::string frame(const Fields& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::string out(4, '\0');
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + payload;
}

// The exchange makes the shutdown happen once. Shutdown rather than close keeps the descriptor
// valid, so the reader thread sees end of stream instead of a reused number; the descriptor is
// closed only in the destructor.
void FakeTws::Conn::shut() {
  if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
}

// Holding write_m means no frame is half sent when the socket goes. A linger of zero makes close
// reset the connection instead of ending it in order. Swapping in -1 makes readers,
// client_id_in_use and the destructor skip it, and a second reset returns here.
void FakeTws::Conn::reset() {
  std::lock_guard g(write_m);
  closed = true;
  int old = fd.exchange(-1);
  if (old < 0) return;
  linger l{1, 0};
  ::setsockopt(old, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(old);
}

// A missing field throws Malformed, which serve turns into error 320 while the connection stays
// open.
const std::string& FakeTws::Request::text(std::size_t i) const {
  if (i >= f_.size()) throw Malformed("field " + std::to_string(i) + " is missing");
  return f_[i];
}

// The whole field must parse as a 32-bit integer: "-3" gives -3, while "", "12a", " 5", "+5" and
// values beyond the int32 range all throw, since from_chars accepts neither a leading plus nor
// whitespace.
std::int32_t FakeTws::Request::integer(std::size_t i) const {
  const std::string& t = text(i);
  std::int32_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    throw Malformed("field " + std::to_string(i) + " is not an integer");
  }
  return v;
}

// An empty field reads as 0; a field past the end still throws.
std::int32_t FakeTws::Request::integer_or_zero(std::size_t i) const { return text(i).empty() ? 0 : integer(i); }

// Same rules as integer, and it also rejects "inf" and "nan", which from_chars would otherwise
// accept.
double FakeTws::Request::number(std::size_t i) const {
  const std::string& t = text(i);
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) {
    throw Malformed("field " + std::to_string(i) + " is not a number");
  }
  return v;
}

// Everything the threads read (answering flag, next id, perm ids, stop time) is set before either
// thread starts. Open orders given without a perm id get consecutive ones here, so later placed
// orders continue the same sequence.
FakeTws::FakeTws(Options options) : opt_(std::move(options)) {
  answering_ = opt_.answer_requests;
  next_id_ = opt_.next_valid_id;
  for (auto& o : opt_.open_orders) {
    if (o.perm_id == 0) o.perm_id = next_perm_id_++;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Only loopback is bound, so only local clients can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(opt_.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error(std::string("test TWS cannot listen: ") + std::strerror(errno));
  }
  // When the configured port is 0 the kernel picks one; getsockname reads back the port actually
  // bound.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // A fixed deadline: the accept loop, every read and the synthetic loop all end once it passes,
  // even without the destructor.
  stop_at_ = std::chrono::steady_clock::now() + opt_.lifetime;
  acceptor_ = std::thread([this] { accept_loop(); });
  // Without a positive interval no synthetic thread runs, and market requests for unscripted
  // symbols get no data at all.
  if (opt_.synthetic_interval.count() > 0) synthetic_ = std::thread([this] { synthetic_loop(); });
}

// Shutting each connection makes blocked readers return. The acceptor is joined before servers_ is
// walked because only the acceptor thread appends to servers_. Descriptors are closed last, after
// every thread that could still use them has ended.
FakeTws::~FakeTws() {
  stopping_ = true;
  {
    std::lock_guard g(m_);
    for (auto& c : conns_) c->shut();
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (synthetic_.joinable()) synthetic_.join();
  for (auto& t : servers_) {
    if (t.joinable()) t.join();
  }
  for (auto& c : conns_) {
    int fd = c->fd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  ::close(listen_fd_);
}

// The 50 ms poll timeout makes the loop recheck the stop flag and the deadline at least that
// often.
void FakeTws::accept_loop() {
  while (!stopping_ && std::chrono::steady_clock::now() < stop_at_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    {
      std::lock_guard g(m_);
      conns_.push_back(c);
      // The number is the connection's 1-based position in conns_; market-request records and
      // cancels match on it.
      c->number = static_cast<int>(conns_.size());
      // Wakes latest(), which may be waiting for the first connection.
      cv_.notify_all();
    }
    servers_.emplace_back([this, c] { serve(c); });
  }
  // Lifetime over or stopping: end every connection.
  std::lock_guard g(m_);
  // Reached at lifetime end too, so every session is ended when the deadline passes, not only when
  // the destructor runs.
  for (auto& c : conns_) c->shut();
}

namespace {

// Reads exactly n bytes, polling so that a stop is noticed; false at the end or on stop. While
// `unread` is set nothing is read.
bool read_exact(const std::atomic<int>& sock, char* out, std::size_t n, const std::atomic<bool>& stopping,
                std::chrono::steady_clock::time_point stop_at, const std::atomic<bool>* unread = nullptr) {
  // Polling with a 50 ms timeout lets a stop or the deadline end the read. While unread is set the
  // loop sleeps and leaves the bytes in the kernel buffer, where unread_bytes can measure them.
  // The descriptor is reloaded each pass because reset can swap it to -1.
  std::size_t got = 0;
  while (got < n) {
    if (stopping || std::chrono::steady_clock::now() >= stop_at) return false;
    if (unread && *unread) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int fd = sock.load();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    // A return of 0 means the peer ended the connection, which ends the read like any other
    // failure except an interrupted call.
    ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// A length above 16 MiB (1 << 24) is treated as a broken stream and ends the connection. A zero
// length gives an empty payload, which serve skips.
std::optional<std::string> read_frame(const std::atomic<int>& fd, const std::atomic<bool>& stopping,
                                      std::chrono::steady_clock::time_point stop_at,
                                      const std::atomic<bool>* unread = nullptr) {
  unsigned char len[4];
  if (!read_exact(fd, reinterpret_cast<char*>(len), 4, stopping, stop_at, unread)) return std::nullopt;
  std::uint32_t n =
      (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) | (std::uint32_t(len[2]) << 8) | len[3];
  if (n > (1u << 24)) return std::nullopt;
  std::string payload(n, '\0');
  if (!read_exact(fd, payload.data(), n, stopping, stop_at, unread)) return std::nullopt;
  return payload;
}

// Only NUL-terminated fields are taken: "a NUL b NUL" gives {"a", "b"}, while trailing bytes after
// the last NUL, as in "a NUL b", are dropped.
Fields split(const std::string& payload) {
  Fields out;
  std::size_t start = 0;
  for (;;) {
    auto nul = payload.find('\0', start);
    if (nul == std::string::npos) break;
    out.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

}  // namespace

// The frame is built before the lock to keep the lock short. write_m keeps frames from the serve
// thread, the synthetic thread and the push helpers from interleaving. deaf is checked under the
// same lock, so once make_deaf has held it nothing more is sent. A send error drops the rest of
// the frame silently, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void FakeTws::send_to(Conn& c, const Fields& f) {
  std::string bytes = frame(f);
  std::lock_guard g(c.write_m);
  if (c.deaf) return;
  std::size_t off = 0;
  while (off < bytes.size() && !c.closed) {
    ssize_t n = ::send(c.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

bool FakeTws::handshake(Conn& c) {
  char api[4];
  // A client must open with the four bytes "API" and NUL; anything else ends the connection
  // without a reply.
  if (!read_exact(c.fd, api, 4, stopping_, stop_at_, &c.unread) || std::memcmp(api, "API\0", 4) != 0) return false;
  auto range = read_frame(c.fd, stopping_, stop_at_, &c.unread);
  if (!range) return false;
  {
    std::lock_guard g(m_);
    // The raw version-range frame is kept unsplit for greeting().
    greeting_ = *range;
  }
  // The handshake option chooses how the connection fails after the greeting; only Normal goes on.
  // Silent reads and discards frames until the stop, the deadline or the peer's close.
  switch (opt_.handshake) {
    case Options::Handshake::CloseAfterGreeting:
      c.shut();
      return false;
    case Options::Handshake::ResetAfterGreeting:
      c.reset();
      return false;
    case Options::Handshake::Silent:
      while (read_frame(c.fd, stopping_, stop_at_, &c.unread)) {
      }
      return false;
    case Options::Handshake::Normal:
      break;
  }
  send_to(c, {str(opt_.server_version), "20261214 14:00:00 UTC"});
  auto start = read_frame(c.fd, stopping_, stop_at_, &c.unread);
  if (!start) return false;
  Fields f = split(*start);
  {
    std::lock_guard g(m_);
    // The start message is recorded before it is checked, so tests see it even when the client is
    // refused.
    received_.push_back(f);
    cv_.notify_all();
  }
  // Needs at least message id 71 plus two more fields; anything else ends the connection without a
  // reply.
  if (f.size() < 3 || f[0] != "71") return false;
  std::int32_t client_id = 0;
  try {
    // A client id that is not an integer gets error 320 with id -1 and the connection ends.
    client_id = Request(f).integer(2);
  } catch (const Malformed& e) {
    send_to(c, {"4", "2", "-1", str(kUnreadableCode), kUnreadableText + std::string(e.what()), ""});
    return false;
  }
  std::int32_t next_id = 0;
  bool refused = false;
  {
    std::lock_guard g(m_);
    // The check and the claim of the client id happen under one lock, so two connections racing
    // with the same id cannot both pass.
    refused = opt_.refused_client_ids.count(client_id) > 0 || client_id_in_use(c, client_id);
    if (!refused) {
      c.api_started = true;
      c.client_id = client_id;
    }
    next_id = next_id_;
  }
  if (refused) {
    send_to(c, {"4", "2", "-1", str(opt_.refusal.code), opt_.refusal.message, ""});
    return false;
  }
  // After a successful start the client gets, in this order: the account list, the next valid id
  // and three farm-status notices.
  send_to(c, {"15", "1", opt_.accounts});
  send_to(c, {"9", "1", str(next_id)});
  send_to(c, {"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
  send_to(c, {"4", "2", "-1", "2106", "HMDS data farm connection is OK:ushmds", ""});
  send_to(c, {"4", "2", "-1", "2158", "Sec-def data farm connection is OK:secdefnj", ""});
  return true;
}

// True when a live connection other than `c` has started the API with this client id. A
// connection whose peer has already gone does not count, even before its reader has noticed.
bool FakeTws::client_id_in_use(const Conn& c, std::int32_t client_id) const {
  // Holds under m_, from handshake. A connection whose write lock is taken is counted alive
  // without waiting, since a send is in progress. Otherwise a zero-timeout poll for peer hang-up
  // decides; a descriptor of -1 means the connection was reset and does not count.
  return std::any_of(conns_.begin(), conns_.end(), [&](const std::shared_ptr<Conn>& o) {
    if (o.get() == &c || !o->api_started || o->client_id != client_id || o->closed) return false;
    std::unique_lock l(o->write_m, std::try_to_lock);
    if (!l) return true;  // busy sending: alive
    pollfd p{o->fd.load(), POLLRDHUP, 0};
    if (p.fd < 0) return false;
    return !(::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
  });
}

// Every frame is recorded under m_ and waiters are woken before any answer is sent. After deafness
// the loop keeps calling read_frame, which now only sleeps until the stop or deadline. A Malformed
// request gets error 320 and reading continues.
void FakeTws::serve(std::shared_ptr<Conn> c) {
  if (handshake(*c)) {
    while (auto payload = read_frame(c->fd, stopping_, stop_at_, &c->unread)) {
      Request r(split(*payload));
      bool deaf_now = false;
      {
        std::lock_guard g(m_);
        received_.push_back(r.fields());
        deaf_now = deaf_on_this(r.fields());
        cv_.notify_all();
      }
      if (deaf_now) {
        make_deaf(*c);
        if (opt_.on_deaf) opt_.on_deaf();
        continue;  // the reads wait from now on, until the stop
      }
      if (r.size() == 0) continue;
      try {
        route(c, r);
      } catch (const Malformed& e) {
        // Refused as TWS refuses a request it cannot read; the connection goes on.
        if (answering_) {
          send_to(*c, {"4", "2", str(r.refusal_id()), str(kUnreadableCode), kUnreadableText + std::string(e.what()), ""});
        }
      }
    }
  }
  // client_id_in_use skips closed connections, so marking this one closed releases its client id.
  c->shut();  // its client id is free again
}

// Market-data records are made before the answering check, so with answering off tests can still
// wait for and inspect them. Message ids 10, 97 and 1 open depth, tick-by-tick and market-data
// requests, with the symbol in field 4, 3 and 4; ids 11 and 2 cancel via field 2, id 98 via field
// 1.
void FakeTws::route(const std::shared_ptr<Conn>& c, Request& r) {
  // Market-data requests and their cancels are recorded whether or not requests are answered.
  const std::string& id = r.text(0);
  if (id == "10") open_market_request(c, MarketRequest::Kind::Depth, r.id(2), r.text(4), r.fields());
  if (id == "97") open_market_request(c, MarketRequest::Kind::Trades, r.id(1), r.text(3), r.fields());
  if (id == "1") open_market_request(c, MarketRequest::Kind::MarketData, r.id(2), r.text(4), r.fields());
  if (id == "11" || id == "2") cancel_market_request(*c, r.id(2));
  if (id == "98") cancel_market_request(*c, r.id(1));
  if (answering_) answer(*c, r);
}

// ---------------------------------------------------------------------------------------------
// Market data: scripted symbols at once, every other symbol from the synthetic market.

struct FakeTws::LiveRequest {
  // Holding the connection keeps it alive while its stream exists; the synthetic loop drops the
  // stream once the connection is closed.
  std::shared_ptr<Conn> conn;
  MarketRequest::Kind kind;
  std::int32_t id = 0;
  // The current price of the random walk; depth levels and trade prices are placed around it.
  double mid = 0.0;
  std::int64_t volume = 0;
  // Running sums of size and size times price, giving the volume-weighted price in market-data
  // ticks.
  double turnover = 0.0;
  // Seeded from the symbol, so the same symbol always gives the same sequence.
  std::minstd_rand rng;
};

// A scripted symbol gets its script in full, once, and no live stream. Any other symbol becomes a
// synthetic stream when the interval is positive; otherwise it is only recorded.
void FakeTws::open_market_request(const std::shared_ptr<Conn>& c, MarketRequest::Kind kind, std::int32_t id,
                                  const std::string& symbol, const Fields& f) {
  {
    std::lock_guard g(m_);
    market_requests_.push_back(MarketRequest{kind, id, symbol, f, c->number, false});
    cv_.notify_all();
  }
  if (!answering_) return;
  auto script = opt_.markets.find(symbol);
  if (script != opt_.markets.end()) {
    const MarketScript& m = script->second;
    switch (kind) {
      case MarketRequest::Kind::Depth:
        for (const auto& n : m.depth_notices) send_to(*c, {"4", "2", str(id), str(n.code), n.message, ""});
        for (const auto& r : m.depth) {
          if (r.level2) {
            send_to(*c, {"13", "1", str(id), str(r.position), r.market_maker, str(r.operation), str(r.side), r.price,
                         r.size, "1"});
          } else {
            send_to(*c, {"12", "1", str(id), str(r.position), str(r.operation), str(r.side), r.price, r.size});
          }
        }
        break;
      case MarketRequest::Kind::Trades:
        for (const auto& n : m.trade_notices) send_to(*c, {"4", "2", str(id), str(n.code), n.message, ""});
        for (const auto& t : m.trades) {
          send_to(*c, {"99", str(id), "2", str(t.time), t.price, t.size, str(t.mask), t.exchange, t.conditions});
        }
        break;
      case MarketRequest::Kind::MarketData:
        for (const auto& t : m.ticks) {
          if (t.text)
            send_to(*c, {"46", "6", str(id), str(t.tick_type), t.value});
          else
            send_to(*c, {"2", "6", str(id), str(t.tick_type), t.value});
        }
        break;
    }
    return;
  }
  if (opt_.synthetic_interval.count() <= 0) return;
  auto live = std::make_shared<LiveRequest>();
  live->conn = c;
  live->kind = kind;
  live->id = id;
  std::uint32_t seed = 2166136261u;
  // A hash of the symbol's bytes, shared with synthetic_price so both start from the same price.
  for (unsigned char ch : symbol) seed = (seed ^ ch) * 16777619u;
  live->rng.seed(seed == 0 ? 1 : seed);
  // The starting price lies from 20.00 to 499.99: seed % 48000 of 12345 gives 20 + 123.45 =
  // 143.45.
  live->mid = 20.0 + static_cast<double>(seed % 48000) / 100.0;
  // A depth request first gets a full ten-level book per side: side 1 below the price and side 0
  // above, in 0.01 steps. With price 143.45, position 0 is 143.44 on side 1 and 143.46 on side 0.
  // Sizes are 100 to 2000 in steps of 100.
  if (kind == MarketRequest::Kind::Depth) {
    for (int side = 0; side < 2; ++side) {
      for (int pos = 0; pos < 10; ++pos) {
        double price = side == 1 ? live->mid - 0.01 * (pos + 1) : live->mid + 0.01 * (pos + 1);
        send_to(*c, {"13", "1", str(id), str(pos), kMarketMakers[pos % 5], "0", str(side), money(price),
                     str(100 * (1 + static_cast<std::int64_t>(live->rng() % 20))), "1"});
      }
    }
  }
  // Added only after the initial book is sent, so the synthetic loop cannot send an update before
  // it.
  std::lock_guard g(m_);
  live_.push_back(std::move(live));
}

// Marks every record on this connection with that id, duplicates included, matched by connection
// number. The live stream is matched by connection object, and waiters in wait_cancelled are
// woken.
void FakeTws::cancel_market_request(const Conn& c, std::int32_t id) {
  std::lock_guard g(m_);
  for (auto& r : market_requests_) {
    if (r.connection == c.number && r.request_id == id) r.cancelled = true;
  }
  std::erase_if(live_, [&](const auto& l) { return l->conn.get() == &c && l->id == id; });
  cv_.notify_all();
}

// Each pass prunes streams of closed connections and copies the list under m_, then sends outside
// the lock so slow sends do not block other threads. Each step moves the price by -0.01, 0 or
// +0.01, never below 0.05.
void FakeTws::synthetic_loop() {
  while (!stopping_ && std::chrono::steady_clock::now() < stop_at_) {
    auto next = std::chrono::steady_clock::now() + opt_.synthetic_interval;
    std::vector<std::shared_ptr<LiveRequest>> live;
    {
      std::lock_guard g(m_);
      std::erase_if(live_, [](const auto& l) { return l->conn->closed.load(); });
      live = live_;
    }
    for (auto& l : live) {
      auto& rng = l->rng;
      const double step = (static_cast<int>(rng() % 3) - 1) * 0.01;
      l->mid = std::max(0.05, l->mid + step);
      switch (l->kind) {
        case MarketRequest::Kind::Depth: {
          // One depth update per pass at a random level, with operation 1 instead of the 0 of the
          // initial book.
          const int side = static_cast<int>(rng() % 2);
          const int pos = static_cast<int>(rng() % 10);
          const double price = side == 1 ? l->mid - 0.01 * (pos + 1) : l->mid + 0.01 * (pos + 1);
          send_to(*l->conn, {"13", "1", str(l->id), str(pos), kMarketMakers[pos % 5], "1", str(side), money(price),
                             str(100 * (1 + static_cast<std::int64_t>(rng() % 20))), "1"});
          break;
        }
        case MarketRequest::Kind::Trades: {
          // Trade sizes run from 1 to 500 at the current price, from a random market maker.
          const auto size = 1 + static_cast<std::int64_t>(rng() % 500);
          send_to(*l->conn, {"99", str(l->id), "2", str(unix_now()), money(l->mid), str(size), "0",
                             kMarketMakers[rng() % 5], ""});
          break;
        }
        case MarketRequest::Kind::MarketData: {
          // Worked example: a first tick of size 100 at 143.45 gives volume 100 and turnover
          // 14345, so the volume-weighted price is 143.45. The string field carries price, size,
          // milliseconds, cumulative volume and that price, separated by semicolons.
          const auto size = 1 + static_cast<std::int64_t>(rng() % 500);
          l->volume += size;
          l->turnover += static_cast<double>(size) * l->mid;
          send_to(*l->conn, {"2", "6", str(l->id), "8", str(l->volume)});
          const double vwap = l->turnover / static_cast<double>(l->volume);
          send_to(*l->conn, {"46", "6", str(l->id), "48",
                             money(l->mid) + ";" + str(size) + ";" + str(unix_now() * 1000) + ";" + str(l->volume) +
                                 ";" + money(vwap) + ";false"});
          break;
        }
      }
    }
    // next was taken at the start of the pass, so the interval includes the send time; sleeping in
    // 10 ms slices lets a stop end the wait quickly.
    while (!stopping_ && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A copy under the lock, so callers can read it while connections keep adding records.
std::vector<MarketRequest> FakeTws::market_requests() const {
  std::lock_guard g(m_);
  return market_requests_;
}

// nth is zero-based among requests of that kind: nth 1 returns the second depth request. The
// predicate is rerun on each wake; on timeout the result stays empty.
std::optional<MarketRequest> FakeTws::wait_for_request(MarketRequest::Kind kind, std::size_t nth,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  std::optional<MarketRequest> found;
  cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : market_requests_) {
      if (r.kind == kind && seen++ == nth) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Matches by connection number and request id, so any record sharing both counts, not only the one
// passed in.
bool FakeTws::wait_cancelled(const MarketRequest& request, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(market_requests_.begin(), market_requests_.end(), [&](const auto& r) {
      return r.connection == request.connection && r.request_id == request.request_id && r.cancelled;
    });
  });
}

// Fields are purely positional: adding or removing one shifts every later field for the reader. An
// empty limit price is sent as kMaxDouble.
Fields FakeTws::open_order_fields(const OpenOrderRow& o) {
  Fields f = {"5", str(o.order_id),
              // contract
              str(o.contract_id), o.symbol, "STK", "", "0", "", "", "SMART", "USD", o.symbol, "NMS",
              // order
              o.action, o.quantity, o.order_type, o.limit_price.empty() ? kMaxDouble : o.limit_price, "0",
              o.time_in_force, "", o.account, "", "0", "", str(o.client_id), str(o.perm_id), "0", "0", "0", "",
              "",                                       // shares allocation
              "", "", "", "",                           // FA group, method, percentage, profile
              "",                                       // model code
              "",                                       // good till date
              "", kMaxDouble, "",                       // rule 80A, percent offset, settling firm
              "0", "", "-1",                            // short sale slot, designated location, exempt code
              "0", kMaxDouble, kMaxDouble, kMaxDouble,  // auction strategy, starting price, stock ref price, delta
              kMaxDouble, kMaxDouble,                   // stock range lower, upper
              kMaxInt, "0", "0", "0", kMaxInt, "3",     // display size, block, sweep, all or none, min qty, OCA type
              "0", "0", kMaxDouble,                     // e-trade only, firm quote only, NBBO price cap
              "0", "0",                                 // parent id, trigger method
              kMaxDouble, kMaxInt, "", kMaxDouble, "0", kMaxInt,  // volatility fields, no delta-neutral order
              kMaxDouble, kMaxDouble,                             // trail stop price, trailing percent
              kMaxDouble, kMaxInt,                                // basis points, basis points type
              "", "0", "0",                                       // combo legs description, legs, leg prices
              "0",                                                // smart combo routing params
              kMaxInt, kMaxInt, kMaxDouble,                       // scale fields
              "",                                                 // hedge type
              "0",                                                // opt out smart routing
              "", "",                                             // clearing account, intent
              "0",                                                // not held
              "0",                                                // delta-neutral contract
              "",                                                 // algo strategy
              "0",                                                // solicited
              "0", o.status,                                      // what-if, order state status
              kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble,
              kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, "", "",  // commission, min, max, currency, warning text
              "0", "0",                                                // randomize size, price
              "0",                                                     // conditions
              "", kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, kMaxDouble, "0",  // adjusted order fields
              "", "", "",                                                                       // soft dollar tier
              kMaxDouble,                                                                       // cash quantity
              "0", "0", "0", "",      // don't use auto price, OMS container, discretionary up to limit, price mgmt algo
              kMaxInt, kMaxInt, "0",  // duration, post to ATS, auto cancel parent
              kMaxInt, kMaxInt, kMaxDouble, kMaxDouble, kMaxDouble};  // min trade qty, compete size/offset, mid offsets
  return f;
}

// Field 0 must be an integer message id; otherwise Malformed is thrown and serve replies with
// error 320.
void FakeTws::answer(Conn& c, Request& r) {
  switch (r.integer(0)) {
    case 17:
      send_to(c, {"15", "1", opt_.accounts});
      break;
    // Per client id the highest id used is kept. With 7 recorded, ids 7 or 5 get error 103 and 8
    // is accepted. If place_order throws, the lines below are skipped and the id stays unused;
    // with order answers off the id is still recorded.
    case 3: {  // place order: ids of a client id only go up, as at TWS
      const std::int32_t order = r.id(1);
      bool duplicate = false;
      {
        std::lock_guard g(m_);
        const auto used = used_order_ids_.find(c.client_id);
        duplicate = used != used_order_ids_.end() && order <= used->second;
      }
      if (duplicate) {
        send_to(c, {"4", "2", str(order), "103", "Duplicate order id", ""});
        break;
      }
      if (opt_.answer_orders) place_order(c, r);  // an order it cannot read takes no id
      std::lock_guard g(m_);
      auto& highest = used_order_ids_.try_emplace(c.client_id, order).first->second;
      highest = std::max(highest, order);
      break;
    }
    // Positions are copied under the lock, so orders filling meanwhile do not change the list
    // being sent; end message 62 follows.
    case 61: {  // positions
      std::vector<PositionRow> positions;
      {
        std::lock_guard g(m_);
        positions = opt_.positions;
      }
      for (const auto& p : positions) {
        send_to(c, {"61", "3", p.account, str(p.contract_id), p.symbol, p.security_type, "", "0", "", "", "NASDAQ",
                    "USD", p.symbol, "NMS", p.position, p.average_cost});
      }
      send_to(c, {"62", "1"});
      break;
    }
    // Configured statuses go first, then the open orders of every client, then end message 53.
    case 16: {  // all open orders
      std::vector<OpenOrderRow> open;
      {
        std::lock_guard g(m_);
        open = opt_.open_orders;
      }
      // To the asking session only: another session's client never asked.
      for (const auto& s : opt_.statuses_before_open_orders) send_to(c, order_status_fields(s));
      for (const auto& o : open) send_to(c, open_order_fields(o));
      send_to(c, {"53", "1"});
      break;
    }
    // Every summary row goes out regardless of the account or tags asked for, then end message 64.
    case 62: {  // account summary
      const std::string req = str(r.id(2));
      for (const auto& row : opt_.summary) send_to(c, {"63", "1", req, row.account, row.tag, row.value, row.currency});
      send_to(c, {"64", "1", req});
      break;
    }
    // The pattern in field 2 must match a key exactly. An unknown pattern gives a count of 0 and
    // no entries, still in one message.
    case 81: {  // matching symbols
      const std::string req = str(r.id(1));
      Fields out = {"79", req};
      auto it = opt_.symbol_search.find(r.text(2));
      std::size_t n = it == opt_.symbol_search.end() ? 0 : it->second.size();
      out.push_back(str(static_cast<std::int64_t>(n)));
      for (std::size_t i = 0; i < n; ++i) {
        const auto& s = it->second[i];
        for (auto v : {str(s.contract_id), s.symbol, s.security_type, s.primary_exchange, s.currency}) out.push_back(v);
        out.push_back(str(static_cast<std::int64_t>(s.derivative_types.size())));
        for (const auto& d : s.derivative_types) out.push_back(d);
        out.push_back(s.description);
        out.push_back("");  // issuer id
      }
      send_to(c, out);
      break;
    }
    // The symbol in field 4 must be a key. Otherwise error 200 is sent with no end message;
    // otherwise one message per description is followed by end message 52.
    case 9: {  // contract details
      const std::string req = str(r.id(2));
      const std::string& symbol = r.text(4);
      auto it = opt_.contracts.find(symbol);
      if (it == opt_.contracts.end()) {
        send_to(c, {"4", "2", req, "200", "No security definition has been found for the request", ""});
        break;
      }
      for (const auto& d : it->second) {
        send_to(c, {"10",
                    req,
                    d.symbol,
                    d.security_type,
                    "",
                    "0",
                    "",
                    "SMART",
                    d.currency,
                    d.symbol,
                    "NMS",
                    "NMS",
                    str(d.contract_id),
                    d.min_tick,
                    d.multiplier,
                    "ACTIVETIM,AD,ADJUST,ALERT,LMT,MKT",
                    "SMART,NASDAQ,NYSE",
                    "1",
                    "0",
                    d.long_name,
                    "NASDAQ",
                    "",
                    d.industry,
                    d.category,
                    "Computers",
                    "US/Eastern",
                    d.trading_hours,
                    d.trading_hours,
                    "",
                    "0",  // EV multiplier: none (clients read this field as an integer)
                    "1",
                    "ISIN",
                    "US0378331005",
                    "1",
                    "",
                    "",
                    "26,26",
                    "",
                    "COMMON",
                    "0.0001",
                    "0.0001",
                    "100"});
      }
      send_to(c, {"52", "1", req});
      break;
    }
    // Only ids in cancellable_orders can be cancelled. With order answers off the cancel is still
    // reported, but the order stays open and cancellable. Remaining quantity, perm id and client
    // id come from the open order when found; else the defaults stand, with 100 remaining.
    case 4: {  // cancel order
      const std::int32_t order = r.id(2);
      bool cancellable = false;
      OrderStatusRow cancelled{order, "Cancelled", "0", "100", "0"};
      {
        std::lock_guard g(m_);
        cancellable = opt_.cancellable_orders.count(order) > 0;
        if (cancellable && opt_.answer_orders) {  // an order placed here: gone once cancelled
          opt_.cancellable_orders.erase(order);
          for (const auto& o : opt_.open_orders) {
            if (o.order_id == order) {
              cancelled.remaining = o.quantity;
              cancelled.perm_id = o.perm_id;
              cancelled.client_id = o.client_id;
            }
          }
          std::erase_if(opt_.open_orders, [&](const OpenOrderRow& o) { return o.order_id == order; });
        }
      }
      const std::string id = str(order);
      if (cancellable) {
        send_to(c, {"4", "2", id, "202", "Order Canceled - reason:", ""});
        send_to(c, order_status_fields(cancelled));
      } else {
        // An unknown or already cancelled id gets error 10147 with the id in the text.
        send_to(c, {"4", "2", id, "10147", "OrderId " + id + " that needs to be cancelled is not found.", ""});
      }
      break;
    }
    default:
      // Next ids, current time, open orders of this client, account updates, executions, P&L,
      // completed orders (account_requests.cpp); market data, depth and tick-by-tick are answered
      // by open_market_request; anything else is recorded only.
      answer_account_request(c, r);
      break;
  }
}

// The symbol's price in the synthetic market when an order is placed.
static double synthetic_price(const std::string& symbol) {
  // The same formula as the starting price of a synthetic stream, so a market order fills at that
  // starting price, not at the walked price.
  std::uint32_t seed = 2166136261u;
  for (unsigned char ch : symbol) seed = (seed ^ ch) * 16777619u;
  return 20.0 + static_cast<double>(seed % 48000) / 100.0;
}

// An execution id of TWS's form, one per fill (each order fills once here).
static std::string execution_id(std::int64_t perm_id) {
  // Only the low 32 bits of the perm id appear, as eight hex digits: perm id 1234567 gives
  // 0012d687.
  char buf[40];
  std::snprintf(buf, sizeof buf, "0000e0d5.%08llx.01.01", static_cast<unsigned long long>(perm_id & 0xffffffff));
  return buf;
}

// Now as executions carry their time.
static std::string execution_time() { return utc_now("%Y%m%d  %H:%M:%S UTC"); }

// Positional like the open order; shares and price appear twice. Request id -1 marks a fill the
// client did not ask for.
Fields execution_fields(std::int32_t request_id, const Execution& e) {
  return {"11",       str(request_id), str(e.order_id), str(e.contract_id), e.symbol, "STK", "", "0", "", "",
          e.exchange, "USD",           e.symbol,        "NMS",              e.execution_id, e.time, e.account,
          e.exchange, e.side,          e.shares,        e.price,            str(e.perm_id), str(e.client_id),
          "0",        e.shares,        e.price,         "",                 "",
          "0",  // EV multiplier: none
          "", "1"};
}

Fields commission_fields(const std::string& execution_id, const std::string& commission) {
  // The currency is always USD; the two kMaxDouble fields and the final 0 are fixed.
  return {"59", "1", execution_id, commission, "USD", kMaxDouble, kMaxDouble, "0"};
}

Fields order_status_fields(const OrderStatusRow& s) {
  // The average fill price appears twice.
  return {"3",           str(s.order_id), s.status, s.filled, s.remaining, s.average_fill_price, str(s.perm_id), "0",
          s.average_fill_price, str(s.client_id), "", kMaxDouble};
}

// Every field is read and checked before any state changes, so a malformed order takes no perm id
// and changes nothing. The quantity must read as a number but is kept as sent; the limit price is
// checked only for LMT orders.
void FakeTws::place_order(Conn& c, Request& r) {
  // 3, order id, contract (conId, symbol, secType, expiry, strike, right, multiplier, exchange,
  // primary exchange, currency, local symbol, trading class), sec id type, sec id, action, total
  // quantity, order type, limit price, aux price, time in force, OCA group, account, ...
  OpenOrderRow o;
  o.order_id = r.id(1);
  o.contract_id = r.integer_or_zero(2);
  o.symbol = r.text(3);
  o.action = r.text(16);
  const double quantity = r.number(17);
  o.quantity = r.text(17);
  o.order_type = r.text(18);
  o.limit_price.clear();  // only a limit order has one
  if (o.order_type == "LMT") {
    r.number(19);  // a limit price that reads as a number, kept as sent
    o.limit_price = r.text(19);
  }
  o.time_in_force = r.text(21);
  o.account = r.text(23);
  o.status = "Submitted";
  o.client_id = c.client_id;
  {
    // The order is known (to every session) before it is reported.
    std::lock_guard g(m_);
    o.perm_id = next_perm_id_++;
    // Ids go on rising across sessions: the next valid id is above every id placed so far.
    if (o.order_id < std::numeric_limits<std::int32_t>::max()) next_id_ = std::max(next_id_, o.order_id + 1);
    // Non-market orders rest as open and cancellable. Market orders are never stored: they fill at
    // once below.
    if (o.order_type != "MKT") {
      opt_.open_orders.push_back(o);
      opt_.cancellable_orders.insert(o.order_id);
    }
  }
  send_to(c, open_order_fields(o));
  send_to(c, order_status_fields({o.order_id, "Submitted", "0", o.quantity, "0", o.perm_id, o.client_id}));
  if (o.order_type != "MKT") return;
  const double price = synthetic_price(o.symbol);
  const double signed_qty = o.action == "SELL" ? -quantity : quantity;
  Fill fill;
  fill.execution = {o.order_id, o.contract_id, o.symbol, execution_id(o.perm_id), execution_time(), o.account,
                    "ISLAND", signed_qty < 0 ? "SLD" : "BOT", o.quantity, money(price), o.perm_id, o.client_id};
  // One cent on every two shares with a floor of 1.00: 100 shares give 1.00 and 1000 give 5.00.
  fill.commission = money(std::max(1.0, 0.005 * quantity));
  {
    std::lock_guard g(m_);
    fills_.push_back(fill);
    auto it = std::find_if(opt_.positions.begin(), opt_.positions.end(),
                           [&](const PositionRow& p) { return p.account == o.account && p.symbol == o.symbol; });
    if (it == opt_.positions.end()) {
      opt_.positions.push_back({o.account, o.contract_id, o.symbol, "STK", money(signed_qty), money(price)});
    } else {
      const double before = std::atof(it->position.c_str());
      const double after = before + signed_qty;
      double cost = std::atof(it->average_cost.c_str());
      // Adding to a flat or same-direction position averages the cost: long 100 at 10.00 plus 50
      // bought at 13.00 gives (1000 + 650) / 150 = 11.00. Reducing keeps the cost; crossing zero
      // restarts it at the fill price, and a flat position shows 0.
      if (before == 0 || (before > 0) == (signed_qty > 0)) {
        cost = (cost * std::fabs(before) + price * std::fabs(signed_qty)) / std::fabs(after);
      } else if (after != 0 && (after > 0) != (before > 0)) {
        cost = price;  // turned over: the rest opens at the fill price
      }
      it->position = money(after);
      it->average_cost = money(after == 0 ? 0 : cost);
    }
  }
  // As TWS reports a fill: the execution, the order filled, then the commission.
  send_to(c, execution_fields(-1, fill.execution));
  o.status = "Filled";
  send_to(c, open_order_fields(o));
  send_to(c, order_status_fields({o.order_id, "Filled", o.quantity, "0", money(price), o.perm_id, o.client_id}));
  send_to(c, commission_fields(fill.execution.execution_id, fill.commission));
}

// Waits up to 10 seconds for a first connection, then returns the most recently accepted one, even
// if it is already closed; null only when none has ever connected.
std::shared_ptr<FakeTws::Conn> FakeTws::latest() const {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !conns_.empty(); });
  return conns_.empty() ? nullptr : conns_.back();
}

std::vector<Fields> FakeTws::received() const {
  std::lock_guard g(m_);
  return received_;
}

// Field 0 is compared with the decimal text of the id; nth is zero-based and counts handshake
// start messages (71) too.
std::optional<Fields> FakeTws::wait_for(int message_id, std::size_t nth, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  std::optional<Fields> found;
  cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& f : received_) {
      if (!f.empty() && f[0] == std::to_string(message_id) && seen++ == nth) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts every connection ever accepted, closed ones included.
int FakeTws::connections() const {
  std::lock_guard g(m_);
  return static_cast<int>(conns_.size());
}

std::string FakeTws::greeting() const {
  std::lock_guard g(m_);
  return greeting_;
}

// Goes only to the newest connection; nothing is sent when there is none.
void FakeTws::push(const Fields& fields) {
  if (auto c = latest()) send_to(*c, fields);
}

// Sends the bytes as given, without framing, so tests can send any byte stream. It respects
// deafness but not the closed flag; a failing send drops the rest.
void FakeTws::push_raw(const std::string& bytes) {
  auto c = latest();
  if (!c) return;
  std::lock_guard g(c->write_m);
  if (c->deaf) return;
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(c->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void FakeTws::push_error(std::int32_t id, std::int32_t code, const std::string& text) {
  push({"4", "2", str(id), str(code), text, ""});
}

void FakeTws::push_order_status(const OrderStatusRow& s) { push(order_status_fields(s)); }

void FakeTws::push_open_order(const OpenOrderRow& o) { push(open_order_fields(o)); }

void FakeTws::push_execution(std::int32_t order_id, const std::string& exec_id, const std::string& symbol,
                             const std::string& side, const std::string& shares, const std::string& price) {
  // Contract id, account, time and perm id are fixed, and client id 0 is used for every pushed
  // execution.
  push(execution_fields(-1, {order_id, 265598, symbol, exec_id, "20261214  14:01:02 US/Eastern", "DU111", "ISLAND",
                             side, shares, price, 1234567, 0}));
}

void FakeTws::push_commission(const std::string& exec_id, const std::string& commission) {
  push(commission_fields(exec_id, commission));
}

void FakeTws::push_pnl(std::int32_t request_id, const std::string& daily, const std::string& unrealized,
                       const std::string& realized) {
  push({"94", str(request_id), daily, unrealized, realized});
}

void FakeTws::push_depth(std::int32_t request_id, int position, int operation, int side, const std::string& price,
                         const std::string& size) {
  push({"12", "1", str(request_id), str(position), str(operation), str(side), price, size});
}

void FakeTws::push_depth_l2(std::int32_t request_id, int position, const std::string& market_maker, int operation,
                            int side, const std::string& price, const std::string& size, bool smart) {
  push({"13", "1", str(request_id), str(position), market_maker, str(operation), str(side), price, size,
        smart ? "1" : "0"});
}

void FakeTws::push_trade(std::int32_t request_id, std::int64_t time, const std::string& price, const std::string& size,
                         int mask, const std::string& exchange, const std::string& conditions) {
  push({"99", str(request_id), "2", str(time), price, size, str(mask), exchange, conditions});
}

void FakeTws::push_tick_size(std::int32_t request_id, int tick_type, const std::string& size) {
  push({"2", "6", str(request_id), str(tick_type), size});
}

void FakeTws::push_tick_string(std::int32_t request_id, int tick_type, const std::string& value) {
  push({"46", "6", str(request_id), str(tick_type), value});
}

void FakeTws::close_connection() {
  if (auto c = latest()) c->shut();
}

// Returns how many connections were still open and were shut by this call.
int FakeTws::close_connections() {
  std::lock_guard g(m_);
  int open = 0;
  for (auto& c : conns_) {
    if (c->closed) continue;
    c->shut();
    ++open;
  }
  return open;
}

void FakeTws::reset_connection() {
  if (auto c = latest()) c->reset();
}

// Frames the client sends after this stay in the kernel buffer, where unread_bytes can count them.
void FakeTws::stop_reading() {
  if (auto c = latest()) c->unread = true;
}

void FakeTws::resume_reading() {
  // Deafness is permanent: a deaf connection keeps reading stopped.
  if (auto c = latest(); c && !c->deaf) c->unread = false;
}

bool FakeTws::deaf_on_this(const Fields& request) {
  // Called under m_: the count is shared by all connections. Only the match equal to nth triggers:
  // with nth 2, the first match gives 1 (false), the second 2 (true), the third 3 (false).
  if (!opt_.deaf_on || request.empty() || request[0] != std::to_string(opt_.deaf_on->message_id)) return false;
  return ++deaf_on_seen_ == opt_.deaf_on->nth;
}

void FakeTws::make_deaf(Conn& c) {
  // The flags are set first; taking write_m then waits for any frame in progress, and every later
  // send_to sees deaf and sends nothing.
  c.deaf = true;
  c.unread = true;
  // A frame being written now is finished (the stream of frames stays whole); none follows.
  std::lock_guard w(c.write_m);
}

int FakeTws::go_deaf() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    // Connections are gathered under m_ but made deaf after it is released, since make_deaf may
    // wait on a send in progress.
    std::lock_guard g(m_);
    for (auto& c : conns_) {
      if (!c->closed) open.push_back(c);
    }
  }
  for (auto& c : open) make_deaf(*c);
  return static_cast<int>(open.size());
}

// FIONREAD on the newest connection counts bytes received but not yet read; 0 when there is no
// connection, it was reset or the call fails.
std::size_t FakeTws::unread_bytes() const {
  auto c = latest();
  if (!c) return 0;
  int n = 0;
  const int fd = c->fd.load();
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// Applies from the next request on; market-data requests are still recorded while answers are off.
void FakeTws::set_answer_requests(bool on) { answering_ = on; }

}  // namespace testkit::tws
