// switch_account and get_trading_state.
#include <tessiv_core/snapshot.hpp>

#include "tessiv2/trading_cmds.hpp"
#include "trading/service.hpp"
#include "trading_cmds/common.hpp"

namespace tessiv2::trading_cmds {

namespace {

// With live accounts not allowed, only an account the trading state knows as paper passes.
bool known_paper_account(const std::optional<tessiv_core::AppState>& st, const std::string& account_id) {
  if (!st) return false;
  for (const auto& a : st->accounts()) {
    if (a.id == account_id) return a.paper_money.value_or(false);
  }
  return false;
}

constexpr std::string_view kSwitchEnded = "Switch failed: the broker session has ended";

}  // namespace

Task switch_account(CommandContext ctx, std::string account_id) {
  auto& s = *ctx.state;
  {
    auto cfg = co_await s.config.lock();
    if (!cfg->account.allow_live) {
      bool passes;
      {
        auto st = co_await s.app_state.lock();
        passes = known_paper_account(*st, account_id);
      }
      if (!passes) {
        co_return command_error(
            fmt::format("Blocked: {} is a live account (enable Allow Live Accounts in config)", account_id));
      }
    }
  }
  const SessionRef session = co_await current_session(s);
  if (!session.handle) co_return not_connected();
  auto call = [handle = session.handle, account_id] { return handle->switch_account(account_id); };
  auto task = run_blocking(unless_ended(session.stop, "Account switch", std::move(call)));
  auto outcome = co_await std::move(task);
  auto answer = answer_void(std::move(outcome), "Switch failed: ");
  if (!answer) co_return answer;
  // The switch is of the session the command took; once that session has ended (the adapter may
  // answer long after a disconnect), the page hears nothing of it and the command no success.
  auto announcing = trading::send_while_session_lasts(s, session.stop.get(), [&ctx, &account_id] {
    trading::emit_connection_status(*ctx.app, true, account_id, "Connected");
  });
  const bool announced = co_await std::move(announcing);
  if (!announced) co_return command_error(std::string(kSwitchEnded));
  auto refreshing = trading::do_refresh(ctx.app, ctx.state, session);
  co_await std::move(refreshing);
  if (session.stop->load()) co_return command_error(std::string(kSwitchEnded));
  co_return Json(nullptr);
}

Task get_trading_state(CommandContext ctx) {
  auto& s = *ctx.state;
  const bool connected = co_await copy_of(s.broker_connected);
  const std::optional<tessiv_core::AppState> copy = co_await copy_of(s.app_state);
  Json answer = Json::object();
  auto account = copy ? copy->current_account_id() : std::nullopt;
  answer["account"] = account ? Json(*account) : Json(nullptr);
  answer["connected"] = connected;
  // The value tree keeps every object's keys sorted; read back in that order.
  answer["state"] = copy ? Json::parse(tessiv_core::snapshot_value(*copy).dump(
                               -1, ' ', false, nlohmann::json::error_handler_t::replace))
                         : Json(nullptr);
  co_return answer;
}

}  // namespace tessiv2::trading_cmds
