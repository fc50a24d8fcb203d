#pragma once
// A TWS / IB Gateway for tests. Listens on 127.0.0.1 (a free port), speaks the API handshake at a
// configurable version, answers the usual requests from tables given as data, streams market
// depth, trades and ticks for scripted symbols (or a synthetic market for any symbol), pushes
// messages on command, misbehaves on command (closes, resets, stops reading, goes deaf), records
// every message it receives, and stops by itself after `lifetime`.
//
// Its frames are written here from the protocol's field lists (server version 176), with no code
// of the client under test, so any conforming TWS client can use it.
//
// What clients ask is answered as TWS answers it: next ids, current time, open orders (all, or
// the asking client's), positions, account summary and account updates (also in the multi form),
// executions, completed orders (only their end: none are kept), contract details, matching
// symbols, market data. A request it cannot read (a field missing, a number that is not one) gets
// TWS's error 320 and the connection goes on; a START_API it cannot read gets 320 and that
// connection is closed. An order whose id is at or below one its client id has already used gets
// TWS's error 103 ("Duplicate order id") and is not taken.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testkit::tws {

using Fields = std::vector<std::string>;

// Frame helpers: a payload of NUL-terminated fields with its 4-byte big-endian length.
std::string frame(const Fields& fields);

// Scripted records (texts as they go on the wire).
struct PositionRow {
  std::string account;
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string security_type = "STK";
  std::string position = "0";
  std::string average_cost = "0";
};

struct OpenOrderRow {
  std::int32_t order_id = 0;
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string action = "BUY";
  std::string quantity = "100";
  std::string order_type = "LMT";
  std::string limit_price = "10.5";  // empty: no limit price
  std::string time_in_force = "DAY";
  std::string account;
  std::string status = "Submitted";
  std::int32_t client_id = 0;  // the API client that placed it; 0: TWS itself
  std::int64_t perm_id = 0;    // 0: the test TWS gives it one of its own
};

struct OrderStatusRow {
  std::int32_t order_id = 0;
  std::string status = "Submitted";
  std::string filled = "0";
  std::string remaining = "100";
  std::string average_fill_price = "0";
  std::int64_t perm_id = 0;
  std::int32_t client_id = 0;
};

struct SummaryRow {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency = "USD";
};

struct ContractRow {
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string security_type = "STK";
  std::string currency = "USD";
  std::string multiplier;
  std::string min_tick = "0.01";
  std::string long_name;
  std::string industry;
  std::string category;
  std::string trading_hours;  // ";"-separated entries as TWS sends them
};

struct SymbolRow {
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string security_type = "STK";
  std::string primary_exchange = "NASDAQ";
  std::string currency = "USD";
  std::vector<std::string> derivative_types;
  std::string description;
};

// What the test TWS streams for one symbol once a client asks for it (texts as on the wire).
struct DepthScriptRow {
  int position = 0;
  int operation = 0;  // 0 insert, 1 update, 2 delete
  int side = 1;       // 0 ask, 1 bid
  std::string price;
  std::string size;
  bool level2 = true;        // false: the plain row message, without market maker
  std::string market_maker;  // level-2 rows only
};

struct TradeScriptRow {
  std::int64_t time = 0;  // Unix time, seconds
  std::string price;
  std::string size;
  std::string exchange;
  std::string conditions;
  int mask = 0;  // attribute bits: 1 past limit, 2 unreported
};

struct TickScriptRow {
  int tick_type = 8;  // 8 volume (a size tick), 48 RT volume (a string tick), ...
  std::string value;
  bool text = false;  // true: string tick, false: size tick
};

// A message of TWS about one request (its error message with the request's id).
struct RequestNotice {
  std::int32_t code = 0;
  std::string message;
};

struct MarketScript {
  // Sent before the rows. As at TWS, a warning (2100-2199, 10090, 10167, ...) leaves the request
  // running; a script with an error that ends it (10092, 200, ...) should hold no rows after it.
  std::vector<RequestNotice> depth_notices;
  std::vector<DepthScriptRow> depth;
  std::vector<RequestNotice> trade_notices;
  std::vector<TradeScriptRow> trades;
  std::vector<TickScriptRow> ticks;
};

