// The order log's thread: owns the only connection to the database, writes each batch in one
// transaction with one prepared statement, and ends on the shutdown message or when every
// sending end is gone. A versionless order adds a row only when it differs from its latest row;
// its senders already leave out the repeats they queued themselves.
#include "tessiv2/order_logger.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <tessiv_core/types/json.hpp>

namespace tessiv2::order_logger {

namespace detail {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Set by the thread when it ends.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void mark() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
};

// What the senders and the thread share about the queue: the rows waiting, and the content each
// versionless order had when it was last queued, so an unchanged repeat is not queued again.
// Holds one entry per versionless order of this log's session, never the file's history.
struct Pending {
  struct Last {
    std::string account_id;
    tessiv_core::Order order;
  };
  std::atomic<std::size_t> rows{0};
  std::mutex mu;
  std::unordered_map<std::string, Last, StringHash, std::equal_to<>> by_id;
  std::optional<Last> without_id;  // the one order that has no id

  // True when the order is new or changed (and records it as queued), false for a repeat.
  bool admit(const std::string& account_id, const tessiv_core::Order& o) {
    Last* last = nullptr;
    if (!o.order_id) {
      last = without_id ? &*without_id : nullptr;
    } else if (auto it = by_id.find(*o.order_id); it != by_id.end()) {
      last = &it->second;
    }
    if (last && last->account_id == account_id && last->order == o) return false;
    if (last) {
      last->account_id = account_id;
      last->order = o;
    } else if (!o.order_id) {
      without_id = Last{account_id, o};
    } else {
      by_id.emplace(*o.order_id, Last{account_id, o});
    }
    return true;
  }

  // After a failed write: nothing counts as queued, so the next report of each order is queued
  // and compared with the file again.
  void forget() {
    std::lock_guard lk(mu);
    by_id.clear();
    without_id.reset();
  }
};
}  // namespace detail

namespace {

using tessiv_core::Order;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "UNIQUE(order_id, version))";

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, "
    "order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
    "issue_time, transaction_time, raw_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// The latest row of one order that carries no version, to tell a changed order from a repeat.
// The table's own unique index on (order_id, version) finds it without reading other orders.
constexpr const char* kLatestUnversioned =
    "SELECT account_id, raw_json FROM orders WHERE order_id IS ?1 AND version IS NULL ORDER BY id DESC LIMIT 1";

void err_line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

class Writer {
 public:
  Writer(std::filesystem::path path, std::shared_ptr<detail::Pending> pending)
      : path_(std::move(path)), pending_(std::move(pending)) {}
  ~Writer() {
    if (insert_) sqlite3_finalize(insert_);
    if (latest_) sqlite3_finalize(latest_);
    if (db_) sqlite3_close(db_);
  }

  // Directory, connection, WAL, table. The setup message on failure.
  std::optional<std::string> open() {
    if (path_.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path_.parent_path(), ec);
      if (ec) return fmt::format("Failed to create DB directory: {}", ec.message());
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      return fmt::format("Failed to open orders DB: {}", sqlite_error(db_));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fmt::format("Failed to set WAL mode: {}", sqlite_error(db_));
    }
    // Every committed batch is on the disk before the next is written, through a power cut too:
    // one sync of the write-ahead log per batch.
    sqlite3_exec(db_, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fmt::format("Failed to create orders table: {}", sqlite_error(db_));
    }
    return std::nullopt;
  }

  // Writes the batches that were waiting together in one transaction (one sync of the disk),
  // each batch whole. A failing row ends its own batch (its rows before it stay, the rest is
  // dropped); the next batch is tried normally. The first failure's text, if any.
  std::optional<std::string> write(const std::vector<LogEvent::Orders>& batches) {
    auto failure = write_rows(batches);
    if (failure) pending_->forget();
    return failure;
  }

 private:
  std::optional<std::string> write_rows(const std::vector<LogEvent::Orders>& batches) {
    if (!insert_ && sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
      insert_ = nullptr;
      return report();
    }
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return report();
    std::optional<std::string> first;
    for (const auto& batch : batches) {
      std::string failure;
      if (!write_batch(batch, failure)) {
        err_line(fmt::format("[order-logger] insert error: {}\n", failure));
        if (!first) first = std::move(failure);
      }
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string failure = sqlite_error(db_);
      err_line(fmt::format("[order-logger] insert error: {}\n", failure));
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return failure;
    }
    return first;
  }

