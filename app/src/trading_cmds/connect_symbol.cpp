// connect_symbol: the symbol entered in the page connects its market-data feed and, when a
// broker is connected, subscribes the broker's quotes for it.
#include "tessiv2/combined_state.hpp"
#include "tessiv2/l2_cmds.hpp"
#include "tessiv2/shell_binding.hpp"
#include "tessiv2/trading_cmds.hpp"

namespace tessiv2::trading_cmds {

Task connect_symbol(CommandContext ctx, std::string symbol) {
  auto normal = l2_cmds::normalize_symbol(symbol);
  if (!normal) co_return command_error(std::string(l2_cmds::kEmptySymbol));
  auto state = ctx.state;
  auto market = ctx.market;
  auto connect = market->connect_l2_for_symbol(std::move(ctx), *normal);
  auto connected = co_await std::move(connect);
  if (!connected) co_return command_error(std::move(connected.error()));

  if (!co_await copy_of(state->broker_connected)) co_return Json();
  auto handle = co_await copy_of(state->broker_handle);
  if (!handle) co_return Json();
  // The quote subscription is a courtesy: whatever it answers, the symbol is connected.
  std::vector<std::string> symbols{*normal};
  auto subscribe = [&] { return handle->subscribe_quotes(symbols); };
  try {
    auto call = runtime().spawn_blocking(subscribe);
    (void)co_await std::move(call);
  } catch (const std::exception&) {
  }
  co_return Json();
}

}  // namespace tessiv2::trading_cmds
