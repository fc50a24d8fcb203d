// The order log's thread: owns the only connection to the database, writes each batch in one
// transaction with one prepared statement, and ends on the shutdown message or when every
// sending end is gone.
#include "tessiv2/order_logger.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <tessiv_core/types/json.hpp>

namespace tessiv2::order_logger {

namespace detail {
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

// The latest row of every order that carries no version, to tell a changed order from a repeat.
constexpr const char* kLatestUnversioned =
    "SELECT order_id, account_id, raw_json FROM orders WHERE version IS NULL ORDER BY id";

void err_line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// What a versionless order's row holds besides its key: a repeat of it adds no row.
std::string unversioned_content(std::string_view account_id, std::string_view raw_json) {
  std::string c;
  c.reserve(account_id.size() + raw_json.size() + 1);
  c.append(account_id);
  c.push_back('\x1f');
  c.append(raw_json);
  return c;
}

class Writer {
 public:
  explicit Writer(std::filesystem::path path) : path_(std::move(path)) {}
  ~Writer() {
    if (insert_) sqlite3_finalize(insert_);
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
    // With the write-ahead log, NORMAL keeps every committed batch through a crash or kill of
    // the process and skips the disk flush on each commit (only a power cut may lose the last).
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fmt::format("Failed to create orders table: {}", sqlite_error(db_));
    }
    load_unversioned();
    return std::nullopt;
  }

  // Writes one batch in one transaction. Rows before a failing row stay; the rest is dropped.
  void write(const LogEvent::Orders& batch) {
    if (!insert_ && sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
      insert_ = nullptr;
      return report();
    }
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return report();
    std::vector<std::pair<std::optional<std::string>, std::string>> seen;  // applied after commit
    bool failed = false;
    std::string failure;
    for (const Order& order : batch.orders) {
      std::string raw = tessiv_core::to_json_text(order);
      std::optional<std::string> content;
      if (!order.version) {
        content = unversioned_content(batch.account_id, raw);
        if (same_as_latest(order.order_id, *content, seen)) continue;
      }
      if (!insert_row(batch.account_id, order, raw)) {
        failed = true;
        failure = sqlite_error(db_);
        break;
      }
      if (content) seen.emplace_back(order.order_id, std::move(*content));
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string commit_failure = sqlite_error(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      err_line(fmt::format("[order-logger] insert error: {}\n", failed ? failure : commit_failure));
      return;
    }
    for (auto& [id, content] : seen) latest_unversioned_[id] = std::move(content);
    if (failed) err_line(fmt::format("[order-logger] insert error: {}\n", failure));
  }

 private:
  void report() { err_line(fmt::format("[order-logger] insert error: {}\n", sqlite_error(db_))); }

  // True when the order's latest row (this batch's rows first) holds exactly this content.
  bool same_as_latest(const std::optional<std::string>& id, const std::string& content,
                      const std::vector<std::pair<std::optional<std::string>, std::string>>& batch_rows) const {
    for (auto it = batch_rows.rbegin(); it != batch_rows.rend(); ++it) {
      if (it->first == id) return it->second == content;
    }
    auto it = latest_unversioned_.find(id);
    return it != latest_unversioned_.end() && it->second == content;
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

  // Rows written by earlier runs count: a repeat of their content adds nothing.
  void load_unversioned() {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db_, kLatestUnversioned, -1, &q, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::optional<std::string> id;
      if (sqlite3_column_type(q, 0) != SQLITE_NULL) id = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      auto col = [&](int i) {
        const auto* t = sqlite3_column_text(q, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      latest_unversioned_[id] = unversioned_content(col(1), col(2));
    }
    sqlite3_finalize(q);
  }

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::map<std::optional<std::string>, std::string> latest_unversioned_;
};

void run_writer(std::filesystem::path path, tessiv_core::Receiver<LogEvent> rx,
                std::shared_ptr<detail::Finished> finished) {
  pthread_setname_np(pthread_self(), "order-logger");
  {
    Writer writer(path);
    if (auto failure = writer.open()) {
      err_line(fmt::format("[order-logger] thread error: {}\n", *failure));
    } else {
      err_line(fmt::format("[order-logger] started, db={}\n", path.string()));
      for (;;) {
        auto msg = rx.recv();
        if (!msg) break;  // every sending end gone and nothing queued
        if (std::holds_alternative<LogEvent::Shutdown>(msg->value)) break;
        writer.write(std::get<LogEvent::Orders>(msg->value));
      }
      err_line("[order-logger] shutting down\n");
    }
  }  // the connection is closed before the thread counts as finished
  { auto dropped = std::move(rx); }
  finished->mark();
}

}  // namespace

tl::expected<OrderLogger, std::string> OrderLogger::start(const std::filesystem::path& db_path) {
  auto [tx, rx] = tessiv_core::make_channel<LogEvent>();
  auto finished = std::make_shared<detail::Finished>();
  try {
    std::thread(run_writer, db_path, std::move(rx), finished).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
  return OrderLogger(std::move(tx), std::move(finished));
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
  if (orders.empty()) return;
  (void)tx_.send(LogEvent{LogEvent::Orders{account_id, orders}});
}

bool OrderLogger::shutdown() const { return tx_.send(LogEvent{LogEvent::Shutdown{}}); }

bool OrderLogger::EndWatch::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(finished_->mu);
  return finished_->cv.wait_for(lk, timeout, [&] { return finished_->done; });
}

}  // namespace tessiv2::order_logger
