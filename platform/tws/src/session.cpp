// Routing of TWS messages to the streams that wait for them.

#include "session.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace platform::tws::detail {

namespace {

// A line goes to the sinks of spdlog's default logger as it is when the line is written (the
// application sets its own at start-up, a test may set another), named "platform::tws".
void write_line(spdlog::level::level_enum level, const std::string& text) {
  // The default logger is looked up on every call, so a logger swapped in later takes effect at
  // once. The level is checked on the logger first, then on each sink.
  const auto base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  spdlog::details::log_msg msg(spdlog::source_loc{}, "platform::tws", level, text);
  for (auto& sink : base->sinks())
    if (sink->should_log(level)) sink->log(msg);
}

// A cancel stream ends as completed when route sees any of these four statuses for its order id.
bool cancel_ends_with(const std::string& status) {
  return status == "Cancelled" || status == "ApiCancelled" || status == "Filled" || status == "Inactive";
}

// Gives the request name used in Busy and timeout messages. Values outside the switch fall through
// to "request".
const char* kind_name(StreamKind k) {
  switch (k) {
    case StreamKind::OrderUpdates:
      return "order-update";
    case StreamKind::Cancel:
      return "cancel-order";
    case StreamKind::OpenOrders:
      return "open-orders";
    case StreamKind::Positions:
      return "positions";
    case StreamKind::AccountSummary:
      return "account-summary";
    case StreamKind::Pnl:
      return "P&L";
    case StreamKind::MatchingSymbols:
      return "matching-symbols";
    case StreamKind::ContractDetails:
      return "contract-details";
    case StreamKind::Depth:
      return "market-depth";
    case StreamKind::TickByTick:
      return "tick-by-tick";
    case StreamKind::MarketData:
      return "market-data";
  }
  return "request";
}

}  // namespace

void log_info(const std::string& text) { write_line(spdlog::level::info, text); }
void log_warn(const std::string& text) { write_line(spdlog::level::warn, text); }

// ---------------------------------------------------------------------------------------------

void StreamCore::notify_locked() {
  // The caller must hold m. cv wakes take and take_until.
  cv.notify_all();
  waiters.notify_all();
}

// Once the stream has ended the message is dropped and false returned. Each push refreshes
// last_activity, so check_timeouts measures from the latest message. answer_complete clears
// awaiting_answer, so the timeout no longer applies.
bool StreamCore::push(Message msg, bool answer_complete) {
  std::lock_guard g(m);
  if (ended) return false;
  queue.push_back(std::move(msg));
  last_activity = Clock::now();
  if (answer_complete) awaiting_answer = false;
  notify_locked();
  return true;
}

// Only the first finish takes effect, and an earlier error is never replaced. A completed stream
// is one release will not cancel at TWS.
bool StreamCore::finish(std::optional<Error> why, bool answer_complete) {
  std::lock_guard g(m);
  if (ended) return false;
  ended = true;
  if (answer_complete) completed = true;
  awaiting_answer = false;
  if (why && !error) error = std::move(why);
  notify_locked();
  return true;
}

// ---------------------------------------------------------------------------------------------

Session::Session(std::int32_t client_id, ClientOptions options) : client_id_(client_id), options_(options) {}

void Session::set_transport(std::shared_ptr<Transport> t) {
  std::lock_guard g(m_);
  transport_ = std::move(t);
}

