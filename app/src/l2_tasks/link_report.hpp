// What the page is told of a feed's connection marks (see vessum/link_mark.hpp): the first mark
// that finds no connection (a loss, or a first attempt that never connected) is reported at once
// as not connected, each new reason as the feed's status text, and the next connection as
// connected again. The connect has already reported the feed connected, so an "up" mark before
// any loss says nothing.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <vessum/book.hpp>

#include "tessiv2/app_handle.hpp"

namespace tessiv2 {
struct CombinedState;
}

namespace tessiv2::l2_tasks {

class LinkReport {
 public:
  // `level` is "l2" or "l1": the level a reconnection is reported with.
  explicit LinkReport(std::string level) : level_(std::move(level)) {}

  // Awaited at once by the feed's task, which holds the app, the state and the mark.
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
  boost::asio::awaitable<void> on_mark(AppHandle& app, CombinedState& state, const vessum::book::DepthUpdate& mark);
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

  // No connection since the last mark: nothing of the feed is live.
  bool lost() const { return lost_; }

 private:
  std::string level_;
  bool lost_ = false;
  std::string last_reason_;  // the reason last shown, so a retry that fails alike says nothing new
};

}  // namespace tessiv2::l2_tasks
