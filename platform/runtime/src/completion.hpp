#pragma once
// Shared machinery of the waiting operations: one pending wait that completes exactly once,
// either by a notify (from any thread) or by cancellation (on the waiter's own executor).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <utility>

namespace platform::runtime::detail {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Holds a handler together with outstanding work on its executor, so a runtime does not
// run out of work while a coroutine waits for another thread.
class PendingHandler {
 public:
  // `ex` is the waiting coroutine's executor (the handler's associated executor).
  PendingHandler(Handler h, const boost::asio::any_io_executor& ex)
      : work_(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)), handler_(std::move(h)) {}

  boost::asio::cancellation_slot slot() { return boost::asio::get_associated_cancellation_slot(*handler_); }

  // Posts the completion to the handler's executor; the cancellation slot is cleared there,
  // on the waiter's own executor, before the coroutine resumes.
  void complete(boost::system::error_code ec) {
    auto ex = std::move(work_);
    boost::asio::post(ex, [h = std::move(*handler_), ec]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
    handler_.reset();
  }

 private:
  boost::asio::any_io_executor work_;
  std::optional<Handler> handler_;
};

}  // namespace platform::runtime::detail