HandshakeStep Session::handshake_frame(std::string_view payload) {
  // The first frame must be the server hello. A hello that cannot be decoded clears refusal_, so
  // handshake_error reports an unreadable greeting.
  if (!hello_seen_) {
    auto hello = wire::decode_server_hello(payload);
    if (!hello) {
      refusal_.reset();
      return HandshakeStep::Failed;
    }
    hello_seen_ = true;
    server_version_ = hello->version;
    connection_time_ = hello->connection_time;
    // A version below kServerVersion fails here; handshake_error then reports ServerTooOld because
    // hello_seen_ is set.
    if (server_version_ < kServerVersion) return HandshakeStep::Failed;
    return HandshakeStep::SendStartApi;
  }
  auto d = wire::decode(payload);
  if (!d) {
    log_warn("skipped an undecodable message during the handshake: " + d.error().text());
    return HandshakeStep::Continue;
  }
  if (!d->message) return HandshakeStep::Continue;
  if (auto* n = std::get_if<Notice>(&*d->message)) {
    // A refusal is code 326, or any non-informational code from 500 to 599 sent with id -1, which
    // is about the connection as a whole. Other notices are only logged.
    if (n->code == 326 || (!is_informational(n->code) && n->id == -1 && n->code >= 500 && n->code < 600)) {
      refusal_ = *n;
      return HandshakeStep::Failed;
    }
    log_info("TWS: " + std::to_string(n->code) + " " + n->message);
    return HandshakeStep::Continue;
  }
  if (auto* id = std::get_if<NextValidId>(&*d->message)) {
    // NextValidId is what ends the handshake: the order id is stored and the session marked
    // connected.
    next_order_id_.store(id->order_id);
    note_received();
    connected_.store(true);
    return HandshakeStep::Done;
  }
  if (auto* a = std::get_if<ManagedAccounts>(&*d->message)) {
    // accounts_ is read under m_ by managed_accounts and accounts_now, so it is written under m_
    // too.
    std::lock_guard g(m_);
    accounts_ = a->accounts;
  }
  return HandshakeStep::Continue;
}

Error Session::handshake_error() const {
  // The order of precedence is a recorded refusal, then a too-old version, and otherwise an
  // unreadable greeting.
  if (refusal_) {
    if (refusal_->code == 326) {
      return Error(ErrorKind::ClientIdInUse,
                   "TWS refused client id " + std::to_string(client_id_) +
                       " (error 326: client id already in use): " + refusal_->message +
                       " TWS closes such a connection, so the handshake failed to fill whole buffer.",
                   326);
    }
    return Error(ErrorKind::Handshake,
                 "TWS refused the connection (error " + std::to_string(refusal_->code) + "): " + refusal_->message,
                 refusal_->code);
  }
  if (hello_seen_ && server_version_ < kServerVersion) {
    return Error(ErrorKind::ServerTooOld, "TWS/Gateway speaks API version " + std::to_string(server_version_) +
                                              ", but this client needs version " + std::to_string(kServerVersion) +
                                              " or newer: please update TWS or IB Gateway");
  }
  return Error(ErrorKind::Handshake, "TWS sent an unreadable greeting during the handshake");
}

Error Session::handshake_end_error(const Error& transport_error) const {
  // A refusal outranks the transport error, because TWS closes the connection after refusing and
  // the refusal gives the cause.
  if (refusal_) return handshake_error();
  return transport_error;
}

// ---------------------------------------------------------------------------------------------

Error orders_stopped_error() {
  return Error(ErrorKind::Stopped, "the order requests of this TWS connection have been stopped");
}

bool Session::send(tl::expected<std::string, Error> frame, Error* err, bool order, bool wait) {
  if (!frame) {
    if (err) *err = frame.error();
    return false;
  }
  // Order frames are refused as soon as orders_stopped_ is set, before the connection is even
  // looked at.
  if (order && orders_stopped_.load()) {
    if (err) *err = orders_stopped_error();
    return false;
  }
  std::shared_ptr<Transport> t;
  {
    std::lock_guard g(m_);
    if (closed_) {
      if (err) *err = closed_why_.value_or(Error(ErrorKind::Closed, "TWS connection is closed"));
      return false;
    }
    // The transport is copied under m_ and used after the lock is released, so a slow send does
    // not hold up routing.
    t = transport_;
  }
  if (!t) {
    if (err) *err = Error(ErrorKind::Closed, "TWS connection is closed");
    return false;
  }
  // For order frames, the address of orders_stopped_ is passed along with the frame.
  auto failed = t->send(std::move(*frame), order ? &orders_stopped_ : nullptr, wait);
  if (!failed) return true;
  if (failed->lost) {
    // TWS's reader may hold part of a frame: nothing more can be sent over this connection.
    log_warn(failed->error.text());
    // Every open stream is failed with the send error, and later sends are refused because end_all
    // marks the session closed.
    end_all(failed->error);
    t->close();
  }
  if (err) *err = std::move(failed->error);
  return false;
}

