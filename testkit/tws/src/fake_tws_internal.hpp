#pragma once
// What the test TWS's sources share: a connection, the reader of one request, and the field texts
// of the messages more than one of them sends.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "testkit/tws/fake_tws.hpp"

namespace testkit::tws {

inline constexpr const char* kMaxDouble = "1.7976931348623157E308";  // how TWS writes an unset double
inline constexpr const char* kMaxInt = "2147483647";                 // and an unset integer

inline std::string str(std::int64_t v) { return std::to_string(v); }
std::string money(double v);  // two decimals
std::int64_t unix_now();
std::string utc_now(const char* format);  // now in UTC, as strftime writes it

struct FakeTws::Conn {
  int number = 0;  // 1 for the first connection accepted
  std::atomic<int> fd{-1};
  std::mutex write_m;
  std::atomic<bool> closed{false};
  std::atomic<bool> unread{false};  // reads nothing more (stop_reading, go_deaf)
  std::atomic<bool> deaf{false};    // sends nothing more, for good (go_deaf)
  // Set once START_API has been accepted (under the test TWS's lock).
  bool api_started = false;
  std::int32_t client_id = 0;
  void shut();
  // Closes with a zero linger time: the peer sees a reset.
  void reset();
};

// A request the test TWS cannot read: a field missing, or a number that is not one.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The fields of one request, read with checks: a read that fails throws Malformed.
class FakeTws::Request {
 public:
  explicit Request(Fields fields) : f_(std::move(fields)) {}
  const Fields& fields() const { return f_; }
  std::size_t size() const { return f_.size(); }
  const std::string& text(std::size_t i) const;
  // The whole field a 32-bit integer.
  std::int32_t integer(std::size_t i) const;
  // The same, where clients leave the field empty for 0.
  std::int32_t integer_or_zero(std::size_t i) const;
  // A decimal number.
  double number(std::size_t i) const;
  // The request's (or order's) own id: a refusal of the request names it.
  std::int32_t id(std::size_t i) {
    id_ = integer(i);
    return *id_;
  }
  std::int32_t refusal_id() const { return id_.value_or(-1); }

 private:
  Fields f_;
  std::optional<std::int32_t> id_;
};

// One execution as the execution-details message carries it.
struct Execution {
  std::int32_t order_id = 0;
  std::int32_t contract_id = 0;
  std::string symbol;
  std::string execution_id;
  std::string time;  // "yyyymmdd  hh:mm:ss zone"
  std::string account;
  std::string exchange = "ISLAND";
  std::string side;  // "BOT" or "SLD"
  std::string shares;
  std::string price;
  std::int64_t perm_id = 0;
  std::int32_t client_id = 0;
};
// Execution details (11); request id -1 for a fill as it happens.
Fields execution_fields(std::int32_t request_id, const Execution& e);
// Commission report (59) of an execution.
Fields commission_fields(const std::string& execution_id, const std::string& commission);
// Order status (3).
Fields order_status_fields(const OrderStatusRow& s);

// A fill the test TWS made, kept for later executions requests.
struct FakeTws::Fill {
  Execution execution;
  std::string commission;
};

}  // namespace testkit::tws
