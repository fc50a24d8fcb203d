#include "testkit/dxtrade/platform.hpp"

#include "exchange.hpp"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace testkit::dxtrade {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Tls = beast::ssl_stream<beast::tcp_stream>;
using Plain = beast::tcp_stream;

namespace {

// ASCII compare that ignores case, used for header names; the cast to unsigned char keeps
// std::tolower defined for bytes above 0x7F.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Turns "%" plus two hex digits into one byte and "+" into a space, so "a%20b+c" becomes "a b c".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 1) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string gzip(const std::string& in) {
  z_stream z{};
  // A windowBits of 15 + 16 asks zlib for a gzip wrapper rather than a zlib one, which is what the
  // Content-Encoding: gzip reply declares.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The output is sized from deflateBound, with a margin, so that one deflate call with Z_FINISH
  // has room for the whole stream; it is then cut down to total_out.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Cookie header values of a request as name -> value (every Cookie line).
std::map<std::string, std::string> cookies_of(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  for (const auto& line : r.header_values("Cookie")) {
    std::string_view rest(line);
    while (!rest.empty()) {
      // Splits on ';' and drops leading spaces. A part without '=' is skipped, and a later cookie
      // of the same name overwrites an earlier one, so "a=1; b=2; a=3" gives {a: 3, b: 2}.
      const auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      const auto eq = part.find('=');
      if (eq != std::string_view::npos) out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return out;
}

// One state is shared by all calls and stepped under a lock; each call advances it once and prints
// it as 16 zero-padded lowercase hex digits. The state starts from the same seed in every process.
std::string random_token() {
  static std::mutex mu;
  static std::uint64_t n = 0x5eed;
  std::lock_guard lock(mu);
  n = n * 6364136223846793005ULL + 1442695040888963407ULL;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

// Gathers every header whose name matches regardless of case, in the order the request carried
// them.
std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// Only the first of several same-named headers is returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto all = header_values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Names come out in received order, with repeats kept.
std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

// Keys are compared undecoded, and the first match wins; a key with no '=' gives an empty string,
// and an absent key gives nullopt. For "a=1&b&c=x%20y", "b" gives "" and "c" gives "x y".
std::optional<std::string> RecordedRequest::query_value(const std::string& key) const {
  std::string_view rest(query);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == key) return percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

// Prefixes the text with its length in UTF-16 code units, read from each UTF-8 lead byte. A byte
// below 0x80 starts a one-byte character, below 0xE0 a two-byte one, below 0xF0 a three-byte one,
// and anything else a four-byte one, which counts as two units. So "{}" becomes "2|{}", and a
// two-byte character counts as 1.
std::string atmosphere_message(const std::string& json) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < json.size();) {
    const auto c = static_cast<unsigned char>(json[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return std::to_string(units) + "|" + json;
}

// A stream that passes everything through to the next layer, except while `*muted` holds: then
// it starts no read or write, and holds back what a read already under way brings in. Over it
// the WebSocket layer answers no ping and sends nothing: a peer gone silent (io thread only).
template <class Next>
class Gate {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Holds pointers rather than copies: the flag is Impl::push_muted, read anew at each operation.
  Gate(Next& next, const bool* muted) : next_(&next), muted_(muted) {}
  Next& next_layer() { return *next_; }
  const Next& next_layer() const { return *next_; }
  executor_type get_executor() { return next_->get_executor(); }
  bool muted() const { return *muted_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(Op<Buffers, true>(this, buffers), token,
                                                                            *next_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(Op<Buffers, false>(this, buffers), token,
                                                                            *next_);
  }

 private:
  template <class Buffers, bool IsRead>
  struct Op {
    Op(Gate* g, const Buffers& b) : gate(g), buffers(b) {}
    Gate* gate;
    Buffers buffers;
    std::shared_ptr<asio::steady_timer> timer;
    // The next layer is never asked while muted; a write already handed on completes at once,
    // while a successful read is held until the gate opens.
    int state = 0;  // 0: not started, 1: under way, 2: done, maybe held back
    beast::error_code result;
    std::size_t bytes = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (state == 0) {
        if (gate->muted()) return hold(self);
        state = 1;
        if constexpr (IsRead) {
          gate->next_layer().async_read_some(buffers, std::move(self));
        } else {
          gate->next_layer().async_write_some(buffers, std::move(self));
        }
        return;
      }
      if (state == 1) {
        state = 2;
        result = ec;
        bytes = n;
      }
      // Only successful reads are held back; an error, or a write, completes even while muted, so
      // a dead connection still ends the stream.
      if (IsRead && !result && gate->muted()) return hold(self);
      self.complete(result, bytes);
    }

    template <class Self>
    void hold(Self& self) {
      // The timer lives behind a shared_ptr so it survives the Op being moved into its own wait
      // handler and is made only once per operation.
      if (!timer) timer = std::make_shared<asio::steady_timer>(gate->get_executor());
      timer->expires_after(std::chrono::milliseconds(50));
      // The reference is taken before self is moved, because moving self moves the Op that holds
      // the timer pointer.
      auto& t = *timer;
      t.async_wait(std::move(self));
    }
  };

  Next* next_;
  const bool* muted_;
};

// Beast finds teardown by argument lookup on the layer type; these forward to the wrapped stream,
// so a WebSocket close bypasses the gate even while it is muted.
template <class Next>
void teardown(beast::role_type role, Gate<Next>& gate, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, gate.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Gate<Next>& gate, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

// One open push stream: its login, its account, and what waits to be sent on it (io thread only).
struct LiveStream {
  // Taken from push_count when the upgrade is accepted; Platform::push and push_closes address
  // streams by it.
  std::size_t index = 0;  // the push connection's number
  std::string session;
  std::string account;
  // Frames that deliver, Platform::push or the figures timer queued; the writer loop in
  // push_session sends them front to back.
  std::deque<std::string> outbox;
  // Set when the reader ends or the writer leaves its loop; deliver, push and end_push_streams
  // skip a stream once it is set.
  bool done = false;
  // The writer sleeps on this timer; cancelling it wakes the writer to look at the outbox or at
  // the ending.
  asio::steady_timer wake;
  struct Ending {
    PushEnd how;
    std::uint16_t code;
    std::string reason;
  };
  std::optional<Ending> ending;  // asked for by end_push_streams
  explicit LiveStream(asio::io_context& ioc) : wake(ioc) {}
};

// A request whose reply a stall holds (io thread only).
struct HeldRequest {
  std::string path;
  // Expiry lets the request go; release cancels it early, with the same effect.
  asio::steady_timer timer;
  explicit HeldRequest(asio::io_context& ioc) : timer(ioc) {}
};

struct StallRule {
  std::string prefix;
  // nullopt holds for opts.lifetime, which in practice means until release or until the platform
  // shuts.
  std::optional<std::chrono::milliseconds> duration;
};

struct Platform::Impl {
  // First, so it goes last: the timers and streams below and in its queued handlers belong to it.
  asio::io_context ioc;
  // The market is moved out of opts in the constructor, and opts.accounts is replaced by the
  // market's ids.
  PlatformOptions opts;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  std::unique_ptr<Exchange> exchange;  // with a market only
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> recorded;
  // Per "METHOD path" key, how many scripted replies have been handed out; scripted uses it to
  // pick the next one.
  std::map<std::string, std::size_t> reply_turn;
  std::set<std::string> sessions;                      // DXTSESSION values handed out
  std::map<std::string, std::string> session_account;  // with a market: the login's current account
  std::list<std::shared_ptr<LiveStream>> live;         // io thread only
  // Counts upgrade attempts that got past a refusal, forbidden ones included; each attempt's value
  // is its stream index.
  std::size_t push_count = 0;
  std::map<std::size_t, std::size_t> push_closes;  // connection -> close payload size
  // One per connection; each closes its socket when shut runs. They hold weak pointers, so a
  // finished connection's entry does nothing.
  std::vector<std::function<void()>> closers;      // io thread only
  bool push_muted = false;                         // io thread only
  bool push_refused = false;                       // io thread only
  std::vector<StallRule> stalls;                   // io thread only
  std::list<std::shared_ptr<HeldRequest>> held;    // io thread only
  std::size_t held_count = 0;                      // under mu
  // Set once by shut; a request let go from a stall checks it before replying.
  bool stopped = false;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer lifetime{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  // Everything here runs on the constructing thread before the io thread starts, so nothing shared
  // is yet in use.
  Impl(PlatformOptions o, const testkit::tls::TestCa* ca) : opts(std::move(o)) {
    if (opts.tls) {
      if (ca == nullptr) throw std::invalid_argument("a TLS platform needs the test CA");
      const auto& id = opts.untrusted_certificate ? ca->untrusted_server() : ca->server();
      const std::string cert = testkit::tls::read_file(id.cert), key = testkit::tls::read_file(id.key);
      ssl.use_certificate_chain(asio::buffer(cert));
      ssl.use_private_key(asio::buffer(key), asio::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(ssl.native_handle(), &Impl::select_alpn, this);
    }
    if (opts.market) {
      exchange = std::make_unique<Exchange>(std::move(*opts.market));
      opts.market.reset();
      // The account switch checks opts.accounts, so with a market only the market's ids are
      // accepted.
      opts.accounts = exchange->account_ids();
    }
    // Port 0 in opts lets the system choose a port; the port actually bound is read back into
    // port.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opts.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    lifetime.expires_after(opts.lifetime);
    // The timer's expiry shuts the platform down; shut cancels it, and cancelling gives an error
    // code, so that path does nothing.
    lifetime.async_wait([this](beast::error_code ec) {
      if (!ec) shut();
    });
    // The io thread is started last, so the acceptor, the timer and the spawned accept loop are
    // all in place before any handler runs.
    thread = std::thread([this] { ioc.run(); });
  }

  // The protocols each TLS hello offered, by connection, until its handshake is done (io thread).
  std::map<const SSL*, std::vector<std::string>> alpn_offers;
  std::size_t connection_count = 0;  // io thread only

  // An HTTP/1.1 server's choice: "http/1.1" when the client offers it, else no protocol.
  static int select_alpn(SSL* s, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offered;
    int chosen = SSL_TLSEXT_ERR_NOACK;
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
      if (offered.back() == "http/1.1" && chosen != SSL_TLSEXT_ERR_OK) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        chosen = SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
    // The offers are stored by SSL pointer, so connection can collect them once the handshake
    // finishes.
    self->alpn_offers[s] = std::move(offered);
    return chosen;
  }

  // Runs on the io thread, posted by stop or fired by the lifetime timer. Closing the acceptor
  // ends accept_loop, the closers close every connection's socket, cancelling wake lets each
  // writer loop run, and ioc.stop makes run return so the thread can be joined. The stopped flag
  // makes a second call do nothing.
  void shut() {
    if (stopped) return;
    stopped = true;
    beast::error_code ec;
    acceptor.close(ec);
    lifetime.cancel();
    for (auto& c : closers) c();
    closers.clear();
    for (auto& l : live) l->wake.cancel();
    ioc.stop();
  }

  // Stamps both a monotonic time and wall-clock milliseconds. The copy is stored under mu and the
  // notify comes after unlocking, so wait_requests wakes and sees it; the on_request callback runs
  // on the io thread outside the lock.
  void record(RecordedRequest& r) {
    r.received_at = std::chrono::steady_clock::now();
    r.received_unix_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    {
      std::lock_guard lock(mu);
      recorded.push_back(r);
    }
    cv.notify_all();
    if (opts.on_request) opts.on_request(r);
  }

  // Holds a request while a stall covers its path (connection, which owns the path).
  awaitable<void> hold_if_stalled(std::string path) {
    const StallRule* rule = nullptr;
    for (const auto& s : stalls) {
      if (path.starts_with(s.prefix)) rule = &s;
    }
    if (rule == nullptr) co_return;
    auto h = std::make_shared<HeldRequest>(ioc);
    h->path = std::move(path);
    h->timer.expires_after(rule->duration.value_or(opts.lifetime));
    held.push_back(h);
    {
      std::lock_guard lock(mu);
      ++held_count;
    }
    cv.notify_all();
    co_await h->timer.async_wait(asio::as_tuple(use_awaitable));
    held.remove(h);
    {
      std::lock_guard lock(mu);
      --held_count;
    }
    cv.notify_all();
  }

  // Each accepted socket gets its own connection coroutine; the loop ends when shut closes the
  // acceptor and the accept fails.
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      if (opts.tls) {
        asio::co_spawn(ioc, connection(std::make_shared<Tls>(std::move(sock), ssl)), asio::detached);
      } else {
        asio::co_spawn(ioc, connection(std::make_shared<Plain>(std::move(sock))), asio::detached);
      }
    }
  }

  // A key's replies are used in turn, and the last one repeats once they run out: with [A, B],
  // calls give A, B, B, B. An absent or empty list gives nullopt and leaves reply_turn untouched.
  std::optional<Reply> scripted(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = opts.replies.find(key);
    if (it == opts.replies.end() || it->second.empty()) return std::nullopt;
    std::size_t& turn = reply_turn[key];
    const Reply r = it->second[std::min(turn, it->second.size() - 1)];
    ++turn;
    return r;
  }

  bool has_session(const RecordedRequest& r) { return !session_of(r).empty(); }

  // The request's login (its DXTSESSION value), or empty when it has none the platform gave out.
  std::string session_of(const RecordedRequest& r) {
    // The cookie must be present and among the tokens the login handed out, so a DXTSESSION value
    // the platform never issued counts as no login.
    const auto c = cookies_of(r);
    auto it = c.find("DXTSESSION");
    std::lock_guard lock(mu);
    return it != c.end() && sessions.count(it->second) > 0 ? it->second : std::string();
  }

  // Empty when there is no market or the login is unknown; only a market login gets an entry.
  std::string account_of_session(const std::string& session) {
    std::lock_guard lock(mu);
    auto it = session_account.find(session);
    return it == session_account.end() ? std::string() : it->second;
  }

  // Queues pushes on the open streams of a login (io thread).
  void deliver(const std::string& session, const std::vector<Push>& pushes) {
    // A push with an empty account reaches every stream of the login; otherwise only the streams
    // now on that account. Cancelling wake makes each stream's writer send at once.
    for (const auto& p : pushes) {
      for (auto& l : live) {
        if (l->done || l->session != session || (!p.account.empty() && l->account != p.account)) continue;
        l->outbox.push_back(p.frame);
        l->wake.cancel();
      }
    }
  }

  // The Secure attribute is added only when serving TLS.
  std::string cookie_attributes() const { return opts.tls ? "; Path=/; Secure; HttpOnly" : "; Path=/; HttpOnly"; }

  Reply answered(const std::string& session, Answer a) {
    // The pushes are queued before the reply is built, while the delay holds back only the HTTP
    // answer, so the stream may carry them before the client gets its reply.
    deliver(session, a.pushes);
    Reply r = status(a.status, std::move(a.body));
    r.delay = a.delay;
    return r;
  }

  // The market's paths; nullopt for a path it does not serve.
  std::optional<Reply> traded(const RecordedRequest& r, const std::string& session) {
    if (r.method == "POST" && r.path == "/api/orders/single") {
      return answered(session, exchange->place_order(r.body));
    }
    if (r.method == "DELETE" && r.path == "/api/orders/cancel") {
      return answered(session, exchange->cancel_order(r.query_value("accountId").value_or(""),
                                                      r.query_value("orderChainId").value_or("")));
    }
    if (r.method == "POST" && r.path == "/api/positions/close") {
      // Closing a position also gets the login's current account alongside the request body.
      return answered(session, exchange->close_position(r.body, account_of_session(session)));
    }
    if (r.method == "GET" && r.path == "/api/suggest") {
      return answered(session, exchange->suggest(r.query_value("text").value_or("")));
    }
    if (r.method == "GET" && r.path == "/api/instruments/info") {
      return answered(session, exchange->instrument_info(r.query_value("symbol").value_or("")));
    }
    if (r.method == "PUT" && r.path == "/api/marketdata") {
      return answered(session, exchange->subscribe_quotes(r.body));
    }
    // Read once for the three locate paths below; an absent key gives an empty id, as it does for
    // the other parameters here.
    const std::string locate_account = r.query_value("accountId").value_or("");
    if (r.method == "POST" && r.path == "/api/shortlocate/issue") {
      return answered(session, exchange->issue_locate(locate_account, r.query_value("symbol").value_or(""),
                                                      r.query_value("quantity").value_or("")));
    }
    if (r.method == "POST" && r.path == "/api/shortlocate/accept") {
      return answered(session,
                      exchange->accept_locate(locate_account, r.query_value("shortLocateOrderId").value_or("")));
    }
    if (r.method == "POST" && r.path == "/api/shortlocate/decline") {
      return answered(session, exchange->decline_locate(locate_account, r.query_value("locateId").value_or("")));
    }
    return std::nullopt;
  }

  static Reply status(int code, std::string body) {
    Reply r;
    r.status = code;
    r.body = std::move(body);
    return r;
  }

  // The platform's own behaviour for a request no script answers.
  Reply built_in(const RecordedRequest& r) {
    // Each visit to the root page sets a fresh JSESSIONID, and a later login is refused without
    // that cookie.
    if (r.method == "GET" && r.path == "/") {
      Reply page;
      page.content_type = "text/html;charset=UTF-8";
      page.body = opts.login_page ? *opts.login_page
                                  : "<!DOCTYPE html><html><head><meta name=\"csrf\" content=\"" + opts.csrf_token +
                                        "\"></head><body>DXtrade</body></html>";
      page.headers.emplace_back("Set-Cookie", "JSESSIONID=" + random_token() + cookie_attributes());
      return page;
    }
    if (!r.path.starts_with("/api/")) return status(404, "not found");
    // The JSON content type is required only when a POST, PUT or similar request carries a body,
    // so an empty body passes without one.
    if (r.method != "GET" && r.method != "DELETE" && !r.body.empty()) {
      const auto ct = r.header("Content-Type");
      if (!ct || ct->find("application/json") == std::string::npos) return status(415, "unsupported content type");
    }
    // Comparing optionals means an absent header and any other value both get 403.
    if (r.header("X-Requested-With") != std::optional<std::string>("XMLHttpRequest")) return status(403, "forbidden");
    if (r.path == "/api/auth/login") {
      if (r.method != "POST") return status(405, "method not allowed");
      if (!cookies_of(r).count("JSESSIONID")) return status(403, "{\"error\":\"no session\"}");
      std::string user, pass;
      // The body is JSON: texts may hold escaped quotes and backslashes.
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object()) {
        if (auto u = body.find("username"); u != body.end() && u->is_string()) user = u->get<std::string>();
        if (auto p = body.find("password"); p != body.end() && p->is_string()) pass = p->get<std::string>();
      }
      // A body that is not a JSON object leaves both texts empty, and they are compared as they
      // are.
      if (user != opts.username || pass != opts.password) {
        return status(200, R"({"loginInfoTO":{"successful":false,"reason":"INVALID_CREDENTIALS"}})");
      }
      const std::string token = random_token();
      {
        std::lock_guard lock(mu);
        sessions.insert(token);
        // With a market, a new login starts on the market's current account, or else its first
        // one.
        if (exchange) session_account[token] = exchange->first_account();
      }
      Reply ok = status(200, R"({"loginInfoTO":{"successful":true}})");
      ok.headers.emplace_back("Set-Cookie", "DXTSESSION=" + token + cookie_attributes());
      return ok;
    }
    const std::string session = session_of(r);
    if (session.empty()) return status(401, "{\"error\":\"not logged in\"}");
    // The CSRF check comes after the login check, so a request with neither gets 401 rather than
    // 403.
    if (r.header("X-CSRF-Token") != std::optional<std::string>(opts.csrf_token))
      return status(403, "{\"error\":\"csrf\"}");
    if (r.path == "/api/accounts/switch") {
      const auto id = r.query_value("accountId").value_or("");
      // The id must be among opts.accounts, which with a market holds the market's ids.
      if (std::find(opts.accounts.begin(), opts.accounts.end(), id) == opts.accounts.end()) {
        return status(400, "{\"error\":\"unknown account\"}");
      }
      if (exchange) {
        if (auto refused = exchange->switch_refusal(id)) return answered(session, std::move(*refused));
      }
      // Success has an empty body and sets DXTACCOUNT without HttpOnly or Secure.
      Reply ok = status(200, "");
      ok.headers.emplace_back("Set-Cookie", "DXTACCOUNT=" + id + "; Path=/");
      if (exchange) {
        bool moved = false;
        {
          std::lock_guard lock(mu);
          // Only a real move sends the switched frame; switching to the current account changes
          // nothing on the streams.
          moved = session_account[session] != id;
          session_account[session] = id;
        }
        if (moved) {
          // The login's streams move to the new account first, so the deliver below, aimed at that
          // account, reaches them.
          for (auto& l : live) {
            if (l->session == session) l->account = id;
          }
          deliver(session, {{id, exchange->switched_frame(id)}});
        }
      }
      return ok;
    }
    if (exchange) {
      if (auto reply = traded(r, session)) return *reply;
    }
    // Any other /api path with a login and a good CSRF token answers 200 with "{}".
    return status(200, "{}");
  }

  template <class Stream>
  awaitable<void> connection(std::shared_ptr<Stream> stream) {
    closers.push_back([weak = std::weak_ptr<Stream>(stream)] {
      if (auto s = weak.lock()) {
        beast::error_code ec;
        beast::get_lowest_layer(*s).socket().close(ec);
      }
    });
    // Numbered on the io thread, so the numbers follow accept order and
    // RecordedRequest::connection tells requests of one socket apart.
    const std::size_t connection_no = connection_count++;
    std::vector<std::string> alpn_offered;
    try {
      if constexpr (std::is_same_v<Stream, Tls>) {
        auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
        // The offers are taken out before the handshake error is checked, so a failed handshake
        // still leaves no entry behind in alpn_offers.
        if (auto it = alpn_offers.find(stream->native_handle()); it != alpn_offers.end()) {
          alpn_offered = std::move(it->second);
          alpn_offers.erase(it);
        }
        if (hec) co_return;
      }
      // The buffer lives across requests, so bytes of a pipelined next request read with this one
      // are kept for the next parse.
      beast::flat_buffer buffer;
      for (;;) {
        // A Beast parser handles one message only, so each request gets a new one; the body limit
        // is 16 MiB.
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 << 20);
        auto [rec, n] = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(use_awaitable));
        if (rec) co_return;
        auto req = parser.release();
        RecordedRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        const auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        if (q != std::string::npos) r.query = r.target.substr(q + 1);
        for (const auto& f : req.base()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = req.body();
        r.connection = connection_no;
        r.alpn_offered = alpn_offered;
        record(r);
        // Checking for an empty rule list first skips the coroutine when nothing is stalled.
        if (!stalls.empty()) {
          co_await hold_if_stalled(r.path);
          // A request let go because the platform is shutting down gets no reply.
          if (stopped) co_return;
        }
        // A scripted reply for the upgrade's key wins, so a script for "GET /client/connector"
        // answers as plain HTTP instead of opening a stream.
        if (websocket::is_upgrade(req) && !scripted_exists(r.method + " " + r.path)) {
          co_await push_session(stream, std::move(req), r);
          co_return;
        }
        Reply reply = scripted(r.method + " " + r.path).value_or(Reply{});
        // scripted has already advanced the turn; without a script the default Reply is replaced
        // by the built-in answer.
        if (!scripted_exists(r.method + " " + r.path)) reply = built_in(r);
        // A stalled reply never answers: the connection waits out the lifetime, or until shut
        // closes its socket, and then ends.
        if (reply.stall) {
          asio::steady_timer t(ioc);
          t.expires_after(opts.lifetime);
          co_await t.async_wait(asio::as_tuple(use_awaitable));
          co_return;
        }
        if (reply.delay.count() > 0) {
          asio::steady_timer t(ioc);
          t.expires_after(reply.delay);
          co_await t.async_wait(asio::as_tuple(use_awaitable));
        }
        // The reply reuses the request's HTTP version, and the status is passed through as a
        // number.
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::server, "dxtrade-test");
        res.set(http::field::content_type, reply.content_type);
        for (const auto& [k, v] : reply.headers) res.insert(k, v);
        if (reply.gzip) {
          res.set(http::field::content_encoding, "gzip");
          res.body() = gzip(reply.body);
        } else {
          res.body() = reply.body;
        }
        // Keep-alive follows the request, so after a reply to a closing request the loop ends.
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(*stream, res, asio::as_tuple(use_awaitable));
        if (wec || !res.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
    }
  }

  // An empty reply list counts as no script, just as in scripted.
  bool scripted_exists(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = opts.replies.find(key);
    return it != opts.replies.end() && !it->second.empty();
  }

  // The reader of a push stream: answers pings (Beast does), records the client's close. Spawned,
  // so it takes pointers, never references: the stream and the flag are push_session's, which
  // waits for `*done` before they go.
  template <class Ws>
  awaitable<void> push_reader(Ws* ws, bool* done, std::shared_ptr<LiveStream> stream_state) {
    beast::flat_buffer b;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(use_awaitable));
      b.consume(b.size());
      if (ec) {
        // websocket::error::closed means the client sent a close frame. Its size is recorded as 0
        // for a close without a code, otherwise 2 bytes of code plus the reason, so code 1000 with
        // reason "bye" gives 5. Other errors record nothing.
        if (ec == websocket::error::closed) {
          std::lock_guard lock(mu);
          const auto& reason = ws->reason();
          push_closes[stream_state->index] =
              reason.code == websocket::close_code::none ? 0 : 2 + reason.reason.size();
        }
        cv.notify_all();
        break;
      }
    }
    *done = true;
    stream_state->done = true;
    stream_state->wake.cancel();
  }

  // Awaited at once by connection, which owns the recorded request.
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
  template <class Stream>
  awaitable<void> push_session(std::shared_ptr<Stream> stream, http::request<http::string_body> req,
                               const RecordedRequest& r) {
    using Ws = websocket::stream<Gate<Stream>>;
    // A refused upgrade gets 503 before an index is taken, so push_connections does not count it.
    if (push_refused) {
      http::response<http::string_body> res{http::status::service_unavailable, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "push stream unavailable";
      res.prepare_payload();
      co_await http::async_write(*stream, res, asio::as_tuple(use_awaitable));
      co_return;
    }
    std::size_t index;
    PushScript script;
    {
      std::lock_guard lock(mu);
      // The index is taken before the query and login checks, so scripts pair with upgrade
      // attempts in order, forbidden ones included.
      index = push_count++;
      if (index < opts.push_scripts.size()) script = opts.push_scripts[index];
    }
    cv.notify_all();
    // The upgrade must name /client/connector with both Atmosphere parameters exactly as checked,
    // and carry a login the platform issued.
    const bool query_ok = r.path == "/client/connector" && r.query_value("X-Atmosphere-Transport") == "websocket" &&
                          r.query_value("X-Atmosphere-TrackMessageSize") == "true";
    if (!query_ok || !has_session(r)) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.body() = "forbidden";
      res.prepare_payload();
      co_await http::async_write(*stream, res, asio::as_tuple(use_awaitable));
      co_return;
    }
    // The WebSocket runs over a Gate that reads push_muted, so mute_push silences every open
    // stream at its next read or write.
    Ws ws(*stream, &push_muted);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
    if (aec) co_return;
    ws.text(true);
    bool done = false;
    auto stream_state = std::make_shared<LiveStream>(ioc);
    stream_state->index = index;
    // The stream takes its login's current account, which is empty without a market, so
    // account-aimed pushes do not reach it then.
    stream_state->session = session_of(r);
    stream_state->account = account_of_session(stream_state->session);
    live.push_back(stream_state);
    asio::co_spawn(ioc, push_reader(&ws, &done, stream_state), asio::detached);
    if (script.send_tracking_id) {
      // The tracking frame is "<length>|<id>|30|X|"; an id "abc" gives "3|abc|30|X|", with the
      // length counted in bytes.
      const std::string first = std::to_string(opts.tracking_id.size()) + "|" + opts.tracking_id + "|30|X|";
      co_await ws.async_write(asio::buffer(first), asio::as_tuple(use_awaitable));
    }
    // The opening frame is sent only with a market, and only if the reader has not already ended.
    if (exchange && !done) {
      const std::string opening = exchange->opening_frame(stream_state->account);
      co_await ws.async_write(asio::buffer(opening), asio::as_tuple(use_awaitable));
    }
    for (const auto& step : script.steps) {
      if (done) break;
      // Frame writes text, Pause sleeps, Close sends a normal close frame, and any other kind
      // closes the TCP socket; the last two end the script.
      if (step.kind == PushStep::Kind::Frame) {
        auto [ec, n] = co_await ws.async_write(asio::buffer(step.text), asio::as_tuple(use_awaitable));
        if (ec) break;
      } else if (step.kind == PushStep::Kind::Pause) {
        asio::steady_timer t(ioc);
        t.expires_after(step.pause);
        co_await t.async_wait(asio::as_tuple(use_awaitable));
      } else if (step.kind == PushStep::Kind::Close) {
        co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
        break;
      } else {
        beast::error_code ec;
        beast::get_lowest_layer(*stream).socket().close(ec);
        break;
      }
    }
    // Send what the login's requests push, until the reader is done (client close, reset or
    // platform stop).
    while (!done) {
      // An ending is acted on only here, after the scripted steps. CloseFrame sends the given code
      // and reason. Reset sets a zero linger so that closing sends a TCP RST, and otherwise both
      // directions are shut down before closing.
      if (stream_state->ending) {
        const auto end = *stream_state->ending;
        if (end.how == PushEnd::CloseFrame) {
          websocket::close_reason why(static_cast<websocket::close_code>(end.code));
          why.reason = end.reason;
          co_await ws.async_close(why, asio::as_tuple(use_awaitable));
        } else {
          beast::error_code ec;
          auto& socket = beast::get_lowest_layer(*stream).socket();
          if (end.how == PushEnd::Reset) {
            socket.set_option(asio::socket_base::linger(true, 0), ec);
          } else {
            socket.shutdown(tcp::socket::shutdown_both, ec);
          }
          socket.close(ec);
        }
        break;
      }
      // With a market, a quiet second adds a figures frame; without one the wait lasts a day and
      // ends only by cancellation. A cancelled wait returns an error, so no figures are added when
      // a push, an ending or a stop woke the writer.
      if (stream_state->outbox.empty()) {
        // With a market the account's figures go out every second, as the platform keeps them
        // current; a quiet stream would leave a client waiting for its next frame.
        stream_state->wake.expires_after(exchange ? std::chrono::seconds(1) : std::chrono::hours(24));
        auto [wec] = co_await stream_state->wake.async_wait(asio::as_tuple(use_awaitable));
        if (!wec && exchange && !done && stream_state->outbox.empty()) {
          auto figures = exchange->metrics_frame(stream_state->account);
          if (!figures.empty()) stream_state->outbox.push_back(std::move(figures));
        }
        continue;
      }
      // The frame is moved out before the pop, because the deque element is gone after pop_front.
      const std::string frame = std::move(stream_state->outbox.front());
      stream_state->outbox.pop_front();
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(use_awaitable));
      if (ec) break;
    }
    // Marking done and leaving live stops deliver and push from queuing further frames on this
    // stream.
    stream_state->done = true;
    live.remove(stream_state);
    if (!done) {  // a failed write: the reader ends with the connection
      beast::error_code ec;
      beast::get_lowest_layer(*stream).socket().close(ec);
    }
    // The reader still holds pointers to ws and done in this frame, so the coroutine may not
    // return before the reader ends; the wait is re-armed because a cancel may come before the
    // reader is done.
    while (!done) {
      stream_state->wake.expires_after(std::chrono::hours(24));
      co_await stream_state->wake.async_wait(asio::as_tuple(use_awaitable));
    }
  }
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
};

// The CA supplies the server certificate and key when opts.tls is set.
Platform::Platform(PlatformOptions options, const testkit::tls::TestCa& ca)
    : impl_(std::make_unique<Impl>(std::move(options), &ca)) {}

// Without a CA, a TLS option makes Impl's constructor throw std::invalid_argument.
Platform::Platform(PlatformOptions options) : impl_(std::make_unique<Impl>(std::move(options), nullptr)) {}

Platform::~Platform() { stop(); }

// Once joined the thread is not joinable, so later calls, the destructor's included, do nothing.
// shut is posted so it runs on the io thread, and the join waits for ioc.run to return.
void Platform::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [this] { impl_->shut(); });
  impl_->thread.join();
}

