// connect_broker, disconnect_broker and refresh: the life of the one broker session.
#include <vessum/log.hpp>

#include "tessiv2/trading_cmds.hpp"
#include "trading/service.hpp"
#include "trading_cmds/common.hpp"

namespace tessiv2::trading_cmds {

namespace {

using tessiv_core::BrokerType;

// Clears the connect-under-way mark however the connect ends.
struct ConnectMark {
  std::atomic<bool>& running;
  ~ConnectMark() { running.store(false); }
};

std::string_view display_name(BrokerType type) { return type == BrokerType::Ibkr ? "IBKR" : "dxTrade"; }

// Ends a session that was installed but could not be completed: its pump is told to stop, the
// handle is disconnected and removed, a broker tunnel this connect started is stopped, the flags
// say disconnected and so does the page. Awaited at once by the connect command, which holds its
// context.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> roll_back(CommandContext& ctx, std::shared_ptr<tessiv_core::BrokerHandle> handle,
                                       std::shared_ptr<std::atomic<bool>> stop, bool tunnel_started) {
  auto& s = *ctx.state;
  stop->store(true);
  handle->stop();  // the refresh or a command may be under way on this handle
  {
    auto held = co_await s.broker_session_stop.lock();
    if (*held == stop) held->reset();
  }
  {
    auto flag = co_await s.broker_stop.lock();
    *flag = true;
  }
  {
    auto flag = co_await s.broker_connected.lock();
    *flag = false;
  }
  {
    auto held = co_await s.broker_handle.lock();
    if (*held == handle) held->reset();
  }
  {
    auto disconnecting = trading::stop_and_disconnect(handle);
    co_await std::move(disconnecting);
  }
  if (tunnel_started) {
    // The sender stored is this connect's (one connect runs at a time); a disconnect may have
    // taken it out and stopped the tunnel already.
    std::optional<platform::runtime::WatchSender<bool>> tunnel;
    {
      auto held = co_await s.broker_tunnel_shutdown.lock();
      tunnel = std::move(*held);
      held->reset();
    }
    if (tunnel && *tunnel) tunnel->send(true);
  }
  trading::emit_connection_status(*ctx.app, false, std::nullopt, "Disconnected");
}

// Stores the started order log unless the session was stopped (a disconnect came in while the
// connect ran); the check and the store happen under the log's lock, so a disconnect either
// finds the log stored or is seen here. False when it was not stored.
boost::asio::awaitable<bool> store_order_log(CombinedState& s, order_logger::OrderLogger& logger,
                                             const std::atomic<bool>& stop) {
  {
    auto ends = co_await s.order_log_ends.lock();
    std::erase_if(*ends, [](const auto& end) { return end.wait(std::chrono::milliseconds(0)); });
    ends->push_back(logger.end_watch());
  }
  auto held = co_await s.order_logger.lock();
  if (stop.load()) co_return false;
  *held = std::move(logger);
  co_return true;
}

// The orders the broker already had at connect, in the new order log: a broker whose orders come
// only on its event stream (DXtrade) reports them in the initial state and not again, and every
// order shown is logged at least once per connection.
boost::asio::awaitable<void> log_initial_orders(CombinedState& s, const tessiv_core::AppState& initial) {
  if (initial.orders().empty()) co_return;
  auto held = co_await s.order_logger.lock();
  if (*held) (*held)->log_orders(initial.current_account_id().value_or(std::string()), initial.orders());
}

// The order log's trouble and its end, to the page: a warning is cleared only once one was sent.
order_logger::StatusCallback order_log_reports(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state) {
  return [app = std::move(app), state = std::move(state)](bool ok, const std::string& message) {
    if (ok) {
      if (!state->order_log_warning.exchange(false)) return;
    } else {
      state->order_log_warning.store(true);
    }
    trading::emit_order_log_status(*app, ok, message);
  };
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

constexpr std::string_view kDisconnectedMeanwhile = "Disconnected while connecting";

}  // namespace

Task connect_broker(CommandContext ctx) {
  auto& s = *ctx.state;
  // One session at a time: a second connect is refused while one runs or a session exists.
  if (s.broker_connect_running.exchange(true)) co_return command_error("A broker connect is already under way");
  ConnectMark mark{s.broker_connect_running};
  auto existing = co_await current_handle(s);
  if (existing) co_return command_error("Already connected: disconnect the broker first");

  // The session's stop signal goes in first, so a disconnect that lands at any step from here on
  // (the adapter's connect may take seconds) sets it, and the steps below notice.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    auto held = co_await s.broker_session_stop.lock();
    if (*held) (*held)->store(true);
    *held = stop;
  }