  // One batch's rows inside the open transaction; false with the failure's text at the first
  // failing row.
  bool write_batch(const LogEvent::Orders& batch, std::string& failure) {
    bool failed = false;
    for (const Order& order : batch.orders) {
      std::string raw = tessiv_core::to_json_text(order);
      // A versionless order adds a row only when it differs from its latest row (this
      // transaction's rows included).
      if (!order.version) {
        auto same = same_as_latest(order.order_id, batch.account_id, raw);
        if (!same) {
          failed = true;
          failure = same.error();
          break;
        }
        if (*same) continue;
      }
      if (!insert_row(batch.account_id, order, raw)) {
        failed = true;
        failure = sqlite_error(db_);
        break;
      }
    }
    return !failed;
  }

  std::string report() {
    std::string failure = sqlite_error(db_);
    err_line(fmt::format("[order-logger] insert error: {}\n", failure));
    return failure;
  }

  // Whether the order's latest versionless row holds this account and content; the SQLite
  // error's text when it cannot be read.
  tl::expected<bool, std::string> same_as_latest(const std::optional<std::string>& id, const std::string& account_id,
                                                 const std::string& raw) {
    if (!latest_ && sqlite3_prepare_v3(db_, kLatestUnversioned, -1, SQLITE_PREPARE_PERSISTENT, &latest_, nullptr) !=
                        SQLITE_OK) {
      latest_ = nullptr;
      return tl::unexpected(sqlite_error(db_));
    }
    sqlite3_reset(latest_);
    int rc = id ? sqlite3_bind_text(latest_, 1, id->data(), static_cast<int>(id->size()), SQLITE_STATIC)
                : sqlite3_bind_null(latest_, 1);
    if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_));
    rc = sqlite3_step(latest_);
    bool same = false;
    if (rc == SQLITE_ROW) {
      same = column_is(0, account_id) && column_is(1, raw);
    } else if (rc != SQLITE_DONE) {
      std::string e = sqlite_error(db_);
      sqlite3_reset(latest_);
      return tl::unexpected(std::move(e));
    }
    sqlite3_reset(latest_);
    return same;
  }

  // Whether column `i` of the look-up's row is exactly this text (a NULL only matches nothing).
  bool column_is(int i, const std::string& text) const {
    if (sqlite3_column_type(latest_, i) == SQLITE_NULL) return false;
    const auto* t = sqlite3_column_text(latest_, i);
    const int n = sqlite3_column_bytes(latest_, i);
    return t && std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) == text;
  }

  bool insert_row(const std::string& account_id, const Order& o, const std::string& raw) {
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    auto text = [&](int i, const std::optional<std::string>& v) {
      return v ? sqlite3_bind_text(insert_, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC)
               : sqlite3_bind_null(insert_, i);
    };
    auto real = [&](int i, const std::optional<double>& v) {
      return v ? sqlite3_bind_double(insert_, i, *v) : sqlite3_bind_null(insert_, i);
    };
    int rc = sqlite3_bind_text(insert_, 1, account_id.data(), static_cast<int>(account_id.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = text(2, o.order_id);
    if (rc == SQLITE_OK) rc = text(3, o.order_chain_id);
    if (rc == SQLITE_OK) rc = o.version ? sqlite3_bind_int64(insert_, 4, *o.version) : sqlite3_bind_null(insert_, 4);
    if (rc == SQLITE_OK) rc = text(5, o.instrument);
    if (rc == SQLITE_OK) rc = text(6, o.side);
    if (rc == SQLITE_OK) rc = text(7, o.type);
    if (rc == SQLITE_OK) rc = text(8, o.status);
    if (rc == SQLITE_OK) {
      rc = o.final_status ? sqlite3_bind_int(insert_, 9, *o.final_status ? 1 : 0) : sqlite3_bind_null(insert_, 9);
    }
    if (rc == SQLITE_OK) rc = real(10, o.quantity);
    if (rc == SQLITE_OK) rc = real(11, o.limit_price);
    if (rc == SQLITE_OK) rc = real(12, o.average_price);
    if (rc == SQLITE_OK) rc = real(13, o.filled_quantity);
    if (rc == SQLITE_OK) rc = text(14, o.tif);
    if (rc == SQLITE_OK) rc = text(15, o.issue_time);
    if (rc == SQLITE_OK) rc = text(16, o.transaction_time);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(insert_, 17, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) return false;
    rc = sqlite3_step(insert_);
    const bool ok = rc == SQLITE_DONE;
    sqlite3_reset(insert_);
    return ok;
  }

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* latest_ = nullptr;
  std::shared_ptr<detail::Pending> pending_;
};

enum class Failure { None, Open, Write };

// Rows of waiting batches written in one transaction at most.
constexpr std::size_t kGroupRows = 5000;

// Tells the owner when the log stops writing and when it writes again: each failure once until a
// write works again.
class StatusReports {
 public:
  explicit StatusReports(StatusCallback cb) : cb_(std::move(cb)) {}
  void opened() { say(true, {}); }
  void failed(Failure kind, const std::string& message) {
    if (failing_ == kind) return;
    failing_ = kind;
    say(false, message);
  }
  void written() {
    if (failing_ == Failure::None) return;
    failing_ = Failure::None;
    say(true, {});
  }

 private:
  void say(bool ok, const std::string& message) {
    if (!cb_) return;
    try {
      cb_(ok, message);
    } catch (const std::exception&) {
      // the owner's trouble; the log goes on
    }
  }
  StatusCallback cb_;
  Failure failing_ = Failure::None;
};

void run_writer(std::filesystem::path path, tessiv_core::Receiver<LogEvent> rx,
                std::shared_ptr<detail::Finished> finished, std::shared_ptr<detail::Pending> pending,
                StatusCallback on_status) {
  pthread_setname_np(pthread_self(), "order-logger");
  {
    // The owner's callback (it may hold the owner's state) is let go of with the connection,
    // before the thread counts as finished: nothing of the owner is touched after its wait.
    StatusReports status(std::move(on_status));
    Writer writer(path, pending);
    if (auto failure = writer.open()) {
      err_line(fmt::format("[order-logger] thread error: {}\n", *failure));
      status.failed(Failure::Open, fmt::format("Order log not written: {}", *failure));
    } else {
      err_line(fmt::format("[order-logger] started, db={}\n", path.string()));
      status.opened();
      for (;;) {
        auto msg = rx.recv();
        if (!msg) break;  // every sending end gone and nothing queued
        if (std::holds_alternative<LogEvent::Shutdown>(msg->value)) break;
        // The batches already waiting behind it go into the same transaction.
        std::vector<LogEvent::Orders> batches;
        batches.push_back(std::move(std::get<LogEvent::Orders>(msg->value)));
        bool stop = false;
        for (std::size_t rows = batches.back().orders.size(); rows < kGroupRows;) {
          auto more = rx.try_recv();
          if (!more) break;
          if (std::holds_alternative<LogEvent::Shutdown>(more->value)) {
            stop = true;
            break;
          }
          batches.push_back(std::move(std::get<LogEvent::Orders>(more->value)));
          rows += batches.back().orders.size();
        }
        if (auto failure = writer.write(batches)) {
          status.failed(Failure::Write, fmt::format("Order log write failed: {}", *failure));
        } else {
          status.written();
        }
        std::size_t written = 0;
        for (const auto& b : batches) written += b.orders.size();
        pending->rows.fetch_sub(written);
        if (stop) break;
      }
      err_line("[order-logger] shutting down\n");
    }
  }  // the connection is closed and the callback dropped before the thread counts as finished
  { auto dropped = std::move(rx); }
  finished->mark();
}

}  // namespace

