// Asynchronous client: the socket is read by a task on the runtime, requests are coroutines.

#include "platform/tws/async_client.hpp"

#include "address.hpp"
#include "requests.hpp"
#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>

namespace platform::tws {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace detail {

namespace {

// Whole seconds read as "5 s"; anything else stays in milliseconds, so 1500 ms reads "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Socket writer for the asynchronous client: every socket and queue operation runs on strand_,
// while send() and close() may be called from any thread and touch only the atomic closed_ before
// posting work to the strand.
class AsioTransport : public Transport, public std::enable_shared_from_this<AsioTransport> {
 public:
  explicit AsioTransport(asio::strand<asio::any_io_executor> strand) : strand_(strand), socket_(strand) {}

  // Never waits: frames are queued for the strand's writer.
  std::optional<SendFailure> send(std::string frame, const std::atomic<bool>* hold, bool) override {
    // send() never blocks, so its last argument is not used; a closed transport or a raised hold
    // flag refuses the frame at once, before anything is queued.
    if (closed_.load()) return SendFailure{Error(ErrorKind::Closed, "TWS connection is closed")};
    if (hold && hold->load()) return SendFailure{orders_stopped_error()};
    // The posted job keeps the transport alive and checks closed_ again, because close() may run
    // between the post and the job; a frame posted then is dropped. writing_ keeps a single
    // async_write in flight, so frames leave whole and in order.
    asio::post(strand_, [self = shared_from_this(), f = std::move(frame)]() mutable {
      if (self->closed_.load()) return;
      self->out_.push_back(std::move(f));
      if (!self->writing_) self->write_next();
    });
    return std::nullopt;
  }

  void close() override {
    // exchange makes close idempotent; shutdown and close run on the strand so they never overlap
    // a write or read started there, and their errors are ignored.
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.shutdown(tcp::socket::shutdown_both, ec);
      self->socket_.close(ec);
    });
  }

  tcp::socket& socket() { return socket_; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  bool closed() const { return closed_.load(); }

 private:
  // The write uses out_.front() as its buffer and pops it only in the completion handler;
  // push_back on a deque keeps references to existing elements valid, so frames queued meanwhile
  // do not move it.
  void write_next() {
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(out_.front()),
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          self->out_.pop_front();
          // After a write error the queued frames are discarded and writing_ is cleared, so a
          // later frame would start a fresh write.
          if (ec) {
            self->writing_ = false;
            self->out_.clear();
            return;  // the reader reports the lost connection
          }
          if (self->out_.empty())
            self->writing_ = false;
          else
            self->write_next();
        }));
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::socket socket_;
  std::deque<std::string> out_;
  bool writing_ = false;
  std::atomic<bool> closed_{false};
};

// Frames are delivered before each read, so frames already cut during the handshake are handled
// first; deliver_frames returning false ends the loop. Each completed read refreshes the received
// time before its bytes go to the cutter.
asio::awaitable<void> read_loop(std::shared_ptr<Session> session, std::shared_ptr<AsioTransport> t,
                                wire::FrameCutter cutter) {
  std::vector<char> buf(65536);
  for (;;) {
    if (!session->deliver_frames(cutter, *t)) co_return;
    auto [ec, n] = co_await t->socket().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // End of file and other errors get different texts; the warning is logged only when the
    // transport was not closed locally, then the session learns of the end before the transport
    // closes.
    if (ec) {
      std::string why =
          ec == asio::error::eof ? std::string("TWS closed the connection") : "connection to TWS lost: " + ec.message();
      if (!t->closed()) log_warn(why);
      session->on_closed(Error(ErrorKind::Closed, why));
      t->close();
      co_return;
    }
    session->note_received();
    cutter.feed(buf.data(), n);
  }
}