  // 1. The broker tunnel, when the configuration asks for one.
  std::optional<std::string> tunnel_address;
  {
    auto cfg = co_await s.config.lock();
    if (cfg->l2.broker_tunnel && cfg->broker.broker_type == BrokerType::Ibkr) {
      auto key = ctx.credentials ? config::l2_keyring_get(*ctx.credentials) : config::l2_keyring_get();
      if (!key) co_return command_error("API key required for broker tunnel");
      auto [signal, watched] = platform::runtime::make_watch(false);
      const std::string trust = ctx.market ? ctx.market->relay_trust_file() : std::string();
      auto started = trading::start_broker_tunnel(runtime().executor(), cfg->l2.tunnel_quic_url, *key, "ibkr",
                                                  std::move(watched), trust);
      if (!started) co_return command_error(fmt::format("Broker tunnel failed: {}", started.error()));
      vessum::log::write(spdlog::level::info, "tessiv2::trading_cmds",
                         fmt::format("Broker tunnel started on {} -> {}", *started, cfg->l2.tunnel_quic_url));
      {
        auto shutdown = co_await s.broker_tunnel_shutdown.lock();
        if (*shutdown) (*shutdown)->send(true);
        *shutdown = std::move(signal);
      }
      tunnel_address = *started;
    }
  }

  // 2-3. The adapters' configuration.
  tessiv_core::Config core;
  {
    auto cfg = co_await s.config.lock();
    core.broker = cfg->broker;
    core.account = cfg->account;
    core.hotkeys = cfg->hotkeys;
    core.theme = cfg->theme;
  }
  if (tunnel_address) core.broker.gateway_address = *tunnel_address;

  // 4. The adapter's connect, on the blocking pool.
  auto connector = s.broker_connector;
  auto connect = [connector, core] { return connector(core); };
  auto connecting = run_blocking(std::move(connect));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return command_error(std::move(connected.error()));
  if (!*connected) co_return command_error(fmt::format("Connection failed: {}", connected->error().to_string()));
  tessiv_core::BrokerSession session = std::move(**connected);
  const bool tunnel_started = tunnel_address.has_value();

  // 5. Install the session.
  auto handle = session.handle;
  {
    auto held = co_await s.broker_handle.lock();
    *held = handle;
  }
  {
    auto held = co_await s.app_state.lock();
    *held = session.state;
  }
  {
    auto flag = co_await s.broker_connected.lock();
    *flag = true;
  }
  {
    auto flag = co_await s.broker_stop.lock();
    *flag = false;
  }

  // 6-7. Tell the page, unless a disconnect has ended the session meanwhile (also while the
  // adapter connected): then the page is never told of this session.
  BrokerType type;
  {
    auto cfg = co_await s.config.lock();
    type = cfg->broker.broker_type;
  }
  const std::string status = fmt::format("{}: Connected", display_name(type));
  auto announcing = trading::send_while_session_lasts(s, stop.get(), [&ctx, &session, &status] {
    trading::emit_connection_status(*ctx.app, true, session.state.current_account_id(), status);
    trading::emit_state_update(*ctx.app, session.state);
  });
  const bool announced = co_await std::move(announcing);
  if (!announced) {
    auto undo = roll_back(ctx, handle, stop, tunnel_started);
    co_await std::move(undo);
    co_return command_error(std::string(kDisconnectedMeanwhile));
  }

  // 8-9. The order log.
  auto dir = s.order_log_dir();
  if (!dir) {
    auto undo = roll_back(ctx, handle, stop, tunnel_started);
    co_await std::move(undo);
    co_return command_error("Failed to determine DB path");
  }
  auto logger = order_logger::OrderLogger::start(*dir / "orders.db", order_log_reports(ctx.app, ctx.state));
  if (!logger) {
    auto undo = roll_back(ctx, handle, stop, tunnel_started);
    co_await std::move(undo);
    co_return command_error(fmt::format("Failed to start order logger: {}", logger.error()));
  }
  auto storing = store_order_log(s, *logger, *stop);
  const bool stored = co_await std::move(storing);
  if (!stored) {
    // Disconnected meanwhile: the log never saw a batch and ends; the session is taken down.
    (void)logger->shutdown();
    auto undo = roll_back(ctx, handle, stop, tunnel_started);
    co_await std::move(undo);
    co_return command_error(std::string(kDisconnectedMeanwhile));
  }
  {
    auto logging = log_initial_orders(s, session.state);
    co_await std::move(logging);
  }

  // 10. One refresh, of this session.
  {
    auto refreshing = trading::do_refresh(ctx.app, ctx.state, trading::SessionRef{stop, handle});
    co_await std::move(refreshing);
  }

  // 11. The event pump, unless a disconnect has ended the session meanwhile (it took the order
  // log and the handle; the streamer is dropped here).
  if (stop->load()) co_return command_error(std::string(kDisconnectedMeanwhile));
  auto pumping = trading::start_event_pump(ctx.app, ctx.state, std::move(session.streamer), stop);
  if (!pumping) {
    {
      auto held = co_await s.order_logger.lock();
      if (*held) (*held)->shutdown();
      held->reset();
    }
    auto undo = roll_back(ctx, handle, stop, tunnel_started);
    co_await std::move(undo);
    co_return command_error(fmt::format("Failed to start the broker event pump: {}", pumping.error()));
  }
  co_return Json(nullptr);
}

Task disconnect_broker(CommandContext ctx) {
  auto ending = trading::end_session(*ctx.app, *ctx.state, nullptr, "Disconnected");
  (void)co_await std::move(ending);
  co_return Json(nullptr);
}

Task refresh(CommandContext ctx) {
  auto refreshing = trading::do_refresh(ctx.app, ctx.state);
  co_await std::move(refreshing);
  co_return Json(nullptr);
}

}  // namespace tessiv2::trading_cmds
