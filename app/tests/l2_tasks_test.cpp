// The market-data tasks on their own: payload texts, the order-flow statistics, and the depth
// task's tick and ending rules, fed through channels made by the test.
#include <cmath>
#include <limits>
#include <thread>

#include <platform/runtime/channel.hpp>
#include <platform/runtime/watch.hpp>
#include <vessum/feed_channels.hpp>

#include "market_harness.hpp"
#include "tessiv2/l2_tasks.hpp"

namespace tessiv2::testing {
namespace {

using vessum::book::AggregatedLevel;
namespace lt = l2_tasks;

AggregatedLevel level(double price, std::int64_t size) { return {price, size, {{"X", size}}}; }

TEST(L2Payloads, ExactTextsKeyOrderNumberFormsAndEscapes) {
  lt::DepthUpdatePayload d;
  d.bids = {{10.0, 250, {{"ARCA", 200}, {"BATS", 50}}}};
  d.asks = {{10.01, 300, {{"NS\"DQ", 300}}}};
  d.best_bid = 10.0;
  d.best_ask = 10.01;
  d.spread = 10.01 - 10.0;
  d.update_count = 18446744073709551615ull;
  d.stats.pressure = 1.0 / 3.0;
  d.stats.cum100 = -0.1;
  d.stats.cum20 = 1e21;
  d.stats.cum5 = 5e-324;
  d.stats.upticks = 3;
  d.total_volume = std::numeric_limits<double>::infinity();
  d.vwap = std::nan("");
  d.symbol = "MS\"FT";
  EXPECT_EQ(lt::to_json(d),
            R"({"bids":[{"price":10,"total_size":250,"exchanges":[["ARCA",200],["BATS",50]]}],)"
            R"("asks":[{"price":10.01,"total_size":300,"exchanges":[["NS\"DQ",300]]}],)"
            R"("spread":0.009999999999999787,"best_bid":10,"best_ask":10.01,"update_count":18446744073709551615,)"
            R"("pressure":0.3333333333333333,"pressure_z":null,"cum100":-0.1,"cum20":1e+21,"cum5":5e-324,)"
            R"("upticks":3,"downticks":0,"total_volume":null,"vwap":null,"symbol":"MS\"FT"})");
  // Every payload is valid JSON that reads back to the same numbers.
  auto back = Json::parse(lt::to_json(d));
  EXPECT_EQ(back["spread"].get<double>(), 10.01 - 10.0);
  EXPECT_EQ(back["pressure"].get<double>(), 1.0 / 3.0);

  EXPECT_EQ(lt::to_json(lt::DepthUpdatePayload{}),
            R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,"pressure":1,)"
            R"("pressure_z":null,"cum100":0,"cum20":0,"cum5":0,"upticks":0,"downticks":0,"total_volume":0,"vwap":0,)"
            R"("symbol":""})");

  struct Row {
    std::string got, want;
  } rows[] = {
      {lt::to_json(lt::L2ConnectionStatusPayload{true, "SYM", "quic", "l2"}),
       R"({"connected":true,"symbol":"SYM","protocol":"quic","level":"l2"})"},
      {lt::to_json(lt::L2ConnectionStatusPayload{false, "SYM", std::nullopt, std::nullopt}),
       R"({"connected":false,"symbol":"SYM","protocol":null})"},
      {lt::to_json(lt::L2ConnectionStatusPayload{}), R"({"connected":false,"symbol":null,"protocol":null})"},
      {lt::to_json(lt::LuldConnectionStatusPayload{true}), R"({"connected":true})"},
      {lt::to_json(lt::TradeUpdatePayload{"09:30:00.123", 10.5, -7, "NSDQ"}),
       R"({"time":"09:30:00.123","price":10.5,"size":-7,"exchange":"NSDQ"})"},
      {lt::to_json(lt::LuldUpdatePayload{"SYM", 11.0, 9.0, std::nullopt}),
       R"({"symbol":"SYM","limit_up":11,"limit_down":9,"indicator":null})"},
      {lt::to_json(vessum::CompanyInfo{"Acme \u00c9 Inc", "Tech", "Software"}),
       R"({"long_name":"Acme )"
       "\u00c9"
       R"( Inc","industry":"Tech","category":"Software"})"},
      {lt::status_json("say \"hi\"\nnow\t\x01"), R"("say \"hi\"\nnow\t\u0001")"},
      {lt::status_json("bad \xff byte"), "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(OrderFlow, StatisticsOverScriptedBooks) {
  // Each step: the kept levels and best bid of one emission, then the figures it must give.
  struct Step {
    std::vector<AggregatedLevel> bids, asks;
    std::optional<double> best_bid;
    double pressure;
    std::optional<double> z;
    double cum5;
    std::uint32_t up, down;
  };
  const double third = (100.0 - 200.0) / 300.0;
  const std::vector<Step> steps = {
      {{level(10.0, 100)}, {level(10.01, 200)}, 10.0, 0.5, std::nullopt, third, 0, 0},
      {{level(10.000005, 100)}, {level(10.01, 200)}, 10.000005, 0.5, std::nullopt, 2 * third, 0, 0},  // no tick
      {{level(10.01, 100)}, {level(10.02, 200)}, 10.01, 0.5, std::nullopt, 3 * third, 1, 0},
      {{}, {level(10.02, 200)}, std::nullopt, 0.0, std::nullopt, 3 * third - 1.0, 1, 0},  // no bids: ticks unchanged
      // five pressures now: 0.5, 0.5, 0.5, 0, 1 (bids only: pressure 1, imbalance 1)
      {{level(10.0, 300)}, {}, 10.0, 1.0, (1.0 - 0.5) / std::sqrt(0.1), 3 * third, 1, 1},
      // an empty book: pressure 1, no imbalance pushed, best bid absent
      {{},
       {},
       std::nullopt,
       1.0,
       (1.0 - 3.5 / 6) /
           std::sqrt(
               (3 * (0.5 - 3.5 / 6) * (0.5 - 3.5 / 6) + (3.5 / 6) * (3.5 / 6) + 2 * (1 - 3.5 / 6) * (1 - 3.5 / 6)) / 6),
       3 * third,
       1,
       1},
  };
  vessum::metrics::MetricsTracker t;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    auto got = lt::update_metrics(t, s.bids, s.asks, s.best_bid);
    EXPECT_DOUBLE_EQ(got.pressure, s.pressure);
    ASSERT_EQ(got.pressure_z.has_value(), s.z.has_value());
    if (s.z) {
      EXPECT_NEAR(*got.pressure_z, *s.z, 1e-12);
    }
    EXPECT_NEAR(got.cum5, s.cum5, 1e-12);
    EXPECT_EQ(got.upticks, s.up);
    EXPECT_EQ(got.downticks, s.down);
  }
  // The 5-window keeps five imbalances; the 100-window all of them.
  EXPECT_EQ(t.imbalance_window_5.size(), 5u);
  EXPECT_EQ(t.imbalance_window_100.size(), 5u);
  EXPECT_NEAR(t.imbalance_sum_100, 3 * third, 1e-12);
}

