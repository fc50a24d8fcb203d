// Connect and stop of the one symbol feed, and the market-data service object.
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <platform/runtime/interval.hpp>
#include <spdlog/common.h>
#include <vessum/log.hpp>

#include "config_cmds/store.hpp"
#include "l2_cmds/feed_open.hpp"
#include "l2_cmds/tunnel_feed.hpp"
#include "tessiv2/build_info.hpp"
#include "tessiv2/combined_state.hpp"
#include "tessiv2/l2_cmds.hpp"
#include "tessiv2/l2_tasks.hpp"
#include "tessiv2/shell_binding.hpp"

namespace tessiv2::l2_cmds {

namespace {

using platform::runtime::TaskHandle;
using platform::runtime::WatchReceiver;
using platform::runtime::WatchSender;
using Result = tl::expected<void, std::string>;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "tessiv2::l2_cmds";
constexpr std::string_view kTunnelProtocol = "quic-tunnel";
constexpr std::string_view kQuicProtocol = "quic";

constexpr auto kFeedEndWait = std::chrono::seconds(5);

enum class Level { L2, L1 };

struct FeedSettings {
  std::string remote;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  std::optional<std::string> api_key;
  bool luld_enabled = false;
};

// Arguments by reference: no temporary object of a non-trivial type may live inside a co_await
// expression (GCC 12 mishandles them); callers pass named values or plain scalars.
// These helpers are awaited at once by their callers, which hold the fields and the state they name.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
template <class T, class U>
boost::asio::awaitable<void> store(Locked<T>& field, U&& value) {
  auto held = co_await field.lock();
  *held = std::forward<U>(value);
}

// Takes the handle out of its field, aborts the task and waits for its end, holding the field's
// lock meanwhile; how the task ended does not matter.
boost::asio::awaitable<void> abort_and_await(Locked<std::optional<TaskHandle>>& field) {
  auto held = co_await field.lock();
  if (!held->has_value()) co_return;
  TaskHandle task = std::move(**held);
  held->reset();
  (void)co_await task.abort_and_join();
}

// The relay client's own task ends by the shutdown signal just fired (it is never aborted: it may
// be closing its connection). Waiting is bounded, so a peer that never answers the close cannot
// hold up the stop; the task then finishes on its own.
boost::asio::awaitable<void> await_feed_end(Locked<std::optional<TaskHandle>>& field) {
  auto held = co_await field.lock();
  if (!held->has_value()) co_return;
  TaskHandle task = std::move(**held);
  held->reset();
  (void)co_await (task.join() || platform::runtime::sleep_for(kFeedEndWait));
}

boost::asio::awaitable<void> fire(Locked<std::optional<WatchSender<bool>>>& field) {
  auto held = co_await field.lock();
  if (!held->has_value()) co_return;
  (*held)->send(true);
  held->reset();  // drops the sender: receivers also see it gone
}

boost::asio::awaitable<void> stop_luld_task(CombinedState& state) {
  co_await fire(state.luld_shutdown);
  co_await abort_and_await(state.luld_task);
  co_await store(state.luld_connected, false);
}

boost::asio::awaitable<void> keep_handle(Locked<std::optional<TaskHandle>>& field, TaskHandle&& handle) {
  auto held = co_await field.lock();
  *held = std::move(handle);  // an old handle is dropped, not aborted
}

// Starts the consumer tasks of an opened feed, reports it and titles the window.
boost::asio::awaitable<void> finish(CommandContext& ctx, const std::string& symbol, const std::string& protocol,
                                    Level level, WatchReceiver<bool> shutdown, vessum::FeedChannels feed) {
  auto& state = *ctx.state;
  co_await store(state.l2_connected, true);
  l2_tasks::L2ConnectionStatusPayload status{true, symbol, protocol, level == Level::L2 ? "l2" : "l1"};
  (void)ctx.app->emit_json("l2-connection-status", l2_tasks::to_json(status));
  set_main_window_title(*ctx.app, fmt::format("{} \u2014 {}", symbol, kWindowTitle));

  auto& rt = runtime();
  auto shared = ctx.state;
  if (level == Level::L2) {
    // Beside the relay client on the serial lane (see open_relay_feed).
    auto task = platform::runtime::spawn(rt.serial_executor(),
                                         l2_tasks::depth_background(ctx.app, shared, std::move(feed.depth), shutdown));
    co_await keep_handle(state.depth_task, std::move(task));
  } else {
    // A level-1 feed's depth channel carries only its connection marks.
    auto task = rt.spawn(l2_tasks::link_background(ctx.app, shared, std::move(feed.depth), shutdown));
    co_await keep_handle(state.link_task, std::move(task));
  }
  {
    auto task = rt.spawn(l2_tasks::trades_background(ctx.app, std::move(feed.trades), shutdown));
    co_await keep_handle(state.trades_task, std::move(task));
  }
  {
    auto task = rt.spawn(l2_tasks::rtvolume_background(shared, std::move(feed.rt_volume), shutdown));
    co_await keep_handle(state.rtvolume_task, std::move(task));
  }
  {
    auto task = rt.spawn(l2_tasks::info_background(ctx.app, shared, std::move(feed.company_info), shutdown));
    co_await keep_handle(state.info_task, std::move(task));
  }
  {
    auto task = rt.spawn(l2_tasks::status_background(ctx.app, std::move(feed.status), shutdown));
    co_await keep_handle(state.status_task, std::move(task));
  }
  auto [luld_sender, luld_receiver] = platform::runtime::make_watch(false);
  {
    std::optional<WatchSender<bool>> sender(std::move(luld_sender));
    co_await store(state.luld_shutdown, std::move(sender));
  }
  {
    auto task = rt.spawn(l2_tasks::luld_background(ctx.app, symbol, shared, std::move(feed.luld), luld_receiver));
    co_await keep_handle(state.luld_task, std::move(task));
  }
  // This receiver of the shutdown signal is dropped here.
}

// The page hears that the running feed stops, before the stop and the new connect take their
// time: from here on nothing of the old feed is shown or priced as live. The tasks that report to
// the page (the depth task, a level-1 feed's link task) end first, so that none of their depth
// updates or "connected again" reports can follow this one; the rest of the stop comes after. A
// feed that was not connected (none, stopped, or its stream ended) was reported so already.
boost::asio::awaitable<void> report_stopping(CommandContext& ctx) {
  auto& state = *ctx.state;
  const bool connected = co_await copy_of(state.l2_connected);
  if (!connected) co_return;
  co_await fire(state.l2_shutdown);
  co_await abort_and_await(state.depth_task);
  co_await abort_and_await(state.link_task);
  l2_tasks::L2ConnectionStatusPayload status;
  status.symbol = co_await copy_of(state.l2_symbol);
  (void)ctx.app->emit_json("l2-connection-status", l2_tasks::to_json(status));
}

// A connect that failed after the old feed was stopped: the window shows why beside the feed's
// state (the caller also gets the text), so that no caller's refusal stays out of sight.
void report_failure(CommandContext& ctx, const std::string& text) {
  (void)ctx.app->emit_json("depth-status", l2_tasks::status_json(text));
}

boost::asio::awaitable<FeedSettings> read_settings(CommandContext& ctx) {
  FeedSettings s;
  auto& store_ref = config_cmds::store_of(ctx);
  auto config = co_await ctx.state->config.lock();
  s.remote = config->l2.remote;
  s.protocol = config->l2.protocol;
  s.quic_url = config->l2.quic_url;
  s.tunnel_quic_url = config->l2.tunnel_quic_url;
  s.tunnel_ibkr_host = config->l2.tunnel_ibkr_host;
  // The credential store is a blocking call: off the workers, with the configuration held.
  auto read_key = [&store_ref] { return config::l2_keyring_get(store_ref); };
  auto call = runtime().spawn_blocking(read_key);
  s.api_key = co_await std::move(call);
  co_return s;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

boost::asio::awaitable<Result> connect_inner(CommandContext ctx, std::string symbol, Level level) {
  auto& state = *ctx.state;
  // A disconnect issued after this point overtakes the connect (see disconnect_l2).
  const std::uint64_t disconnects = state.l2_disconnects.load();
  const std::string_view tag = level == Level::L2 ? "L2" : "L1";
  auto overtaken = [&] { return state.l2_disconnects.load() != disconnects; };
  auto cancelled = [&] { return tl::unexpected(fmt::format("{} connect of {} cancelled by disconnect", tag, symbol)); };
  auto connect_lock = co_await state.l2_connect_lock.lock();

  co_await report_stopping(ctx);
  co_await disconnect_l2_inner(state);
  state.depth_changed.store(false);
  {
    vessum::book::L2Book fresh(symbol);
    co_await store(state.l2_book, std::move(fresh));
  }
  {
    auto tracker = co_await state.l2_metrics.lock();
    tracker->reset();
  }
  {
    std::optional<std::string> stored(symbol);
    co_await store(state.l2_symbol, std::move(stored));
  }
  {
    std::optional<vessum::CompanyInfo> none;
    co_await store(state.company_info, std::move(none));
  }
  FeedSettings settings = co_await read_settings(ctx);

  auto [shutdown_sender, shutdown_receiver] = platform::runtime::make_watch(false);
  {
    std::optional<WatchSender<bool>> sender(std::move(shutdown_sender));
    co_await store(state.l2_shutdown, std::move(sender));
  }
  {
    auto config = co_await state.config.lock();
    settings.luld_enabled = config->l2.luld_enabled;
  }
  // From here a disconnect either finds this connect's signal and fires it, or moved the count
  // before: then nothing is opened.
  if (overtaken()) co_return cancelled();

  if (settings.protocol == kTunnelProtocol) {
    TunnelFeedRequest request;
    request.symbol = symbol;
    request.tunnel_quic_url = settings.tunnel_quic_url;
    request.tunnel_ibkr_host = settings.tunnel_ibkr_host;
    request.api_key = std::move(settings.api_key);
    request.shutdown = shutdown_receiver;
    request.level1 = level == Level::L1;
    request.extra_ca_file = ctx.market ? ctx.market->relay_trust_file() : std::string();
    auto opening = open_tunnel_feed(std::move(request));
    auto opened = co_await std::move(opening);
    // A feed opened all the same goes with `opened`: its tasks end with the fired signal.
    if (overtaken()) co_return cancelled();
    if (!opened) {
      report_failure(ctx, opened.error());
      co_return tl::unexpected(std::move(opened.error()));
    }
    auto finishing =
        finish(ctx, symbol, settings.protocol, level, std::move(shutdown_receiver), std::move(opened->channels));
    co_await std::move(finishing);
    co_return Result{};  // the placeholder senders go here, after the tasks have started
  }
  vessum::Subscription sub;
  RelayTransport transport = RelayTransport::WebSocket;
  if (settings.protocol == kQuicProtocol) {
    vessum::log::write(spdlog::level::info, kTarget,
                       fmt::format("{}: connecting via QUIC to {} for {}", tag, settings.quic_url, symbol));
    transport = RelayTransport::Quic;
    sub.url = settings.quic_url;
  } else {
    vessum::log::write(spdlog::level::info, kTarget,
                       fmt::format("{}: connecting via WS to {} for {}", tag, settings.remote, symbol));
    sub.url = settings.remote;
  }
  sub.symbol = symbol;
  sub.api_key = std::move(settings.api_key);
  sub.luld_enabled = settings.luld_enabled;
  sub.l1_only = level == Level::L1;
  sub.shutdown = shutdown_receiver;
  sub.tls.extra_ca_file = ctx.market ? ctx.market->relay_trust_file() : std::string();
  auto started = open_relay_feed(transport, std::move(sub));
  if (!started) {
    report_failure(ctx, started.error());
    co_return tl::unexpected(std::move(started.error()));
  }
  co_await keep_handle(state.l2_feed_task, std::move(started->task));
  auto finishing =
      finish(ctx, symbol, settings.protocol, level, std::move(shutdown_receiver), std::move(started->channels));
  co_await std::move(finishing);
  co_return Result{};
}

class RelayMarketData : public MarketDataService {
 public:
  explicit RelayMarketData(FeedOptions options) : options_(std::move(options)) {}
  boost::asio::awaitable<Result> connect_l2_for_symbol(CommandContext ctx, std::string symbol) override {
    auto task = l2_cmds::connect_l2_for_symbol(std::move(ctx), std::move(symbol));
    co_return co_await std::move(task);
  }
  std::string relay_trust_file() const override { return options_.extra_ca_file; }

 private:
  FeedOptions options_;
};

}  // namespace

// These helpers are awaited at once by their callers, which hold the fields and the state they name.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> fire_l2_shutdown(CombinedState& state) { co_await fire(state.l2_shutdown); }

boost::asio::awaitable<void> disconnect_l2_inner(CombinedState& state) {
  co_await fire(state.l2_shutdown);
  co_await await_feed_end(state.l2_feed_task);
  co_await abort_and_await(state.depth_task);
  co_await abort_and_await(state.trades_task);
  co_await abort_and_await(state.rtvolume_task);
  co_await abort_and_await(state.info_task);
  co_await abort_and_await(state.status_task);
  co_await abort_and_await(state.link_task);
  co_await stop_luld_task(state);
  co_await store(state.l2_connected, false);
  co_await store(state.rt_total_volume, 0.0);
  co_await store(state.rt_vwap, 0.0);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

boost::asio::awaitable<Result> connect_l2_inner(CommandContext ctx, std::string symbol) {
  auto task = connect_inner(std::move(ctx), std::move(symbol), Level::L2);
  co_return co_await std::move(task);
}

boost::asio::awaitable<Result> connect_l1_inner(CommandContext ctx, std::string symbol) {
  auto task = connect_inner(std::move(ctx), std::move(symbol), Level::L1);
  co_return co_await std::move(task);
}

boost::asio::awaitable<Result> connect_l2_for_symbol(CommandContext ctx, std::string symbol) {
  const std::uint64_t stored = co_await copy_of(ctx.state->l2_depth);
  auto normal = normalize_symbol(symbol);
  if (!normal) co_return tl::unexpected(std::string(kEmptySymbol));
  const std::uint64_t raised = depth_rule(stored);
  co_await store(ctx.state->l2_depth, raised);
  auto task = connect_l2_inner(std::move(ctx), std::move(*normal));
  co_return co_await std::move(task);
}

std::shared_ptr<MarketDataService> make_market_data_service(FeedOptions options) {
  return std::make_shared<RelayMarketData>(std::move(options));
}

}  // namespace tessiv2::l2_cmds