tl::expected<void, Error> Session::send_checked(tl::expected<std::string, Error> frame, bool order, bool wait) {
  Error e;
  if (!send(std::move(frame), &e, order, wait)) return tl::unexpected(std::move(e));
  return {};
}

std::shared_ptr<StreamCore> Session::open_stream(StreamKind kind, std::int32_t id, bool awaiting) {
  // On a closed session the stream comes back already finished with the close reason, so the
  // caller gets an end error rather than a stream no message would reach.
  auto s = std::make_shared<StreamCore>(kind, id, weak_from_this(), awaiting);
  std::lock_guard g(m_);
  if (closed_) {
    s->finish(closed_why_.value_or(Error(ErrorKind::Closed, "TWS connection is closed")));
    return s;
  }
  switch (kind) {
    case StreamKind::OrderUpdates:
      order_streams_.push_back(s);
      break;
    case StreamKind::Cancel:
      // cancels_ can hold several streams for one order id; route feeds all of them through
      // equal_range.
      cancels_.emplace(id, s);
      break;
    case StreamKind::OpenOrders:
      open_orders_ = s;
      break;
    case StreamKind::Positions:
      positions_ = s;
      break;
    default:
      // A stream already under the same id is replaced in the map.
      by_id_[id] = s;
      break;
  }
  return s;
}

tl::expected<std::shared_ptr<StreamCore>, Error> Session::open_shared(StreamKind kind) {
  std::unique_lock lock(m_);
  auto& slot = kind == StreamKind::Positions ? positions_ : open_orders_;
  // Only one reader may hold the slot at a time. The wait ends when drop_stream, OpenOrdersEnd or
  // end_all frees it and notifies cv_, or after request_timeout. The positions slot is not cleared
  // by PositionsEnd, so it stays held until release or close.
  bool free = cv_.wait_for(lock, options_.request_timeout, [&] { return closed_ || !slot; });
  if (closed_) return tl::unexpected(closed_why_.value_or(Error(ErrorKind::Closed, "TWS connection is closed")));
  if (!free) {
    return tl::unexpected(Error(ErrorKind::Busy, std::string("another ") + kind_name(kind) +
                                                     " request of this connection is still being read"));
  }
  auto s = std::make_shared<StreamCore>(kind, -1, weak_from_this(), true);
  slot = s;
  return s;
}

void Session::drop_stream(StreamCore& s) {
  std::lock_guard g(m_);
  // Entries are matched by pointer, so a newer stream that reused the id or slot is left in place.
  switch (s.kind) {
    case StreamKind::OrderUpdates:
      std::erase_if(order_streams_, [&](const auto& p) { return p.get() == &s; });
      break;
    case StreamKind::Cancel:
      for (auto it = cancels_.begin(); it != cancels_.end();) {
        it = it->second.get() == &s ? cancels_.erase(it) : std::next(it);
      }
      break;
    case StreamKind::OpenOrders:
      if (open_orders_.get() == &s) open_orders_.reset();
      break;
    case StreamKind::Positions:
      if (positions_.get() == &s) positions_.reset();
      break;
    default: {
      auto it = by_id_.find(s.id);
      if (it != by_id_.end() && it->second.get() == &s) by_id_.erase(it);
      break;
    }
  }
  // Wakes open_shared waiters, since a shared slot may just have been freed.
  cv_.notify_all();
}