TEST(OrderFlow, ConstantPressureHasZeroZAndWindowsStayBounded) {
  vessum::metrics::MetricsTracker t;
  lt::DepthStats got;
  for (int i = 0; i < 150; ++i) got = lt::update_metrics(t, {level(1.0, 100)}, {level(1.1, 50)}, 1.0 + (i % 2) * 0.01);
  EXPECT_EQ(got.pressure_z, 0.0);
  EXPECT_EQ(t.pressure_window.size(), 20u);
  EXPECT_EQ(t.imbalance_window_100.size(), 100u);
  EXPECT_NEAR(got.cum100, 100.0 / 3.0, 1e-9);
  EXPECT_NEAR(got.cum20, 20.0 / 3.0, 1e-9);
  EXPECT_EQ(got.upticks + got.downticks, 20u);
  EXPECT_EQ(got.upticks, 10u);
  // Sizes that would overflow a plain sum saturate instead.
  const auto big = std::numeric_limits<std::int64_t>::max();
  got = lt::update_metrics(t, {level(1.0, big), level(0.9, big)}, {level(1.1, 1)}, 1.0);
  EXPECT_TRUE(std::isfinite(got.pressure));
}

// The depth task over channels of the test's own.
class DepthTask : public ::testing::Test {
 protected:
  DepthTask() {
    auto hook = startup_hook(config::Tessiv2Config{});
    EXPECT_TRUE(hook(shell).has_value());
    state = shell->state<CombinedState>();
    auto [tx, rx] = platform::runtime::make_channel<vessum::book::DepthUpdate>(1000);
    rows = std::move(tx);
    auto [stx, srx] = platform::runtime::make_watch(false);
    shutdown = std::move(stx);
    task = runtime().spawn(lt::depth_background(shell_services(shell), state, std::move(rx), srx));
  }
  ~DepthTask() override {
    task.abort();
    block_on(task.join());
  }
  void send(vessum::book::DepthUpdate u) { ASSERT_EQ(rows.try_send(u), platform::runtime::TrySend::Sent); }
  std::size_t depth_updates() const { return shell->payloads("depth-update").size(); }