// A market-data request the test TWS has received.
struct MarketRequest {
  enum class Kind { Depth, Trades, MarketData };
  Kind kind = Kind::Depth;
  std::int32_t request_id = 0;
  std::string symbol;
  std::vector<std::string> fields;  // the request as received
  int connection = 0;               // which connection asked (1 for the first accepted)
  bool cancelled = false;           // its cancel has arrived on that connection
};

struct Options {
  int server_version = 176;
  std::string accounts = "DU111,DU222";  // as the managed-accounts message carries them
  // The first next valid id. Ids then rise across sessions: each session (and each ids request)
  // gets the id above every order id placed so far.
  std::int32_t next_valid_id = 1;
  // Refused with `refusal` (error 326), then closed; so is a client id that a live connection
  // already uses.
  std::set<std::int32_t> refused_client_ids;

  enum class Handshake {
    Normal,
    CloseAfterGreeting,  // reads the greeting, then closes without a word
    ResetAfterGreeting,  // reads the greeting, then resets the connection
    Silent,              // reads the greeting and never answers
  };
  Handshake handshake = Handshake::Normal;
  // TWS's message to a refused client id (sent about the connection as a whole, id -1).
  RequestNotice refusal{326, "Unable to connect as the client id is already in use. Retry with a unique client id."};
  bool answer_requests = true;  // false: records requests and answers none
  // P&L requests (92) get the account's figures at once, as TWS does (daily = unrealized +
  // realized, from the summary's "UnrealizedPnL" and "RealizedPnL"). Off: only push_pnl sends them.
  bool answer_pnl = false;

  std::vector<PositionRow> positions;
  std::vector<OrderStatusRow> statuses_before_open_orders;  // sent before the open orders
  std::vector<OpenOrderRow> open_orders;
  std::vector<SummaryRow> summary;
  std::map<std::string, std::vector<ContractRow>> contracts;    // by symbol; unknown: error 200
  std::map<std::string, std::vector<SymbolRow>> symbol_search;  // by pattern
  std::set<std::int32_t> cancellable_orders;                    // cancel: 202 + "Cancelled"; others: error 10147

  // Market depth (10), tick-by-tick trades (97) and market data (1) for a scripted symbol are
  // answered at once from its script.
  std::map<std::string, MarketScript> markets;
  // Every other symbol asked gets a synthetic market when this is above zero: ten level-2 rows a
  // side around a price taken from the symbol at once, then every interval one row changed, one
  // trade, a volume tick (8) and an RT-volume tick (48) on each live request.
  std::chrono::milliseconds synthetic_interval{0};

  // Orders placed (3) are answered as TWS does: the open order and "Submitted", carrying the
  // placing client's id and a perm id of their own; a market order then fills at once at the
  // symbol's synthetic price (its execution, "Filled", then its commission report) and moves the
  // account's position (the positions, open orders and executions answered later change with
  // it); a limit order stays open and can be cancelled. Off: placed orders are only recorded.
  bool answer_orders = false;

  // Goes deaf on the n-th request (1: the first) with this message id, counted over all
  // connections, as a TWS that hangs just then: the request is recorded, and the connection it came
  // on goes deaf before answering it, as go_deaf makes a connection deaf (only that one). Other
  // connections, and later ones, are served. on_deaf is then called, on that connection's thread.
  struct DeafOn {
    int message_id = 0;
    std::size_t nth = 1;
  };
  std::optional<DeafOn> deaf_on;
  std::function<void()> on_deaf;

  std::uint16_t port = 0;  // 0: any free port
  std::chrono::seconds lifetime{60};
};

