// Runners of the trading and market-data commands: argument reading in parameter order, then the
// service's body.
#include <tuple>

#include "lib/args.hpp"
#include "lib/runners.hpp"
#include "tessiv2/l2_cmds.hpp"
#include "tessiv2/trading_cmds.hpp"

namespace tessiv2::runners {

using args::Opt;
using args::Req;

namespace {

// Shared by every runner that takes arguments: reads the descriptors in order, answers a failed
// read as the command's error, otherwise runs the body and passes its result on unchanged.
template <class Body, class... Want>
Task read_then_run(std::string_view command, CommandContext ctx, const Json& a, Body body, Want... wanted) {
  auto values = args::read_args(command, a, wanted...);
  // On a failed read the body is never called, so no service call happens for malformed input.
  if (!values) co_return command_error(std::move(values.error()));
  // The body's task is made first and awaited after: temporaries inside a co_await expression
  // are mishandled by GCC 12.
  auto task = std::apply([&](auto&&... v) { return body(std::move(ctx), std::forward<decltype(v)>(v)...); },
                         std::move(*values));
  // The body's result becomes this command's result unchanged.
  co_return co_await std::move(task);
}

using Str = std::string;

}  // namespace

// Commands without arguments skip read_then_run; the argument object is ignored, so any content or
// extra keys are accepted.
Task connect_broker(CommandContext ctx, const Json&) { return trading_cmds::connect_broker(std::move(ctx)); }
Task disconnect_broker(CommandContext ctx, const Json&) { return trading_cmds::disconnect_broker(std::move(ctx)); }
Task switch_account(CommandContext ctx, const Json& a) {
  // The name passed here is the one read_args is given together with the descriptors.
  return read_then_run("switch_account", std::move(ctx), a, trading_cmds::switch_account, Req<Str>{"accountId"});
}
Task get_trading_state(CommandContext ctx, const Json&) { return trading_cmds::get_trading_state(std::move(ctx)); }
Task place_order(CommandContext ctx, const Json& a) {
  // Descriptor order is the body's parameter order; the Opt price lets a missing or null price
  // pass as absent, while each Req fails the read when its key is missing.
  return read_then_run("place_order", std::move(ctx), a, trading_cmds::place_order, Req<Str>{"symbol"},
                       Req<Str>{"side"}, Req<Str>{"orderType"}, Req<double>{"quantity"}, Opt<double>{"price"},
                       Req<Str>{"tif"});
}
Task cancel_order(CommandContext ctx, const Json& a) {
  return read_then_run("cancel_order", std::move(ctx), a, trading_cmds::cancel_order, Req<Str>{"orderChainId"});
}
Task close_position(CommandContext ctx, const Json& a) {
  return read_then_run("close_position", std::move(ctx), a, trading_cmds::close_position, Req<Str>{"positionCode"},
                       Req<Str>{"symbol"});
}
Task close_symbol_position(CommandContext ctx, const Json& a) {
  // fraction is required; a missing or null price passes as absent.
  return read_then_run("close_symbol_position", std::move(ctx), a, trading_cmds::close_symbol_position,
                       Req<Str>{"symbol"}, Req<double>{"fraction"}, Opt<double>{"price"});
}
Task search_symbol(CommandContext ctx, const Json& a) {
  return read_then_run("search_symbol", std::move(ctx), a, trading_cmds::search_symbol, Req<Str>{"query"});
}
Task subscribe_quotes(CommandContext ctx, const Json& a) {
  // symbols is read as a list of strings in one required argument.
  return read_then_run("subscribe_quotes", std::move(ctx), a, trading_cmds::subscribe_quotes,
                       Req<std::vector<Str>>{"symbols"});
}
Task refresh(CommandContext ctx, const Json&) { return trading_cmds::refresh(std::move(ctx)); }
Task get_short_locate_destinations(CommandContext ctx, const Json&) {
  return trading_cmds::get_short_locate_destinations(std::move(ctx));
}
Task request_short_locate(CommandContext ctx, const Json& a) {
  // quantity is read here as std::uint32_t.
  return read_then_run("request_short_locate", std::move(ctx), a, trading_cmds::request_short_locate,
                       Req<Str>{"symbol"}, Req<std::uint32_t>{"quantity"}, Req<Str>{"destination"});
}
Task accept_short_locate(CommandContext ctx, const Json& a) {
  return read_then_run("accept_short_locate", std::move(ctx), a, trading_cmds::accept_short_locate,
                       Req<Str>{"locateId"});
}
Task decline_short_locate(CommandContext ctx, const Json& a) {
  return read_then_run("decline_short_locate", std::move(ctx), a, trading_cmds::decline_short_locate,
                       Req<Str>{"locateId"});
}
Task connect_symbol(CommandContext ctx, const Json& a) {
  return read_then_run("connect_symbol", std::move(ctx), a, trading_cmds::connect_symbol, Req<Str>{"symbol"});
}

// The market-data runners below call the l2_cmds bodies the same way.
Task connect_l1(CommandContext ctx, const Json& a) {
  return read_then_run("connect_l1", std::move(ctx), a, l2_cmds::connect_l1, Req<Str>{"symbol"});
}
Task connect_l2(CommandContext ctx, const Json& a) {
  // depth is read as an unsigned 64-bit integer together with the symbol.
  return read_then_run("connect_l2", std::move(ctx), a, l2_cmds::connect_l2, Req<Str>{"symbol"},
                       Req<std::uint64_t>{"depth"});
}
// Takes no arguments; the argument object is ignored.
Task disconnect_l2(CommandContext ctx, const Json&) { return l2_cmds::disconnect_l2(std::move(ctx)); }
Task set_l2_depth(CommandContext ctx, const Json& a) {
  // Only depth is read, so this runner receives no symbol.
  return read_then_run("set_l2_depth", std::move(ctx), a, l2_cmds::set_l2_depth, Req<std::uint64_t>{"depth"});
}

}  // namespace tessiv2::runners
