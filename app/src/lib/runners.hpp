// Each command's runner reads the command's arguments from the page's argument object and runs
// its body. A failed argument read answers the argument error and the body does not run.
#pragma once

#include "tessiv2/command_context.hpp"

namespace tessiv2::runners {

using Runner = Task (*)(CommandContext ctx, const Json& args);

// Trading service.
Task connect_broker(CommandContext ctx, const Json& args);
// Like connect_broker, its definition ignores the argument object and calls the trading body with
// ctx alone.
Task disconnect_broker(CommandContext ctx, const Json& args);
// Reads the required string accountId before the trading body runs.
Task switch_account(CommandContext ctx, const Json& args);
Task get_trading_state(CommandContext ctx, const Json& args);
// Reads symbol, side, orderType, quantity, an optional price and tif, in the body's parameter
// order; a missing required key answers an error without placing anything.
Task place_order(CommandContext ctx, const Json& args);
Task cancel_order(CommandContext ctx, const Json& args);
Task close_position(CommandContext ctx, const Json& args);
// fraction is required and price optional.
Task close_symbol_position(CommandContext ctx, const Json& args);
Task search_symbol(CommandContext ctx, const Json& args);
Task subscribe_quotes(CommandContext ctx, const Json& args);
Task refresh(CommandContext ctx, const Json& args);
Task get_short_locate_destinations(CommandContext ctx, const Json& args);
// Reads symbol, quantity as an unsigned 32-bit integer, and destination.
Task request_short_locate(CommandContext ctx, const Json& args);
Task accept_short_locate(CommandContext ctx, const Json& args);
Task decline_short_locate(CommandContext ctx, const Json& args);
Task connect_symbol(CommandContext ctx, const Json& args);

// Market-data service.
Task connect_l1(CommandContext ctx, const Json& args);
// depth is read as an unsigned 64-bit integer along with the symbol.
Task connect_l2(CommandContext ctx, const Json& args);
Task disconnect_l2(CommandContext ctx, const Json& args);
Task set_l2_depth(CommandContext ctx, const Json& args);

// Settings and window.
Task get_hotkeys(CommandContext ctx, const Json& args);
Task get_config(CommandContext ctx, const Json& args);
Task save_config(CommandContext ctx, const Json& args);
Task get_l2_settings(CommandContext ctx, const Json& args);
Task save_l2_settings(CommandContext ctx, const Json& args);
Task close_window(CommandContext ctx, const Json& args);
Task save_theme(CommandContext ctx, const Json& args);
Task get_ui_settings(CommandContext ctx, const Json& args);
Task get_order_settings(CommandContext ctx, const Json& args);
Task save_order_settings(CommandContext ctx, const Json& args);
Task save_hotkeys(CommandContext ctx, const Json& args);

}  // namespace tessiv2::runners