class FakeTws {
 public:
  explicit FakeTws(Options options = {});
  ~FakeTws();
  FakeTws(const FakeTws&) = delete;
  FakeTws& operator=(const FakeTws&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Messages received after the greeting (START_API included), in arrival order.
  std::vector<Fields> received() const;
  // Waits for the n-th (0-based) message with this id; nothing after `timeout`.
  std::optional<Fields> wait_for(int message_id, std::size_t nth = 0,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far; the greeting's version text of the latest one.
  int connections() const;
  std::string greeting() const;

  // Pushes to the latest connection.
  void push(const Fields& fields);
  void push_raw(const std::string& bytes);
  void push_error(std::int32_t id, std::int32_t code, const std::string& text);
  void push_order_status(const OrderStatusRow& s);
  void push_open_order(const OpenOrderRow& o);
  void push_execution(std::int32_t order_id, const std::string& exec_id, const std::string& symbol,
                      const std::string& side, const std::string& shares, const std::string& price);
  void push_commission(const std::string& exec_id, const std::string& commission);
  void push_pnl(std::int32_t request_id, const std::string& daily, const std::string& unrealized,
                const std::string& realized);
  void push_depth(std::int32_t request_id, int position, int operation, int side, const std::string& price,
                  const std::string& size);
  void push_depth_l2(std::int32_t request_id, int position, const std::string& market_maker, int operation, int side,
                     const std::string& price, const std::string& size, bool smart);
  void push_trade(std::int32_t request_id, std::int64_t time, const std::string& price, const std::string& size,
                  int mask, const std::string& exchange, const std::string& conditions);
  void push_tick_size(std::int32_t request_id, int tick_type, const std::string& size);
  void push_tick_string(std::int32_t request_id, int tick_type, const std::string& value);

  // Market-data requests received so far (all connections), in arrival order.
  std::vector<MarketRequest> market_requests() const;
  // Waits for the n-th (0-based) request of this kind; nothing after `timeout`.
  std::optional<MarketRequest> wait_for_request(MarketRequest::Kind kind, std::size_t nth = 0,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the client has cancelled this request.
  bool wait_cancelled(const MarketRequest& request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Ends the latest connection: an orderly close, or a reset.
  void close_connection();
  void reset_connection();
  // Ends every connection open now with an orderly close, as a TWS that ends its API sessions;
  // new connections are still accepted. Answers how many were open.
  int close_connections();

  // From now on the latest connection is read no more, as by a TWS that hangs: what the client
  // sends stays in the socket buffers until they are full, then its writes block.
  void stop_reading();
  // Reads the latest connection again (unless it went deaf).
  void resume_reading();
  // Bytes that have arrived on the latest connection and wait to be read (while it is not read).
  std::size_t unread_bytes() const;
  // Turns the answers to requests off or on again (Options::answer_requests), for every
  // connection: a TWS that stops answering in the middle of a session.
  void set_answer_requests(bool on);
  // Every connection open now goes deaf for good, as a TWS that hangs: the connection stays
  // open, but nothing more is read from it (what the client sends stays in the socket buffers)
  // and nothing more is sent on it (no answers, no market rows, no pushes). Connections accepted
  // later are served as usual. Answers how many connections went deaf.
  int go_deaf();

  // The fields of an open-order message for this row (server version 176), for benchmarks.
  static Fields open_order_fields(const OpenOrderRow& o);

 private:
  struct Conn;
  class Request;
  void accept_loop();
  void serve(std::shared_ptr<Conn> c);
  bool handshake(Conn& c);
  bool client_id_in_use(const Conn& c, std::int32_t client_id) const;
  void route(const std::shared_ptr<Conn>& c, Request& r);
  void answer(Conn& c, Request& r);
  // Requests of the account and order kind clients send at connect (account_requests.cpp).
  void answer_account_request(Conn& c, Request& r);
  void send_to(Conn& c, const Fields& f);
  std::shared_ptr<Conn> latest() const;
  // Reads nothing more from `c` and sends nothing more on it, for good; a frame being written now
  // is finished first.
  static void make_deaf(Conn& c);
  // True when this request (just recorded) is the one Options::deaf_on names (under m_).
  bool deaf_on_this(const Fields& request);
  void open_market_request(const std::shared_ptr<Conn>& c, MarketRequest::Kind kind, std::int32_t id,
                           const std::string& symbol, const Fields& f);
  void cancel_market_request(const Conn& c, std::int32_t id);
  void synthetic_loop();
  void place_order(Conn& c, Request& r);
  struct LiveRequest;

  Options opt_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> servers_;
  std::chrono::steady_clock::time_point stop_at_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> answering_{true};

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Fields> received_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::string greeting_;
  std::vector<MarketRequest> market_requests_;
  std::size_t deaf_on_seen_ = 0;  // requests of Options::deaf_on's message id so far
  std::vector<std::shared_ptr<LiveRequest>> live_;  // synthetic requests not cancelled yet
  std::thread synthetic_;

  // Orders and fills across sessions (under m_).
  struct Fill;
  std::int32_t next_id_ = 1;
  std::int64_t next_perm_id_ = 1'000'000'001;
  std::vector<Fill> fills_;
  std::map<std::int32_t, std::int32_t> used_order_ids_;  // the highest order id taken, by client id
};

}  // namespace testkit::tws