std::uint16_t Platform::port() const { return impl_->port; }

std::string Platform::base_url(const std::string& host) const {
  return (impl_->opts.tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

// Returns a copy taken under mu, so the caller can read it while the io thread keeps recording.
std::vector<RecordedRequest> Platform::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Matches the method and the path exactly; the path holds no query string.
std::vector<RecordedRequest> Platform::requests(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// record notifies after each request, and the count is taken under mu; the result is false when
// the timeout passes first.
bool Platform::wait_requests(const std::string& method, const std::string& path, std::size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->recorded) count += r.method == method && r.path == path;
    return count >= n;
  });
}

// Counts upgrade attempts past a refusal, including those answered 403.
std::size_t Platform::push_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->push_count;
}

bool Platform::wait_push_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->push_count >= n; });
}

// Posted to the io thread; the frame goes to the first open stream with index i, and is dropped
// when no such stream is open.
void Platform::push(std::size_t i, std::string frame) {
  asio::post(impl_->ioc, [impl = impl_.get(), i, frame = std::move(frame)]() mutable {
    for (auto& l : impl->live) {
      if (l->index != i || l->done) continue;
      l->outbox.push_back(std::move(frame));
      l->wake.cancel();
      return;
    }
  });
}

// Only close frames sent by the client are recorded, so a dropped or reset connection never
// satisfies this.
bool Platform::wait_push_close(std::size_t i, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->push_closes.count(i) > 0; });
}

