// The order log against a real SQLite file: rows, replacement by order and version, repeats of
// versionless orders, failures, shutdown, and survival of a process killed mid-stream.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>
#include <testkit/temp_home.hpp>
#include <fcntl.h>
#include <fmt/format.h>

#include "counting_vfs.hpp"
#include "order_db.hpp"
#include "tessiv2/order_logger.hpp"

extern char** environ;

namespace tessiv2::testing {
namespace {

using order_logger::OrderLogger;
using tessiv_core::Order;

Order order(std::string id, std::optional<std::int64_t> version, std::string status = "WORKING") {
  Order o;
  o.account = "someone-else";
  o.order_id = std::move(id);
  o.version = version;
  o.order_chain_id = "chain-" + *o.order_id;
  o.instrument = "AAPL";
  o.side = "BUY";
  o.type = "LIMIT";
  o.status = std::move(status);
  o.quantity = 100;
  o.limit_price = 12.5;
  o.tif = "DAY";
  o.time_in_force = "GTC";
  return o;
}

struct Log {
  std::filesystem::path path;
  OrderLogger logger;

  explicit Log(std::filesystem::path p) : path(std::move(p)), logger(start(path)) {}
  // A test that stopped early still lets the thread close the file before its home goes.
  ~Log() {
    (void)logger.shutdown();
    if (!logger.wait_finished(std::chrono::seconds(30))) ADD_FAILURE() << "the order log at " << path << " did not end";
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  static OrderLogger start(const std::filesystem::path& p) {
    auto l = OrderLogger::start(p);
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  }
  // Shutdown, and wait until everything before it is written.
  void finish() {
    EXPECT_TRUE(logger.shutdown());
    EXPECT_TRUE(logger.wait_finished(std::chrono::seconds(30)));
  }
};

TEST(OrderLog, WritesOneRowPerOrderWithTheBatchAccountAndTheColumnsAsGiven) {
  ::TempHome home;
  const auto path = home.path() / "deep" / "dir" / "orders.db";
  ::testing::internal::CaptureStderr();
  Log log(path);
  Order no_final = order("3", 1);
  no_final.final_status.reset();
  Order done = order("2", 1, "FILLED");
  done.final_status = true;
  Order open = order("1", 1);
  open.final_status = false;
  log.logger.log_orders("ACC-1", {open, done, no_final});
  log.logger.log_orders("ACC-1", {});  // nothing
  log.finish();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[order-logger] started, db=" + path.string() + "\n[order-logger] shutting down\n");

  OrderDb db(path);
  EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.rows("SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
                    "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
                    "transaction_time FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"ACC-1", "1", "chain-1", "1", "AAPL", "BUY", "LIMIT", "WORKING", "0", "100.0", "12.5", "NULL", "NULL",
                 "DAY", "NULL", "NULL"},
                {"ACC-1", "2", "chain-2", "1", "AAPL", "BUY", "LIMIT", "FILLED", "1", "100.0", "12.5", "NULL", "NULL",
                 "DAY", "NULL", "NULL"},
                {"ACC-1", "3", "chain-3", "1", "AAPL", "BUY", "LIMIT", "WORKING", "NULL", "100.0", "12.5", "NULL",
                 "NULL", "DAY", "NULL", "NULL"},
            }));
  // The whole order, compact, its own account and timeInForce inside.
  const auto raw = nlohmann::json::parse(db.value("SELECT raw_json FROM orders WHERE order_id = '1'"));
  EXPECT_EQ(raw["account"], "someone-else");
  EXPECT_EQ(raw["timeInForce"], "GTC");
  EXPECT_EQ(raw.size(), 23u);
  EXPECT_EQ(db.value("SELECT raw_json FROM orders WHERE order_id = '1'").find(' '), std::string::npos);
  // logged_at is SQLite's UTC date-time text.
  EXPECT_EQ(db.value("SELECT count(*) FROM orders WHERE logged_at = datetime(logged_at)"), "3");
}

TEST(OrderLog, SameOrderAndVersionKeepsOneRowVersionlessRepeatsAddNone) {
  ::TempHome home;
  const auto path = home.path() / "orders.db";
  {
    Log log(path);
    log.logger.log_orders("A", {order("7", 1)});
    log.logger.log_orders("A", {order("7", 1, "WORKING")});  // re-logged: replaces
    log.logger.log_orders("A", {order("7", 2)});             // a new version: beside it
    // Without a version: one row per change of content, however often it is reported.
    log.logger.log_orders("A", {order("9", std::nullopt), order("9", std::nullopt)});
    log.logger.log_orders("A", {order("9", std::nullopt)});
    log.logger.log_orders("A", {order("9", std::nullopt, "FILLED")});
    log.logger.log_orders("A", {order("9", std::nullopt, "FILLED")});
    log.logger.log_orders("B", {order("9", std::nullopt, "FILLED")});  // logged under another account
    log.finish();
  }
  OrderDb db(path);
  EXPECT_EQ(db.rows("SELECT order_id, version, status, account_id FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"7", "1", "WORKING", "A"},
                                                   {"7", "2", "WORKING", "A"},
                                                   {"9", "NULL", "WORKING", "A"},
                                                   {"9", "NULL", "FILLED", "A"},
                                                   {"9", "NULL", "FILLED", "B"}}));
  EXPECT_EQ(db.value("SELECT min(id) > 1 FROM orders WHERE order_id = '7' AND version = 1"), "1");

  // A later run keeps the rows and still knows the versionless orders' last content.
  {
    Log again(path);
    again.logger.log_orders("B", {order("9", std::nullopt, "FILLED")});
    again.logger.log_orders("B", {order("9", std::nullopt, "CANCELLED")});
    again.finish();
  }
  EXPECT_EQ(db.value("SELECT count(*) FROM orders"), "6");
  EXPECT_EQ(db.value("SELECT status FROM orders ORDER BY id DESC LIMIT 1"), "CANCELLED");
}