// Only kinds that keep running at TWS get a cancel frame. Send errors are ignored.
void Session::cancel_at_tws(const StreamCore& s) {
  tl::expected<std::string, Error> frame = tl::unexpected(Error());
  switch (s.kind) {
    case StreamKind::Positions:
      frame = wire::cancel_positions();
      break;
    case StreamKind::AccountSummary:
      frame = wire::cancel_account_summary(s.id);
      break;
    case StreamKind::Pnl:
      frame = wire::cancel_pnl(s.id);
      break;
    case StreamKind::Depth:
      frame = wire::cancel_market_depth(s.id, s.smart_depth);
      break;
    case StreamKind::TickByTick:
      frame = wire::cancel_tick_by_tick(s.id);
      break;
    case StreamKind::MarketData:
      frame = wire::cancel_market_data(s.id);
      break;
    default:
      return;  // nothing to cancel at TWS
  }
  send(std::move(frame), nullptr);
}

tl::expected<std::vector<std::string>, Error> Session::managed_accounts() {
  std::unique_lock lock(m_);
  // A cached list is returned without asking TWS again.
  if (accounts_) return *accounts_;
  // m_ is released around the send because send locks m_ itself. route fills accounts_ and
  // notifies cv_.
  lock.unlock();
  if (auto sent = send_checked(wire::request_managed_accounts()); !sent) return tl::unexpected(sent.error());
  lock.lock();
  if (!cv_.wait_for(lock, options_.request_timeout, [&] { return closed_ || accounts_.has_value(); })) {
    // The division reads request_timeout as milliseconds: 30000 is reported as "30 s".
    return tl::unexpected(Error(ErrorKind::Timeout, "TWS did not list the managed accounts within " +
                                                        std::to_string(options_.request_timeout.count() / 1000) +
                                                        " s"));
  }
  if (accounts_) return *accounts_;
  return tl::unexpected(closed_why_.value_or(Error(ErrorKind::Closed, "TWS connection is closed")));
}