// The size counts the 2-byte code plus the reason, or 0 for a close that carried no code.
std::optional<std::size_t> Platform::push_close_payload(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->push_closes.find(i);
  if (it == impl_->push_closes.end()) return std::nullopt;
  return it->second;
}

}  // namespace testkit::dxtrade

namespace testkit::dxtrade {

// Marks every open stream; a stream still in its scripted steps acts on the ending only after
// them.
void Platform::end_push_streams(PushEnd how, std::uint16_t code, std::string reason) {
  asio::post(impl_->ioc, [impl = impl_.get(), how, code, reason = std::move(reason)] {
    for (auto& l : impl->live) {
      if (l->done) continue;
      l->ending = LiveStream::Ending{how, code, reason};
      l->wake.cancel();
    }
  });
}

// Affects upgrades read after the post runs; streams already open stay.
void Platform::refuse_push(bool on) {
  asio::post(impl_->ioc, [impl = impl_.get(), on] { impl->push_refused = on; });
}

// Takes effect at each stream's next Gate operation; a write already handed to the next layer
// still completes.
void Platform::mute_push(bool on) {
  asio::post(impl_->ioc, [impl = impl_.get(), on] { impl->push_muted = on; });
}

// Applies to requests read after the post runs; a request already past its stall check is not
// held.
void Platform::stall(std::string path_prefix, std::optional<std::chrono::milliseconds> duration) {
  asio::post(impl_->ioc, [impl = impl_.get(), prefix = std::move(path_prefix), duration]() mutable {
    impl->stalls.push_back(StallRule{std::move(prefix), duration});
  });
}

// Without a prefix all rules go and every held request is let go. With one, only rules of exactly
// that prefix go, but every held request whose path starts with it is let go: release("/api")
// keeps a rule "/api/orders" yet frees a request held on "/api/orders/single".
void Platform::release(std::optional<std::string> path_prefix) {
  asio::post(impl_->ioc, [impl = impl_.get(), prefix = std::move(path_prefix)] {
    std::erase_if(impl->stalls, [&](const StallRule& r) { return !prefix || r.prefix == *prefix; });
    for (auto& h : impl->held) {
      if (!prefix || h->path.starts_with(*prefix)) h->timer.cancel();
    }
  });
}

// Read under mu; hold_if_stalled changes the count on the io thread.
std::size_t Platform::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held_count;
}

