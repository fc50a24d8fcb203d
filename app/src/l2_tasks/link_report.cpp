/*
 * Turns a feed's connection marks into page events and log lines, keeping its state in `lost_` and
 * `last_reason_` from one call to the next. An up mark counts only after a loss: it clears both
 * fields and sends a connected status with symbol, protocol and level. Only the first down mark
 * after a connection sends a not-connected status. After that, a mark's reason is sent as status
 * text whenever it differs from the one shown last.
 */
#include "l2_tasks/link_report.hpp"

#include <fmt/format.h>
#include <spdlog/common.h>
#include <vessum/link_mark.hpp>
#include <vessum/log.hpp>

#include "tessiv2/combined_state.hpp"
#include "tessiv2/l2_tasks.hpp"

namespace tessiv2::l2_tasks {

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> LinkReport::on_mark(AppHandle& app, CombinedState& state,
                                                 const vessum::book::DepthUpdate& mark) {
  const bool up = mark.operation == vessum::book::kLinkUp;
  const std::string_view what = level_ == "l1" ? "L1 feed" : "L2 depth feed";
  // CombinedState.l2_connected stays as it is: the feed still runs and tries again, and a settings
  // change must still find it to reconnect it.
  if (up) {
    if (!lost_) co_return;  // the connect reported this feed connected already
    lost_ = false;
    // Clearing the last reason means the first failure after this reconnection shows its reason
    // again, even if it repeats the old one.
    last_reason_.clear();
    L2ConnectionStatusPayload p;
    p.connected = true;
    p.symbol = co_await copy_of(state.l2_symbol);
    {
      auto config = co_await state.config.lock();
      p.protocol = config->l2.protocol;
    }
    p.level = level_;
    vessum::log::write(spdlog::level::info, "tessiv2::l2_tasks",
                       fmt::format("{} connected again for {}", what, p.symbol.value_or(std::string())));
    (void)app.emit_json("l2-connection-status", to_json(p));
    co_return;
  }
  const std::string& reason = vessum::book::link_reason(mark);
  if (!lost_) {
    lost_ = true;
    L2ConnectionStatusPayload p;
    p.symbol = co_await copy_of(state.l2_symbol);
    vessum::log::write(spdlog::level::info, "tessiv2::l2_tasks",
                       fmt::format("{} lost for {}", what, p.symbol.value_or(std::string())));
    (void)app.emit_json("l2-connection-status", to_json(p));
  }
  // An empty reason shows nothing. For example, down marks with reasons A, A, B send the loss
  // status once, then status text for A and then for B.
  if (!reason.empty() && reason != last_reason_) {
    last_reason_ = reason;
    (void)app.emit_json("depth-status", status_json(reason));
  }
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace tessiv2::l2_tasks
