#pragma once
// A TWS / IB Gateway for tests. Listens on 127.0.0.1 (a free port), speaks the API handshake at a
// configurable version, answers the usual requests from tables given as data, pushes messages on
// command, records every message it receives, and stops by itself after `lifetime`.
//
// Its frames are written here from the protocol's field lists (server version 176), with no code
// of the client under test, so any conforming TWS client can use it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
};

struct OrderStatusRow {
  std::int32_t order_id = 0;
  std::string status = "Submitted";
  std::string filled = "0";
  std::string remaining = "100";
  std::string average_fill_price = "0";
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

struct Options {
  int server_version = 176;
  std::string accounts = "DU111,DU222";  // as the managed-accounts message carries them
  std::int32_t next_valid_id = 1;
  std::set<std::int32_t> refused_client_ids;  // error 326, then close

  enum class Handshake {
    Normal,
    CloseAfterGreeting,  // reads the greeting, then closes without a word
    ResetAfterGreeting,  // reads the greeting, then resets the connection
    Silent,              // reads the greeting and never answers
  };
  Handshake handshake = Handshake::Normal;
  bool answer_requests = true;  // false: records requests and answers none

  std::vector<PositionRow> positions;
  std::vector<OrderStatusRow> statuses_before_open_orders;  // sent before the open orders
  std::vector<OpenOrderRow> open_orders;
  std::vector<SummaryRow> summary;
  std::map<std::string, std::vector<ContractRow>> contracts;    // by symbol; unknown: error 200
  std::map<std::string, std::vector<SymbolRow>> symbol_search;  // by pattern
  std::set<std::int32_t> cancellable_orders;                    // cancel: 202 + "Cancelled"; others: error 10147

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

  // Ends the latest connection: an orderly close, or a reset.
  void close_connection();
  void reset_connection();

  // The fields of an open-order message for this row (server version 176), for benchmarks.
  static Fields open_order_fields(const OpenOrderRow& o);

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> c);
  bool handshake(Conn& c);
  void answer(Conn& c, const Fields& f);
  void send_to(Conn& c, const Fields& f);
  std::shared_ptr<Conn> latest() const;

  Options opt_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> servers_;
  std::chrono::steady_clock::time_point stop_at_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Fields> received_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::string greeting_;
};

}  // namespace testkit::tws