bool Platform::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->held_count >= n; });
}

namespace {

// Splits on runs of whitespace, so "  stall /api  2m " gives ["stall", "/api", "2m"].
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Needs exactly two words, the second exactly "on" or "off"; anything else gives nullopt.
std::optional<bool> on_off(const std::vector<std::string>& w) {
  if (w.size() != 2) return std::nullopt;
  if (w[1] == "on") return true;
  if (w[1] == "off") return false;
  return std::nullopt;
}

// "90", "90s", "500ms", "5m", "1h" (a bare number counts seconds).
std::optional<std::chrono::milliseconds> duration_of(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // At most 9 digits keeps n times 3600000 far inside long long. "500ms" gives 500, "2m" gives
  // 120000, and "0s" is refused below, as is "1.5s", whose unit is ".5s".
  if (digits == 0 || digits > 9) return std::nullopt;
  const long long n = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  long long ms = 0;
  if (unit.empty() || unit == "s") {
    ms = n * 1000;
  } else if (unit == "ms") {
    ms = n;
  } else if (unit == "m") {
    ms = n * 60000;
  } else if (unit == "h") {
    ms = n * 3600000;
  } else {
    return std::nullopt;
  }
  if (ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::string control_help() {
  return "  push-close CODE [REASON]   end every open push stream with a close frame (CODE 1000-4999);\n"
         "                             1006 ends it without a close frame, as push-drop does\n"
         "  push-drop                  end every open push stream's TCP connection without a close frame\n"
         "  push-reset                 reset every open push stream's TCP connection (RST)\n"
         "  push-refuse on|off         refuse push-stream upgrades with 503 while on\n"
         "  push-mute on|off           push streams send nothing and answer no ping while on; new\n"
         "                             upgrades are read but not answered\n"
         "  stall PATH-PREFIX [DUR]    hold the replies of requests whose path starts with PATH-PREFIX,\n"
         "                             for DUR (\"500ms\", \"20s\", \"2m\") or until released; the platform\n"
         "                             acts on a held request only when it is let go\n"
         "  release [PATH-PREFIX]      end the stalls of PATH-PREFIX (all without one), let go what they hold\n"
         "  Blank lines and lines starting with # are ignored.\n";
}

// Returns nullopt for an accepted, blank or comment line, and an error text otherwise; accepted
// commands only post work to the io thread.
std::optional<std::string> Platform::control(std::string_view line) {
  const auto w = words_of(line);
  if (w.empty() || w[0].starts_with("#")) return std::nullopt;
  const std::string& cmd = w[0];
  if (cmd == "push-close") {
    if (w.size() < 2) return "push-close needs a close code";
    // One to four decimal digits only, so a sign or a larger number is refused before std::stol.
    if (w[1].empty() || w[1].size() > 4 || w[1].find_first_not_of("0123456789") != std::string::npos) {
      return "push-close: bad code " + w[1];
    }
    const long value = std::stol(w[1]);
    // 1006 cannot be sent in a close frame, so it becomes a drop with no close frame.
    if (value == 1006) {
      end_push_streams(PushEnd::Drop);
      return std::nullopt;
    }
    // Besides anything outside 1000 to 4999, the codes 1004, 1005 and 1015 are refused.
    if (value < 1000 || value > 4999 || value == 1004 || value == 1005 || value == 1015) {
      return "push-close: " + w[1] + " cannot be sent in a close frame";
    }
    std::string reason;
    // The reason words are joined with single spaces, so runs of spaces in the line collapse.
    for (std::size_t i = 2; i < w.size(); ++i) reason += (i > 2 ? " " : "") + w[i];
    // A close payload holds at most 125 bytes, and 2 of them carry the code.
    if (reason.size() > 123) return "push-close: the reason is longer than 123 bytes";
    end_push_streams(PushEnd::CloseFrame, static_cast<std::uint16_t>(value), reason);
    return std::nullopt;
  }
  if (cmd == "push-drop" || cmd == "push-reset") {
    if (w.size() != 1) return cmd + " takes no argument";
    end_push_streams(cmd == "push-drop" ? PushEnd::Drop : PushEnd::Reset);
    return std::nullopt;
  }
  if (cmd == "push-refuse" || cmd == "push-mute") {
    const auto on = on_off(w);
    if (!on) return cmd + " needs on or off";
    if (cmd == "push-refuse") {
      refuse_push(*on);
    } else {
      mute_push(*on);
    }
    return std::nullopt;
  }
  if (cmd == "stall") {
    // The prefix must start with "/", and the optional third word is a duration; without one the
    // stall holds until released.
    if (w.size() < 2 || w.size() > 3 || !w[1].starts_with("/")) return "stall needs a path prefix starting with /";
    std::optional<std::chrono::milliseconds> d;
    if (w.size() == 3) {
      d = duration_of(w[2]);
      if (!d) return "stall: bad duration " + w[2];
    }
    stall(w[1], d);
    return std::nullopt;
  }
  if (cmd == "release") {
    if (w.size() > 2) return "release takes at most a path prefix";
    // No second word releases every stall.
    release(w.size() == 2 ? std::optional<std::string>(w[1]) : std::nullopt);
    return std::nullopt;
  }
  return "unknown command " + cmd;
}

}  // namespace testkit::dxtrade