  ScratchHome home;
  std::shared_ptr<WatchedShell> shell = std::make_shared<WatchedShell>();
  std::shared_ptr<CombinedState> state;
  platform::runtime::Sender<vessum::book::DepthUpdate> rows;
  platform::runtime::WatchSender<bool> shutdown;
  platform::runtime::TaskHandle task;
};

TEST_F(DepthTask, EmitsOnlyAfterAChangeAndStopsSilentlyOnShutdown) {
  // Nothing arrived: the immediate first tick and the following ones send nothing.
  std::this_thread::sleep_for(350ms);  // absence of an event cannot be waited for
  EXPECT_EQ(depth_updates(), 0u);

  send({0, 0, false, 10.0, 100, "A"});
  send({0, 0, true, 10.02, 0, "B"});  // size 0: a removal of an absent row, still counted
  ASSERT_TRUE(shell->wait_payload("depth-update", [](const Json& j) { return j["update_count"] == 2; }));
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(depth_updates(), 1u) << "no event while idle";

  // A level-count change alone makes the next tick emit.
  state->depth_changed.store(true);
  ASSERT_TRUE(shell->wait_count("depth-update", 2));
  auto last = Json::parse(shell->payloads("depth-update").back());
  EXPECT_EQ(last["update_count"], 2);
  EXPECT_EQ(last["bids"].size(), 1u);

  shutdown.send(true);
  ASSERT_TRUE(block_on(task.join()) == platform::runtime::TaskEnd::Completed);
  EXPECT_EQ(shell->payloads("l2-connection-status").size(), 0u);
}

TEST_F(DepthTask, AClosedStreamReportsTheFeedDisconnected) {
  block_on([](std::shared_ptr<CombinedState> s) -> boost::asio::awaitable<void> {
    auto symbol = co_await s->l2_symbol.lock();
    *symbol = "SYM";
    auto connected = co_await s->l2_connected.lock();
    *connected = true;
  }(state));
  send({0, 0, false, 10.0, 100, "A"});
  rows.reset();
  ASSERT_TRUE(block_on(task.join()) == platform::runtime::TaskEnd::Completed);
  EXPECT_EQ(shell->payloads("l2-connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"SYM","protocol":null})"});
  EXPECT_FALSE(block_on(copy_of(state->l2_connected)));
  // The row queued before the end was applied; no depth event follows the end. (A tick that fell
  // between the row and the end may have sent that row's update before it: that one is fine.)
  EXPECT_EQ(block_on(copy_of(state->l2_book)).update_count, 1u);
  bool ended = false;
  for (const auto& e : shell->events()) {
    if (e.name == "l2-connection-status") ended = true;
    if (ended) {
      EXPECT_NE(e.name, "depth-update");
    }
  }
  EXPECT_TRUE(ended);
}

TEST_F(DepthTask, AtMostOneEventPerTickUnderAStreamOfRows) {
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    send({i % 20, 0, (i % 2) == 1, 10.0 + i * 0.01, 100 + i, "A"});
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(shell->wait_payload("depth-update", [](const Json& j) { return j["update_count"] == 60; }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Grid points within the run, counting the one at the task's start just before it.
  const auto ticks = static_cast<std::size_t>(elapsed / 100ms) + 2;
  EXPECT_LE(depth_updates(), ticks);
  EXPECT_GE(depth_updates(), 2u);
}

}  // namespace
}  // namespace tessiv2::testing