std::vector<std::string> Session::accounts_now() const {
  std::lock_guard g(m_);
  return accounts_.value_or(std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------

void Session::on_frame(std::string_view payload) {
  auto d = wire::decode(payload);
  if (!d) {
    // An undecodable frame is never routed. Only a shared list answer is failed, by
    // fail_shared_answer.
    log_warn("skipped an undecodable message: " + d.error().text());
    fail_shared_answer(payload, d.error());
    return;
  }
  if (d->message) route(std::move(*d->message));
}

void Session::fail_shared_answer(std::string_view payload, const Error& why) {
  // A row of a complete list that cannot be read ends that list's answer with an error: a list
  // without it would read as a position or order that is gone.
  const auto fields = wire::split_fields(payload);
  if (fields.empty()) return;
  // The first field is the message id as decimal text, so it is compared with the id constants
  // rendered the same way.
  const std::string_view id = fields.front();
  std::shared_ptr<StreamCore> s;
  const char* what = nullptr;
  {
    std::lock_guard g(m_);
    if (id == std::to_string(wire::in::kPositionData) || id == std::to_string(wire::in::kPositionEnd)) {
      s = positions_;
      what = "a position";
    } else if (id == std::to_string(wire::in::kOpenOrder) || id == std::to_string(wire::in::kOrderStatus) ||
               id == std::to_string(wire::in::kOpenOrderEnd)) {
      s = open_orders_;
      what = "an open order";
    }
  }
  // The stream is finished but stays in its slot until it is released or the session closes.
  if (s)
    s->finish(
        Error(ErrorKind::Protocol, std::string("TWS sent ") + what + " that could not be read (" + why.text() + ")"));
}

void Session::to_order_streams(const Message& m) {
  // The caller holds m_.
  for (auto& s : order_streams_) s->push(m);
}

void Session::route(Message&& msg) {
  std::vector<std::shared_ptr<StreamCore>> ended;  // finished streams leave the maps after the lock
  // m_ stays held for the whole visit, and push and finish then take each stream's own m. So the
  // lock order is the session first, then the stream.
  std::unique_lock lock(m_);
  auto by_request = [&](std::int32_t id) -> StreamCore* {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second.get();
  };
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Notice>) {
          // Notices with a request id go to that stream alone. For example, code 2150 leaves any
          // stream running, while code 300 ends a contract-details stream.
          if (auto* s = by_request(v.id)) {
            s->push(v);
            // A market-data request outlives TWS's warnings about it (a depth book reset,
            // delayed or partly unsubscribed data); an error ends it at TWS, and the stream here.
            const bool market_data = s->kind == StreamKind::Depth || s->kind == StreamKind::TickByTick ||
                                     s->kind == StreamKind::MarketData;
            const bool goes_on = market_data ? leaves_market_data_running(v.code) : is_informational(v.code);
            if (!goes_on) {
              s->finish(Error(ErrorKind::Tws, "TWS error " + std::to_string(v.code) + ": " + v.message, v.code));
              // The shared_ptr is kept so that the map entry can be erased after the visit, and
              // only if it still holds this stream.
              ended.push_back(by_id_[v.id]);
            }
            return;
          }
          // About an order, whatever the sign of its id (orders entered in TWS itself have
          // negative ids); -1 alone also stands for the connection as a whole.
          auto range = cancels_.equal_range(v.id);
          // An id of -1 counts as an order only when a cancel is waiting on -1; otherwise it is a
          // connection notice and is just logged below.
          if (v.id != -1 || range.first != range.second) {
            for (auto it = range.first; it != range.second; ++it) {
              it->second->push(v);
              // 202 confirms the cancel; the "Cancelled" status follows and ends the stream.
              if (!is_informational(v.code) && v.code != 202) {
                it->second->finish(
                    Error(ErrorKind::Tws, "TWS error " + std::to_string(v.code) + ": " + v.message, v.code), true);
              }
            }
            to_order_streams(v);
            const std::string line =
                "TWS: order " + std::to_string(v.id) + ": " + std::to_string(v.code) + " " + v.message;
            if (is_informational(v.code) || v.code == 202)
              log_info(line);
            else
              log_warn(line);
            return;
          }
          if (is_informational(v.code))
            log_info("TWS: " + std::to_string(v.code) + " " + v.message);
          else
            log_warn("TWS: " + std::to_string(v.code) + " " + v.message);
        } else if constexpr (std::is_same_v<T, OrderStatusRecord>) {
          // A status reaches every cancel for the order, every order-update stream, and the
          // open-orders list if one is being read.
          auto range = cancels_.equal_range(v.order_id);
          for (auto it = range.first; it != range.second; ++it) {
            it->second->push(v);
            if (cancel_ends_with(v.status)) it->second->finish(std::nullopt, true);
          }
          if (open_orders_) open_orders_->push(v);
          to_order_streams(v);
        } else if constexpr (std::is_same_v<T, OpenOrderRecord>) {
          if (open_orders_) open_orders_->push(v);
          to_order_streams(v);
        } else if constexpr (std::is_same_v<T, OpenOrdersEnd>) {
          if (open_orders_) {
            // The end marker is queued before the stream ends, so a reader sees it, and the slot
            // is freed for the next caller.
            open_orders_->push(v, true);
            open_orders_->finish(std::nullopt, true);
            open_orders_.reset();  // the next caller may ask again
            cv_.notify_all();
          }
        } else if constexpr (std::is_same_v<T, ExecutionRecord> || std::is_same_v<T, CommissionRecord>) {
          to_order_streams(v);
        } else if constexpr (std::is_same_v<T, PositionRecord>) {
          if (positions_) positions_->push(v);
        } else if constexpr (std::is_same_v<T, PositionsEnd>) {
          // Unlike open orders, the positions stream keeps running after its end marker and keeps
          // its slot.
          if (positions_) positions_->push(v, true);
        } else if constexpr (std::is_same_v<T, AccountValue> || std::is_same_v<T, PnlUpdate> ||
                             std::is_same_v<T, DepthRow> || std::is_same_v<T, TradeTick> ||
                             std::is_same_v<T, QuoteTick> || std::is_same_v<T, MarketTick>) {
          // The answer is marked complete only for PnlUpdate. The other kinds keep streaming under
          // their request id.
          if (auto* s = by_request(v.request_id)) s->push(std::move(v), std::is_same_v<T, PnlUpdate>);
        } else if constexpr (std::is_same_v<T, AccountSummaryEnd>) {
          if (auto* s = by_request(v.request_id)) s->push(v, true);
        } else if constexpr (std::is_same_v<T, ContractInfo>) {
          if (auto* s = by_request(v.request_id)) s->push(std::move(v));
        } else if constexpr (std::is_same_v<T, ContractInfoEnd> || std::is_same_v<T, SymbolMatches>) {
          if (auto* s = by_request(v.request_id)) {
            // These end their request: the final message is queued, the stream finished as
            // completed, and the id unregistered after the visit.
            s->push(std::move(v), true);
            s->finish(std::nullopt, true);
            ended.push_back(by_id_[s->id]);
          }
        } else if constexpr (std::is_same_v<T, NextValidId>) {
          auto cur = next_order_id_.load();
          // The stored id only rises. compare_exchange_weak reloads cur on failure, so the loop
          // stops once the stored value is at least v.order_id, and a lower id is ignored.
          while (v.order_id > cur && !next_order_id_.compare_exchange_weak(cur, v.order_id)) {
          }
        } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
          accounts_ = v.accounts;
          // Wakes managed_accounts, which waits on cv_ for this list.
          cv_.notify_all();
        }
      },
      msg);
  for (auto& s : ended) {
    auto it = by_id_.find(s->id);
    if (it != by_id_.end() && it->second == s) by_id_.erase(it);
  }
}

