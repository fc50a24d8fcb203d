// The command table. Adding a command is one row here: its name, the arguments it reads (in the
// body's parameter order: Req<T>{"key"} required, Opt<T>{"key"} missing or null is absent) and
// the body, called as body(ctx, values...).
#include "lib/command_table.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "config_cmds/payloads.hpp"
#include "lib/args.hpp"
#include "tessiv2/config_cmds.hpp"
#include "tessiv2/l2_cmds.hpp"
#include "tessiv2/trading_cmds.hpp"

namespace tessiv2::commands {

namespace {

using args::Opt;
using args::Req;
using Str = std::string;

// Wraps a ready result in a Task, so a failed argument read can be returned where the body's Task
// would be.
Task answer(CommandResult result) { co_return result; }

// Reads the arguments at once (no coroutine holds the argument object), then hands the values to
// the body, whose task is the command's.
template <class Body, class... Want>
Command command(std::string_view name, Body body, Want... wanted) {
  // The lambda copies the name, the body and the descriptors, so each row owns everything its
  // calls need.
  return {name, [name, body, wanted...](CommandContext ctx, const Json& a) -> Task {
            // The values come back in the order of the descriptors, e.g. place_order gets (symbol,
            // side, orderType, quantity, price, tif), which must match the body's parameters after
            // ctx.
            auto values = args::read_args(name, a, wanted...);
            // On a failed read the body is never called; its error text is the command's answer.
            if (!values) return answer(command_error(std::move(values.error())));
            // apply spreads the tuple over the body's parameters after ctx, moving each value in
            // so the body's coroutine owns its copies.
            return std::apply([&](auto&... v) { return body(std::move(ctx), std::move(v)...); }, *values);
          }};
}

// save_l2_settings reads its settings as separate arguments.
Task save_l2_settings(CommandContext ctx, Str remote, args::Secret api_key, Str protocol, Str quic_url,
                      Str tunnel_quic_url, Str tunnel_ibkr_host, bool broker_tunnel) {
  // Packs the separate values into L2SettingsArgs; the key's text is moved out of its Secret
  // wrapper.
  return config_cmds::save_l2_settings(
      std::move(ctx),
      config_cmds::L2SettingsArgs{std::move(remote), std::move(api_key.text), std::move(protocol), std::move(quic_url),
                                  std::move(tunnel_quic_url), std::move(tunnel_ibkr_host), broker_tunnel});
}

// Row order is both the order command_names_in_order reports and the order every lookup scans;
// lookups stop at the first match, so a repeated name would never reach its later rows.
std::vector<Command> make_table() {
  namespace t = trading_cmds;
  namespace m = l2_cmds;
  namespace c = config_cmds;
  // A row with no descriptors reads nothing and calls its body with ctx alone; the get_version row
  // has no runner at all, and the dispatcher answers it itself with the build text.
  return {
      command("connect_broker", t::connect_broker),
      command("disconnect_broker", t::disconnect_broker),
      command("switch_account", t::switch_account, Req<Str>{"accountId"}),
      command("get_trading_state", t::get_trading_state),
      command("place_order", t::place_order, Req<Str>{"symbol"}, Req<Str>{"side"}, Req<Str>{"orderType"},
              Req<double>{"quantity"}, Opt<double>{"price"}, Req<Str>{"tif"}),
      command("cancel_order", t::cancel_order, Req<Str>{"orderChainId"}),
      command("close_position", t::close_position, Req<Str>{"positionCode"}, Req<Str>{"symbol"}),
      command("close_symbol_position", t::close_symbol_position, Req<Str>{"symbol"}, Req<double>{"fraction"},
              Opt<double>{"price"}),
      command("search_symbol", t::search_symbol, Req<Str>{"query"}),
      command("subscribe_quotes", t::subscribe_quotes, Req<std::vector<Str>>{"symbols"}),
      command("refresh", t::refresh),
      command("get_hotkeys", c::get_hotkeys),
      command("get_short_locate_destinations", t::get_short_locate_destinations),
      command("request_short_locate", t::request_short_locate, Req<Str>{"symbol"}, Req<std::int64_t>{"quantity"},
              Req<Str>{"destination"}),
      command("accept_short_locate", t::accept_short_locate, Req<Str>{"locateId"}),
      command("decline_short_locate", t::decline_short_locate, Req<Str>{"locateId"}),
      command("connect_l1", m::connect_l1, Req<Str>{"symbol"}),
      command("connect_l2", m::connect_l2, Req<Str>{"symbol"}, Req<std::uint64_t>{"depth"}),
      command("disconnect_l2", m::disconnect_l2),
      command("set_l2_depth", m::set_l2_depth, Req<std::uint64_t>{"depth"}),
      command("get_config", c::get_config),
      command("save_config", c::save_config, Req<c::ConfigPayload>{"config"}),
      command("get_l2_settings", c::get_l2_settings),
      command("save_l2_settings", save_l2_settings, Req<Str>{"remote"}, Req<args::Secret>{"apiKey"},
              Req<Str>{"protocol"}, Req<Str>{"quicUrl"}, Req<Str>{"tunnelQuicUrl"}, Req<Str>{"tunnelIbkrHost"},
              Req<bool>{"brokerTunnel"}),
      {"get_version", nullptr},
      command("connect_symbol", t::connect_symbol, Req<Str>{"symbol"}),
      command("close_window", c::close_window),
      command("save_theme", c::save_theme, Req<Str>{"theme"}),
      command("get_ui_settings", c::get_ui_settings),
      command("get_order_settings", c::get_order_settings),
      command("save_order_settings", c::save_order_settings, Req<config::OrderConfig>{"settings"}),
      command("save_hotkeys", c::save_hotkeys, Req<std::vector<tessiv_core::HotkeyBinding>>{"hotkeys"}),
  };
}

}  // namespace

// Built on first use; a function-local static is initialised once even under concurrent callers,
// and the rows are never changed afterwards, so references to them stay valid for the whole
// process.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = make_table();
  return commands;
}

}  // namespace tessiv2::commands