// Runs every 200 ms on the connection strand to let the session expire overdue requests; it holds
// the session only weakly, so it never keeps a dropped client's session alive, and stops once the
// transport closes or the session is gone or disconnected.
asio::awaitable<void> watchdog(std::weak_ptr<Session> weak, std::shared_ptr<AsioTransport> t) {
  asio::steady_timer timer(t->strand());
  while (!t->closed()) {
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto session = weak.lock();
    if (!session || !session->is_connected()) co_return;
    session->check_timeouts(Clock::now());
  }
}

}  // namespace

// Queued items are handed out before the end is reported, so a stream that ended still yields what
// it holds; nullopt comes only once it is both ended and empty. The wait predicate uses a raw
// pointer while s keeps the core alive in the coroutine frame, and the loop checks the queue again
// under the lock after each wake.
asio::awaitable<std::optional<Message>> take_async(std::shared_ptr<StreamCore> s) {
  for (;;) {
    {
      std::lock_guard g(s->m);
      if (!s->queue.empty()) {
        std::optional<Message> m(std::move(s->queue.front()));
        s->queue.pop_front();
        co_return m;
      }
      if (s->ended) co_return std::nullopt;
    }
    auto* core = s.get();
    co_await s->waiters.wait(s->m, [core] { return !core->queue.empty() || core->ended; });
  }
}

}  // namespace detail

using detail::Session;
namespace requests = detail::requests;