void Session::check_timeouts(Clock::time_point now) {
  // Streams are gathered under m_ and checked without it, because finish, cancel_at_tws and
  // drop_stream take their own locks.
  std::vector<std::shared_ptr<StreamCore>> all;
  {
    std::lock_guard g(m_);
    for (auto& [id, s] : by_id_) all.push_back(s);
    for (auto& [id, s] : cancels_) all.push_back(s);
    if (open_orders_) all.push_back(open_orders_);
    if (positions_) all.push_back(positions_);
  }
  auto limit = options_.request_timeout;
  for (auto& s : all) {
    bool expired = false;
    {
      std::lock_guard g(s->m);
      // With a 10 s limit, a stream that is still awaiting and last heard from 11 s ago expires.
      // Streams that are not awaiting, such as P&L, never do.
      expired = !s->ended && s->awaiting_answer && now - s->last_activity > limit;
    }
    if (!expired) continue;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    std::string text = std::string("TWS did not answer the ") + kind_name(s->kind) + " request within " +
                       (secs > 0 ? std::to_string(secs) + " s" : std::to_string(limit.count()) + " ms");
    // finish returns true only for the first ender, so a stream that ended meanwhile is neither
    // cancelled nor dropped twice.
    if (s->finish(Error(ErrorKind::Timeout, text), true)) {  // cancelled here: the release sends nothing more
      log_warn(text);
      cancel_at_tws(*s);
      drop_stream(*s);
    }
  }
}

