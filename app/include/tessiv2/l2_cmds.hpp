// Bodies of the market-data service's commands, and the service the settings commands use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessiv2/command_context.hpp"

namespace tessiv2::l2_cmds {

Task connect_l1(CommandContext ctx, std::string symbol);
Task connect_l2(CommandContext ctx, std::string symbol, std::uint64_t depth);
Task disconnect_l2(CommandContext ctx);
Task set_l2_depth(CommandContext ctx, std::uint64_t depth);

// The market-data service of this build.
std::shared_ptr<MarketDataService> make_market_data_service();

}  // namespace tessiv2::l2_cmds