tl::expected<OrderLogger, std::string> OrderLogger::start(const std::filesystem::path& db_path,
                                                         StatusCallback on_status) {
  auto [tx, rx] = tessiv_core::make_channel<LogEvent>();
  auto finished = std::make_shared<detail::Finished>();
  auto pending = std::make_shared<detail::Pending>();
  try {
    std::thread(run_writer, db_path, std::move(rx), finished, pending, std::move(on_status)).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
  return OrderLogger(std::move(tx), std::move(finished), std::move(pending));
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
  if (orders.empty()) return;
  LogEvent::Orders batch{account_id, {}};
  // Sent under the lock too (a send never waits), so batches queue in the order they were checked.
  std::lock_guard lk(pending_->mu);
  for (const Order& o : orders) {
    if (o.version || pending_->admit(account_id, o)) batch.orders.push_back(o);
  }
  if (batch.orders.empty()) return;
  const std::size_t n = batch.orders.size();
  // Counted before the send, so the thread never takes off more than was put on.
  pending_->rows.fetch_add(n);
  if (!tx_.send(LogEvent{std::move(batch)})) pending_->rows.fetch_sub(n);
}

std::size_t OrderLogger::queued_rows() const { return pending_->rows.load(); }

bool OrderLogger::shutdown() const { return tx_.send(LogEvent{LogEvent::Shutdown{}}); }

bool OrderLogger::EndWatch::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(finished_->mu);
  return finished_->cv.wait_for(lk, timeout, [&] { return finished_->done; });
}

}  // namespace tessiv2::order_logger