void Session::end_all(const Error& why) {
  std::vector<std::shared_ptr<StreamCore>> all;
  {
    std::lock_guard g(m_);
    // The first close reason is kept. Later calls still clear the maps and finish whatever has
    // been registered since.
    if (!closed_) {
      closed_ = true;
      closed_why_ = why;
    }
    connected_.store(false);
    for (auto& [id, s] : by_id_) all.push_back(s);
    for (auto& [id, s] : cancels_) all.push_back(s);
    for (auto& s : order_streams_) all.push_back(s);
    if (open_orders_) all.push_back(open_orders_);
    if (positions_) all.push_back(positions_);
    by_id_.clear();
    cancels_.clear();
    order_streams_.clear();
    open_orders_.reset();
    positions_.reset();
    cv_.notify_all();
  }
  // Streams are finished outside m_, in keeping with the session-then-stream lock order.
  for (auto& s : all) s->finish(why);
}

void Session::on_closed(const Error& why) { end_all(why); }

bool Session::deliver_frames(wire::FrameCutter& cutter, Transport& t) {
  for (;;) {
    auto frame = cutter.next();
    // An oversize length ends the session with a Protocol error and closes the transport. false
    // tells the caller to stop reading.
    if (!frame) {
      log_warn(frame.error().text());
      on_closed(Error(ErrorKind::Protocol, frame.error().text()));
      t.close();
      return false;
    }
    // Returns once no whole frame is buffered. Each payload is handled before the next feed can
    // invalidate it.
    if (!*frame) return true;
    on_frame(**frame);
  }
}

void Session::close(const Error& why) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard g(m_);
    t = transport_;
  }
  // end_all runs before the transport closes, so streams get why. A close reported later by the
  // transport does not replace it, since the first reason is kept.
  end_all(why);
  if (t) t->close();
}

// ---------------------------------------------------------------------------------------------

std::optional<Message> StreamOps::take(StreamCore& s, bool wait) {
  std::unique_lock lock(s.m);
  // Queued messages are still handed out after the stream ends. nullopt means ended and drained
  // when waiting, or just empty when not.
  if (wait) s.cv.wait(lock, [&] { return !s.queue.empty() || s.ended; });
  if (s.queue.empty()) return std::nullopt;
  Message m = std::move(s.queue.front());
  s.queue.pop_front();
  return m;
}

std::optional<Message> StreamOps::take_until(StreamCore& s, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(s.m);
  // nullopt means the deadline passed with nothing queued, or the stream ended and is drained.
  s.cv.wait_until(lock, until, [&] { return !s.queue.empty() || s.ended; });
  if (s.queue.empty()) return std::nullopt;
  Message m = std::move(s.queue.front());
  s.queue.pop_front();
  return m;
}

bool StreamOps::ended(const StreamCore& s) {
  auto& mut = const_cast<StreamCore&>(s);
  std::lock_guard g(mut.m);
  // A stream that has ended but still holds messages does not count as ended yet.
  return s.ended && s.queue.empty();
}

std::optional<Error> StreamOps::end_error(const StreamCore& s) {
  auto& mut = const_cast<StreamCore&>(s);
  std::lock_guard g(mut.m);
  return s.error;
}

std::int32_t StreamOps::request_id(const StreamCore& s) { return s.id; }

void StreamOps::release(StreamCore& s) {
  bool cancel = false;
  {
    std::lock_guard g(s.m);
    // A second release does nothing.
    if (s.released) return;
    s.released = true;
    // Nothing is cancelled at TWS when the answer was complete, or when a TWS error already ended
    // the request there.
    cancel = !s.completed && !(s.ended && s.error && s.error->kind == ErrorKind::Tws);
    s.ended = true;
    // Pending messages are dropped, and waiting takers wake to find the stream ended and empty.
    s.queue.clear();
    s.notify_locked();
  }
  if (auto session = s.session.lock()) {
    // The session may already be gone. After a close is_connected is false, so only drop_stream
    // runs.
    if (cancel && session->is_connected()) session->cancel_at_tws(s);
    session->drop_stream(s);
  }
}

}  // namespace platform::tws::detail
