// Bodies of the trading service's commands. Arguments arrive already read from the page's
// argument object (see the command dispatcher).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessiv2/command_context.hpp"

namespace tessiv2::trading_cmds {

// Like the settings commands, each command takes its context and its arguments by value and yields
// a Task for the caller to await.
Task connect_broker(CommandContext ctx);
Task disconnect_broker(CommandContext ctx);
Task switch_account(CommandContext ctx, std::string account_id);
Task get_trading_state(CommandContext ctx);
// quantity is a double here, while request_short_locate takes a whole std::int64_t. price is
// optional, so an order without one passes std::nullopt rather than a sentinel number.
Task place_order(CommandContext ctx, std::string symbol, std::string side, std::string order_type, double quantity,
                 std::optional<double> price, std::string tif);
Task cancel_order(CommandContext ctx, std::string order_chain_id);
Task close_position(CommandContext ctx, std::string position_code, std::string symbol);
// fraction is a plain double and price is optional, as in place_order. The position is named by
// its symbol here, while close_position also takes a position code.
Task close_symbol_position(CommandContext ctx, std::string symbol, double fraction, std::optional<double> price);
Task search_symbol(CommandContext ctx, std::string query);
Task subscribe_quotes(CommandContext ctx, std::vector<std::string> symbols);
Task refresh(CommandContext ctx);
Task get_short_locate_destinations(CommandContext ctx);
Task request_short_locate(CommandContext ctx, std::string symbol, std::int64_t quantity, std::string destination);
Task accept_short_locate(CommandContext ctx, std::string locate_id);
Task decline_short_locate(CommandContext ctx, std::string locate_id);
Task connect_symbol(CommandContext ctx, std::string symbol);

}  // namespace tessiv2::trading_cmds
