// The order log: every order the broker reports, written as rows of an SQLite table by one
// thread of its own ("order-logger"). Callers only queue batches; they never wait for the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tessiv_core/channel.hpp>
#include <tessiv_core/types/order.hpp>
#include <tl/expected.hpp>

namespace tessiv2::order_logger {

// A message to the log's thread.
struct LogEvent {
  // One batch, written in one transaction; `account_id` is the caller's, not each order's own.
  struct Orders {
    std::string account_id;
    std::vector<tessiv_core::Order> orders;
  };
  // The thread is to stop; batches queued behind it are discarded.
  struct Shutdown {};

  std::variant<Orders, Shutdown> value;
};

// How the log's thread tells its owner that it stopped writing (`ok` false, `message` what failed:
// the database could not be opened, or a batch could not be written) and that it writes again
// (`ok` true): once when the database is open, then only after a failure. Called on the log's
// thread.
using StatusCallback = std::function<void(bool ok, const std::string& message)>;

namespace detail {
struct Finished;
struct Pending;
}

// The sending end of the log thread's channel. Owned by one holder; never copied.
class OrderLogger {
 public:
  // Spawns the thread "order-logger" for the database at `db_path` and returns at once (the
  // database is opened by the thread; its failures go to standard error and to `on_status`).
  // Error: "Failed to spawn order-logger thread: {}".
  static tl::expected<OrderLogger, std::string> start(const std::filesystem::path& db_path,
                                                      StatusCallback on_status = {});

  OrderLogger(OrderLogger&&) noexcept = default;
  OrderLogger& operator=(OrderLogger&&) noexcept = default;
  OrderLogger(const OrderLogger&) = delete;
  OrderLogger& operator=(const OrderLogger&) = delete;
  // Dropping the logger closes the channel: the thread writes what is queued, then ends.
  ~OrderLogger() = default;

  // Queues one batch (nothing for an empty list). Never blocks; a batch for a thread that has
  // ended is dropped silently. An order without a version that is exactly as this log last
  // queued it (same account too) is left out: brokers that report the whole order list on every
  // change would otherwise fill the queue with repeats the thread only skips.
  void log_orders(const std::string& account_id, const std::vector<tessiv_core::Order>& orders) const;

  // Rows queued and not yet taken up by the thread.
  std::size_t queued_rows() const;

  // Queues the shutdown message; false when the thread is gone already.
  bool shutdown() const;

  // Waits up to `timeout` for the thread to end; true when it has (`timeout` zero: whether it has).
  bool wait_finished(std::chrono::milliseconds timeout) const { return end_watch().wait(timeout); }

  // The thread's end, to wait for after this logger is gone.
  class EndWatch {
   public:
    bool wait(std::chrono::milliseconds timeout) const;

   private:
    friend class OrderLogger;
    explicit EndWatch(std::shared_ptr<detail::Finished> f) : finished_(std::move(f)) {}
    std::shared_ptr<detail::Finished> finished_;
  };
  EndWatch end_watch() const { return EndWatch(finished_); }

 private:
  OrderLogger(tessiv_core::Sender<LogEvent> tx, std::shared_ptr<detail::Finished> finished,
              std::shared_ptr<detail::Pending> pending)
      : tx_(std::move(tx)), finished_(std::move(finished)), pending_(std::move(pending)) {}
  tessiv_core::Sender<LogEvent> tx_;
  std::shared_ptr<detail::Finished> finished_;
  std::shared_ptr<detail::Pending> pending_;
};

}  // namespace tessiv2::order_logger
