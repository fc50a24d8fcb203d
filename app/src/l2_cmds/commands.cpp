// The market-data commands of the page interface.
#include <platform/text/unicode_case.hpp>

#include "tessiv2/build_info.hpp"
#include "tessiv2/combined_state.hpp"
#include "tessiv2/l2_cmds.hpp"
#include "tessiv2/l2_tasks.hpp"

namespace tessiv2::l2_cmds {

std::optional<std::string> normalize_symbol(std::string_view symbol) {
  auto trimmed = platform::text::trim_unicode_space(symbol);
  if (trimmed.empty()) return std::nullopt;
  return platform::text::to_upper_unicode(trimmed);
}

namespace {

CommandResult answer(tl::expected<void, std::string> r) {
  if (!r) return command_error(std::move(r.error()));
  return Json();
}

}  // namespace

Task connect_l2(CommandContext ctx, std::string symbol, std::uint64_t depth) {
  auto normal = normalize_symbol(symbol);
  if (!normal) co_return command_error(std::string(kEmptySymbol));
  {
    auto stored = co_await ctx.state->l2_depth.lock();
    *stored = depth_rule(depth);
  }
  auto task = connect_l2_inner(std::move(ctx), std::move(*normal));
  auto result = co_await std::move(task);
  co_return answer(std::move(result));
}

Task connect_l1(CommandContext ctx, std::string symbol) {
  auto normal = normalize_symbol(symbol);
  if (!normal) co_return command_error(std::string(kEmptySymbol));
  auto task = connect_l1_inner(std::move(ctx), std::move(*normal));
  auto result = co_await std::move(task);
  co_return answer(std::move(result));
}

Task disconnect_l2(CommandContext ctx) {
  auto& state = *ctx.state;
  // A connect under way gives up first: it sees the count move, and a connect that is waiting
  // for its feed (a TWS that does not answer) is stopped by the feed's shutdown signal. Then
  // the stop runs under the connect lock, so that no connect reports a connected feed whose
  // tasks have already ended. The status and title go out under the same lock, so a connect
  // that follows cannot have its "connected" overtaken by this one.
  state.l2_disconnects.fetch_add(1);
  co_await fire_l2_shutdown(state);
  auto connect_lock = co_await state.l2_connect_lock.lock();
  co_await disconnect_l2_inner(state);
  l2_tasks::L2ConnectionStatusPayload status;
  status.symbol = co_await copy_of(state.l2_symbol);
  (void)ctx.app->emit_json("l2-connection-status", l2_tasks::to_json(status));
  set_main_window_title(*ctx.app, kWindowTitle);
  co_return Json();
}

Task set_l2_depth(CommandContext ctx, std::uint64_t depth) {
  auto& state = *ctx.state;
  const std::uint64_t levels = depth_rule(depth);
  {
    auto stored = co_await state.l2_depth.lock();
    *stored = levels;
  }
  state.depth_changed.store(true);
  {
    auto config = co_await state.config.lock();
    config->l2.depth = levels;
    (void)config->save();  // a failed save keeps the new depth in memory
  }
  co_return Json();
}

}  // namespace tessiv2::l2_cmds
