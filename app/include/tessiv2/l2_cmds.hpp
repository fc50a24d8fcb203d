// Bodies of the market-data service's commands, the feed connect and stop they run, and the
// service the settings and trading commands use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tessiv2/command_context.hpp"

namespace tessiv2::l2_cmds {

Task connect_l1(CommandContext ctx, std::string symbol);
Task connect_l2(CommandContext ctx, std::string symbol, std::uint64_t depth);
Task disconnect_l2(CommandContext ctx);
Task set_l2_depth(CommandContext ctx, std::uint64_t depth);

// The symbol as the feed wants it: trimmed of Unicode white space and upper-cased by the full
// Unicode mapping; nothing when no character is left.
std::optional<std::string> normalize_symbol(std::string_view symbol);
inline constexpr std::string_view kEmptySymbol = "Symbol cannot be empty";

// The number of levels per side for a requested depth: never fewer than 10.
constexpr std::uint64_t depth_rule(std::uint64_t requested) { return requested < 10 ? 10 : requested; }

// The level-2 connect with the stored depth (raised to 10 when below). Normalises the symbol.
boost::asio::awaitable<tl::expected<void, std::string>> connect_l2_for_symbol(CommandContext ctx, std::string symbol);

// The connect proper, for a symbol already normalised: holds the connect lock throughout, stops
// the running feed, resets the symbol's state, opens the feed and starts its tasks.
boost::asio::awaitable<tl::expected<void, std::string>> connect_l2_inner(CommandContext ctx, std::string symbol);
boost::asio::awaitable<tl::expected<void, std::string>> connect_l1_inner(CommandContext ctx, std::string symbol);

// Stops the feed: fires its shutdown signal, aborts and awaits each stored task in turn, then
// the limit-band task, and clears the connected flags and the volume figures.
boost::asio::awaitable<void> disconnect_l2_inner(CombinedState& state);

// Fires the feed's shutdown signal and drops its sender, without waiting for anything else; a
// connect that is waiting for its feed to open is stopped by it.
boost::asio::awaitable<void> fire_l2_shutdown(CombinedState& state);

// Settings of the relay connections that the configuration file does not hold.
struct FeedOptions {
  // PEM file of further trust anchors for the relay's TLS, on top of the system's store (the
  // server's certificate and host name are always verified); empty for none.
  std::string extra_ca_file;
};

// The market-data service of this build.
std::shared_ptr<MarketDataService> make_market_data_service(FeedOptions options = {});

}  // namespace tessiv2::l2_cmds