// Resolves the address, connects and runs the API handshake, every step but resolution bounded by
// one deadline of handshake_timeout, then hands the socket to a read loop and a watchdog on the
// connection's own strand.
asio::awaitable<tl::expected<std::shared_ptr<AsyncClient>, Error>> AsyncClient::connect(asio::any_io_executor ex,
                                                                                        std::string address,
                                                                                        std::int32_t client_id,
                                                                                        ClientOptions options) {
  using Result = tl::expected<std::shared_ptr<AsyncClient>, Error>;
  auto hp = detail::split_address(address);
  if (!hp) co_return Result(tl::unexpect, hp.error());
  // The connection gets a strand of its own on the underlying pool: on the caller's strand its
  // reads and writes would wait for whatever the caller does next.
  if (auto* outer = ex.target<asio::strand<asio::any_io_executor>>())
    ex = outer->get_inner_executor();
  else if (auto* outer_io = ex.target<asio::strand<asio::io_context::executor_type>>())
    ex = outer_io->get_inner_executor();
  auto strand = asio::make_strand(ex);
  auto t = std::make_shared<detail::AsioTransport>(strand);
  auto session = std::make_shared<Session>(client_id, options);
  auto limit = options.handshake_timeout;
  // One deadline for every step: with a 5 s limit and a connect that takes 2 s, the greeting, the
  // start and all handshake reads share the 3 s left.
  auto deadline = detail::Clock::now() + limit;
  auto own_ex = co_await asio::this_coro::executor;
  // The timer runs on the coroutine's own executor; it is re-armed to the same deadline before
  // each step it races.
  asio::steady_timer timer(own_ex);
  auto timed_out = [&] {
    return Error(ErrorKind::Timeout, "TWS did not complete the API handshake within " + detail::seconds_text(limit));
  };

  tcp::resolver resolver(own_ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (rec)
    co_return Result(tl::unexpect, Error(ErrorKind::Connect, "could not resolve " + hp->host + ": " + rec.message()));

  timer.expires_at(deadline);
  // With the || operator the first operation to finish cancels the other; index 1 means the timer
  // won, so no connection was made in time.
  auto connected = co_await (asio::async_connect(t->socket(), endpoints, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (connected.index() == 1) {
    co_return Result(tl::unexpect, Error(ErrorKind::Timeout, "could not connect to " + address + ": no answer within " +
                                                                 detail::seconds_text(limit)));
  }
  // Alternative 0 holds the connect result tuple; its first element is the error code.
  if (auto cec = std::get<0>(std::get<0>(connected)); cec) {
    co_return Result(tl::unexpect, Error(ErrorKind::Connect, "could not connect to " + address + ": " + cec.message()));
  }
  boost::system::error_code ignored;
  // Nagle is turned off so small request frames go out at once; a failure here is ignored.
  t->socket().set_option(tcp::no_delay(true), ignored);

  // True only when all bytes were written before the deadline; a timeout and a write error both
  // give false, and callers report either as a reset.
  auto write = [&](std::string bytes) -> asio::awaitable<bool> {
    timer.expires_at(deadline);
    auto r = co_await (asio::async_write(t->socket(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
  };

  std::string greeting = wire::handshake_prefix(100, kServerVersion);
  bool greeted = co_await write(std::move(greeting));
  if (!greeted) {
    co_return Result(tl::unexpect, detail::reset_error("sending the greeting"));
  }
  wire::FrameCutter cutter;
  std::vector<char> buf(8192);
  bool done = false;
  // The inner loop drains every whole frame already cut before reading more, since one read can
  // carry several frames and bytes already held may finish the handshake.
  while (!done) {
    for (;;) {
      auto frame = cutter.next();
      // next() fails on a malformed frame, yields an empty optional when more bytes are needed,
      // and a frame otherwise.
      if (!frame) co_return Result(tl::unexpect, Error(ErrorKind::Handshake, frame.error().text()));
      if (!*frame) break;
      auto step = session->handshake_frame(**frame);
      if (step == detail::HandshakeStep::Failed) co_return Result(tl::unexpect, session->handshake_error());
      if (step == detail::HandshakeStep::SendStartApi) {
        auto start = wire::start_api(client_id);
        if (!start) co_return Result(tl::unexpect, start.error());
        auto bytes = std::move(*start);
        bool sent = co_await write(std::move(bytes));
        if (!sent) {
          co_return Result(tl::unexpect, session->handshake_end_error(detail::reset_error("sending the start")));
        }
      }
      // Frames after the last handshake frame stay in cutter and reach the read loop.
      if (step == detail::HandshakeStep::Done) {
        done = true;
        break;
      }
    }
    if (done) break;
    timer.expires_at(deadline);
    auto r = co_await (t->socket().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return Result(tl::unexpect, timed_out());
    auto [ec, n] = std::get<0>(r);
    // End of file and a reset get dedicated texts, and every read failure goes through
    // session->handshake_end_error first.
    if (ec == asio::error::eof) co_return Result(tl::unexpect, session->handshake_end_error(detail::early_eof_error()));
    if (ec == asio::error::connection_reset)
      co_return Result(tl::unexpect, session->handshake_end_error(detail::reset_error({})));
    if (ec) {
      co_return Result(tl::unexpect,
                       session->handshake_end_error(
                           Error(ErrorKind::Handshake, "TWS connection failed during the handshake: " + ec.message())));
    }
    cutter.feed(buf.data(), n);
  }

  // The transport is set before the read loop starts, and the cutter is moved in, so bytes read
  // past the handshake are not lost.
  session->set_transport(t);
  // Both coroutines run on the same strand as the transport's writes, so no socket operation
  // overlaps another.
  asio::co_spawn(strand, detail::read_loop(session, t, std::move(cutter)), asio::detached);
  asio::co_spawn(strand, detail::watchdog(session, t), asio::detached);
  co_return Result(std::make_shared<AsyncClient>(std::move(session)));
}

AsyncClient::AsyncClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}

// The read loop holds its own reference to the session, so the session can outlive this object
// until that loop finishes.
AsyncClient::~AsyncClient() {
  if (session_) session_->close();
}

int AsyncClient::server_version() const { return session_->server_version(); }
std::int32_t AsyncClient::client_id() const { return session_->client_id(); }
bool AsyncClient::is_connected() const { return session_->is_connected(); }
std::vector<std::string> AsyncClient::managed_accounts() const { return session_->accounts_now(); }
std::int32_t AsyncClient::next_order_id() { return session_->next_order_id(); }

tl::expected<AsyncSubscription<DepthItem>, Error> AsyncClient::market_depth(const ContractSpec& contract,
                                                                            std::int32_t rows, bool smart_depth) {
  return requests::as<AsyncSubscription<DepthItem>>(requests::market_depth(*session_, contract, rows, smart_depth));
}

tl::expected<AsyncSubscription<TradeItem>, Error> AsyncClient::tick_by_tick_trades(const ContractSpec& contract,
                                                                                   std::string_view kind,
                                                                                   std::int32_t number_of_ticks,
                                                                                   bool ignore_size) {
  return requests::as<AsyncSubscription<TradeItem>>(
      requests::tick_by_tick_trades(*session_, contract, kind, number_of_ticks, ignore_size));
}

tl::expected<AsyncSubscription<MarketDataItem>, Error> AsyncClient::market_data(const ContractSpec& contract,
                                                                                std::string_view generic_ticks,
                                                                                bool snapshot,
                                                                                bool regulatory_snapshot) {
  return requests::as<AsyncSubscription<MarketDataItem>>(
      requests::market_data(*session_, contract, generic_ticks, snapshot, regulatory_snapshot));
}

tl::expected<AsyncSubscription<PnlItem>, Error> AsyncClient::pnl(std::string_view account,
                                                                 std::string_view model_code) {
  return requests::as<AsyncSubscription<PnlItem>>(requests::pnl(*session_, account, model_code));
}

tl::expected<AsyncSubscription<OrderUpdate>, Error> AsyncClient::order_updates() {
  return requests::as<AsyncSubscription<OrderUpdate>>(requests::order_updates(*session_));
}

tl::expected<AsyncSubscription<AccountSummaryItem>, Error> AsyncClient::account_summary(std::string_view group,
                                                                                        std::string_view tags) {
  return requests::as<AsyncSubscription<AccountSummaryItem>>(requests::account_summary(*session_, group, tags));
}

tl::expected<void, Error> AsyncClient::place_order(std::int32_t order_id, const ContractSpec& contract,
                                                   const OrderTicket& order) {
  // Only the send result is returned: nothing waits for TWS to answer the order.
  return session_->send_checked(wire::place_order(order_id, contract, order), true);
}

// Gathers ContractInfo items until the end marker and skips Notices; a stream that ends first
// yields its error, or a Closed error when it has none. The contract is taken by value so the
// coroutine keeps its own copy.
asio::awaitable<tl::expected<std::vector<ContractInfo>, Error>> AsyncClient::contract_details(ContractSpec contract) {
  using Result = tl::expected<std::vector<ContractInfo>, Error>;
  auto sub = requests::as<AsyncSubscription<ContractDetailsItem>>(requests::contract_details(*session_, contract));
  if (!sub) co_return Result(tl::unexpect, sub.error());
  std::vector<ContractInfo> out;
  for (;;) {
    auto item = co_await sub->next();
    if (!item) break;
    if (auto* d = std::get_if<ContractInfo>(&*item))
      out.push_back(std::move(*d));
    else if (std::holds_alternative<ContractInfoEnd>(*item))
      co_return Result(std::move(out));
  }
  co_return Result(tl::unexpect, sub->error().value_or(Error(ErrorKind::Closed, "TWS connection is closed")));
}

// The first SymbolMatches item is the whole answer; returning drops the subscription, which
// releases the stream.
asio::awaitable<tl::expected<std::vector<SymbolMatch>, Error>> AsyncClient::matching_symbols(std::string pattern) {
  using Result = tl::expected<std::vector<SymbolMatch>, Error>;
  auto sub = requests::as<AsyncSubscription<MatchingSymbolsItem>>(requests::matching_symbols(*session_, pattern));
  if (!sub) co_return Result(tl::unexpect, sub.error());
  for (;;) {
    auto item = co_await sub->next();
    if (!item) break;
    if (auto* m = std::get_if<SymbolMatches>(&*item)) co_return Result(std::move(m->matches));
  }
  co_return Result(tl::unexpect, sub->error().value_or(Error(ErrorKind::Closed, "TWS connection is closed")));
}

}  // namespace platform::tws
