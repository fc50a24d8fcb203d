// The trading service is not part of this build yet: its commands are registered, read their
// arguments, and answer that they are not available.
#include "lib/unavailable.hpp"
#include "tessiv2/trading_cmds.hpp"

namespace tessiv2::trading_cmds {

// Each stub ignores its arguments and answers not_available with its own command name, so the
// caller learns which command is missing.
Task connect_broker(CommandContext) { co_return not_available("connect_broker"); }
Task disconnect_broker(CommandContext) { co_return not_available("disconnect_broker"); }
Task switch_account(CommandContext, std::string) { co_return not_available("switch_account"); }
Task get_trading_state(CommandContext) { co_return not_available("get_trading_state"); }
// The parameters stay unnamed but keep each command's argument list, so the registration reads the
// same arguments as it would for a working command.
Task place_order(CommandContext, std::string, std::string, std::string, double, std::optional<double>, std::string) {
  co_return not_available("place_order");
}
Task cancel_order(CommandContext, std::string) { co_return not_available("cancel_order"); }
Task close_position(CommandContext, std::string, std::string) { co_return not_available("close_position"); }
Task close_symbol_position(CommandContext, std::string, double, std::optional<double>) {
  co_return not_available("close_symbol_position");
}
Task search_symbol(CommandContext, std::string) { co_return not_available("search_symbol"); }
Task subscribe_quotes(CommandContext, std::vector<std::string>) { co_return not_available("subscribe_quotes"); }
Task refresh(CommandContext) { co_return not_available("refresh"); }
// The read-only lookups, such as the destination list, also answer not_available here rather than
// an empty result.
Task get_short_locate_destinations(CommandContext) { co_return not_available("get_short_locate_destinations"); }
Task request_short_locate(CommandContext, std::string, std::uint32_t, std::string) {
  co_return not_available("request_short_locate");
}
Task accept_short_locate(CommandContext, std::string) { co_return not_available("accept_short_locate"); }
Task decline_short_locate(CommandContext, std::string) { co_return not_available("decline_short_locate"); }

}  // namespace tessiv2::trading_cmds