// Mend: whether a versionless order changed is read from its own latest row when a batch is
// written, so a log with a long history costs no reading (and no memory) at start.
TEST(OrderLog, AVersionlessRepeatIsFoundWithoutReadingTheHistory) {
  ::TempHome home;
  const auto path = home.path() / "orders.db";
  {
    Log log(path);
    log.logger.log_orders("A", {order("9", std::nullopt, "FILLED")});
    log.finish();
  }
  {
    // A history of 20,000 versionless rows, written by earlier runs.
    OrderDb db(path);
    db.exec(
        "INSERT INTO orders (account_id, order_id, version, status, raw_json) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "SELECT 'A', 'old-' || i, NULL, 'FILLED', printf('{\"orderId\":\"old-%d\",\"pad\":\"%s\"}', i, "
        "hex(zeroblob(150))) FROM n");
  }
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 5'000'000u);
  {
    CountingVfs disk;
    Log again(path);
    again.logger.log_orders("A", {order("9", std::nullopt, "FILLED")});     // as its latest row: none
    again.logger.log_orders("A", {order("old-7", std::nullopt, "FILLED")});  // differs from its row
    again.logger.log_orders("A", {order("9", std::nullopt, "CANCELLED")});   // changed
    again.finish();
    EXPECT_LT(disk.main_bytes_read(), size / 20) << "of " << size;
  }
  OrderDb db(path);
  EXPECT_EQ(db.value("SELECT count(*) FROM orders"), "20003");
  EXPECT_EQ(db.rows("SELECT order_id, status FROM orders WHERE id > 20001 ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"old-7", "FILLED"}, {"9", "CANCELLED"}}));
}

// Mend: a broker that reports the whole order list on every change (every order versionless)
// queues only what changed, however long the writes are held up; nothing is lost.
TEST(OrderLog, WholeListRepeatsDoNotPileUpInTheQueue) {
  ::TempHome home;
  const auto path = home.path() / "orders.db";
  Log log(path);
  log.logger.log_orders("A", {order("first", 1)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) {
      OrderDb probe(path);
      if (probe.value("SELECT count(*) FROM sqlite_master WHERE name = 'orders'") == "1" &&
          probe.value("SELECT count(*) FROM orders") == "1")
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  constexpr int kOrders = 300;
  constexpr int kEvents = 100;
  std::vector<Order> list;
  for (int i = 0; i < kOrders; ++i) list.push_back(order(std::to_string(i), std::nullopt));
  OrderDb db(path);
  db.exec("BEGIN IMMEDIATE");  // the log's writes wait behind the test's lock
  log.logger.log_orders("A", list);
  for (int e = 0; e < kEvents; ++e) {
    list[static_cast<std::size_t>(e)].status = "FILLED";  // one change per report
    log.logger.log_orders("A", list);
  }
  EXPECT_LE(log.logger.queued_rows(), static_cast<std::size_t>(kOrders + kEvents));
  db.exec("COMMIT");
  log.finish();
  EXPECT_EQ(db.value("SELECT count(*) FROM orders"), std::to_string(1 + kOrders + kEvents));
  EXPECT_EQ(db.value("SELECT count(*) FROM orders WHERE status = 'FILLED'"), std::to_string(kEvents));
  EXPECT_EQ(log.logger.queued_rows(), 0u);
}

// Mend: every batch is synced to the disk when it is committed, so a power cut loses no batch
// that was written. (Batches that wait together share one transaction; here each is written
// before the next is handed over.)
TEST(OrderLog, EveryBatchIsSyncedWhenItIsWritten) {
  ::TempHome home;
  const auto path = home.path() / "orders.db";
  CountingVfs disk;
  Log log(path);
  for (int b = 0; b < 10; ++b) {
    log.logger.log_orders("A", {order(fmt::format("{}-a", b), 1), order(fmt::format("{}-b", b), 1)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(path)) {
        OrderDb probe(path);
        if (probe.value("SELECT count(*) FROM sqlite_master WHERE name = 'orders'") == "1" &&
            probe.value("SELECT count(*) FROM orders") == std::to_string(2 * (b + 1)))
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  log.finish();
  EXPECT_GE(disk.wal_syncs(), 10u);
}

TEST(OrderLog, AFailingRowEndsItsBatchOnceAndKeepsTheRowsBefore) {
  ::TempHome home;
  const auto path = home.path() / "orders.db";
  {
    // A table as the log makes it, with a trigger of the test's own that refuses order "bad".
    Log setup(path);
    setup.finish();
    OrderDb db(path);
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  ::testing::internal::CaptureStderr();
  Log log(path);
  log.logger.log_orders("A", {order("ok1", 1), order("bad", 1), order("ok2", 1)});
  log.logger.log_orders("A", {order("ok3", 1)});  // the next batch is tried normally
  log.finish();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[order-logger] insert error: refused by test\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("insert error"), err.rfind("insert error")) << err;
  OrderDb db(path);
  EXPECT_EQ(db.rows("SELECT order_id FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"ok1"}, {"ok3"}}));
}

TEST(OrderLog, SetupFailureEndsTheThreadAndLaterBatchesVanishQuietly) {
  ::TempHome home;
  ::write_file(home.path() / "blocker", "x");
  ::testing::internal::CaptureStderr();
  Log log(home.path() / "blocker" / "sub" / "orders.db");
  ASSERT_TRUE(log.logger.wait_finished(std::chrono::seconds(30)));
  log.logger.log_orders("A", {order("1", 1)});
  EXPECT_FALSE(log.logger.shutdown());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[order-logger] thread error: Failed to create DB directory: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(OrderLog, DroppingTheLastSenderWritesTheQueueThenEnds) {
  ::TempHome home;
  const auto path = home.path() / "orders.db";
  auto started = OrderLogger::start(path);
  ASSERT_TRUE(started);
  auto waiter = std::move(*started);
  std::vector<Order> many;
  for (int i = 0; i < 200; ++i) many.push_back(order(std::to_string(i), 1));
  waiter.log_orders("A", many);
  const auto end = waiter.end_watch();
  { auto dropped = std::move(waiter); }  // closes the channel
  ASSERT_TRUE(end.wait(std::chrono::seconds(30)));
  OrderDb db(path);
  EXPECT_EQ(db.value("SELECT count(*) FROM orders"), "200");
}

// The status callback may hold its owner's state (the application's does): the thread lets go of
// it before it counts as ended, so an owner that waited for the end is never touched afterwards.
TEST(OrderLog, TheStatusCallbackIsReleasedBeforeTheEnd) {
  ::TempHome home;
  // Slow to release, so a release after the end would still be under way when the wait returns.
  struct Held {
    explicit Held(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::shared_ptr<std::atomic<bool>> released;
    ~Held() {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      released->store(true);
    }
  };
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<Held>(released);
  auto started = OrderLogger::start(home.path() / "orders.db", [held](bool, const std::string&) {});
  held.reset();  // the callback's copy is the last one
  ASSERT_TRUE(started);
  started->log_orders("A", {order("1", 1)});
  EXPECT_TRUE(started->shutdown());
  ASSERT_TRUE(started->wait_finished(std::chrono::seconds(30)));
  EXPECT_TRUE(released->load()) << "the callback was still held when the thread counted as ended";
}

// The writing side of the kill test: runs only as the child process the test starts.
TEST(OrderLogChild, WritesUntilKilled) {
  const char* db = std::getenv("TESSIV_ORDER_LOG_CHILD_DB");
  if (!db) GTEST_SKIP() << "only run as the kill test's child process";
  auto logger = OrderLogger::start(db);
  ASSERT_TRUE(logger);
  for (int batch = 0;; ++batch) {
    std::vector<Order> orders;
    for (int i = 0; i < 20; ++i) orders.push_back(order(fmt::format("{}-{}", batch, i), batch));
    logger->log_orders("KILL", orders);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(OrderLog, SurvivesAKillMidStream) {
  ::TempHome home;
  const auto path = home.path() / "orders.db";
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text{"TESSIV_ORDER_LOG_CHILD_DB=" + path.string()};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=OrderLogChild.WritesUntilKilled";
  char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), &quiet, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);

  // Wait until the child has committed a good number of rows, then kill it mid-stream.
  long seen = 0;
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen < 2000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!std::filesystem::exists(path)) continue;
      OrderDb db(path);
      if (db.value("SELECT count(*) FROM sqlite_master WHERE name = 'orders'") != "1") continue;
      seen = std::stol(db.value("SELECT count(*) FROM orders"));
    }
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_GE(seen, 2000);

  OrderDb db(path);
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
  const auto rows = db.rows("SELECT order_id, version, raw_json FROM orders");
  EXPECT_GE(static_cast<long>(rows.size()), seen);
  // Whole batches only: every batch of 20 is complete, and every row reads back whole.
  EXPECT_EQ(rows.size() % 20, 0u);
  for (const auto& r : rows) {
    const auto raw = nlohmann::json::parse(r[2], nullptr, false);
    ASSERT_FALSE(raw.is_discarded()) << r[2];
    EXPECT_EQ(raw["orderId"], r[0]);
    EXPECT_EQ(std::to_string(raw["version"].get<std::int64_t>()), r[1]);
  }
}

}  // namespace
}  // namespace tessiv2::testing
