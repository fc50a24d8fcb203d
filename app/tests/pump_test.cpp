// The broker event pump on its own, fed through a stand-in streamer, and the refresh's window.
#include <nlohmann/json.hpp>
#include <platform/shell/memory_shell.hpp>
#include <tessiv_core/snapshot.hpp>

#include "harness.hpp"
#include "order_db.hpp"
#include <testkit/temp_home.hpp>
#include "trading/service.hpp"
#include "trading_fakes.hpp"

namespace tessiv2::testing {
namespace {

using namespace std::chrono_literals;

// Builds a paper-money account with only its id set; every other field keeps its default.
tessiv_core::Account account(std::string id) {
  tessiv_core::Account a;
  a.id = std::move(id);
  a.paper_money = true;
  return a;
}

// Applies one AccountsUpdated event that passes the same account as its first field and as the
// only member of its list, so the state has a trading account for the pump's events to fold into.
tessiv_core::AppState state_with_account(const std::string& id) {
  tessiv_core::AppState st;
  st.apply(BrokerEvent::AccountsUpdated{account(id), {account(id)}});
  return st;
}

// A quote with only its symbol and bid set; the bursts below reuse symbols, so a later quote
// replaces an earlier one in the state's price map.
tessiv_core::PriceQuote quote(std::string symbol, double bid) {
  tessiv_core::PriceQuote q;
  q.symbol = std::move(symbol);
  q.bid = bid;
  return q;
}

// A pump run against a fresh shared state, with every event queued before it starts.
struct PumpRun {
  // Records every event the pump sends to the page, in order; names() and the payload checks read
  // it back.
  std::shared_ptr<platform::shell::MemoryShell> shell = std::make_shared<platform::shell::MemoryShell>();
  std::shared_ptr<AppHandle> app = shell_services(shell);
  // Built from a default configuration; the constructor's seed() then gives its app state the
  // account ACC.
  std::shared_ptr<CombinedState> state = std::make_shared<CombinedState>(config::Tessiv2Config{});
  std::unique_ptr<FakeStreamer> streamer = std::make_unique<FakeStreamer>();
  // The sender is taken before the streamer is moved into the pump, so a test can queue events
  // first; run() drops this copy.
  std::shared_ptr<tessiv_core::EventSender> sender = streamer->sender();
  // Passed by reference to the pump; a test sets it to true before running to take the stop path.
  trading::SessionStop stop{false};

  // block_on runs the coroutine to its end, so the state holds account ACC before any event is
  // queued.
  PumpRun() { block_on(seed()); }
  // An order log the test put into the state ends before the test's home goes.
  ~PumpRun() {
    // ADD_FAILURE records the failure without leaving the destructor early; 30 seconds bounds the
    // wait for the log to end.
    if (!trading::flush_order_log(*state, 30s)) ADD_FAILURE() << "the order log of the pump's state did not end";
  }
  PumpRun(const PumpRun&) = delete;
  PumpRun& operator=(const PumpRun&) = delete;
  // Takes the app state's lock through co_await and replaces the whole state while holding it.
  boost::asio::awaitable<void> seed() {
    auto st = co_await state->app_state.lock();
    *st = state_with_account("ACC");
  }
  // Runs the pump until the queued events are done (the sender is dropped first).
  trading::PumpStats run(trading::PumpOptions options = {}) {
    // With the test's sender gone, the pump sees the channel close once the queued events are
    // read; otherwise the channel would stay open.
    sender.reset();
    // The streamer is moved in, so each PumpRun can be run only once.
    return trading::run_event_pump(*app, *state, std::move(streamer), stop, options);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.name);
    return out;
  }
};

// Each row runs a fresh PumpRun with one event and lists the exact page events it must produce, in
// order; an empty list means nothing reaches the page.
TEST(EventPump, EachKindOfEventReachesTheLogThePageAndTheState) {
  struct Row {
    const char* what;
    BrokerEvent event;
    std::vector<std::string> sent;
  };
  tessiv_core::ShortLocateRequest req;
  req.id = "L1";
  req.symbol = "GME";
  req.requested_quantity = 100;
  tessiv_core::Order o;
  o.order_id = "1";
  o.version = 3;
  std::vector<Row> rows;
  rows.push_back({"orders", BrokerEvent::OrdersUpdated{"ACC", {o}}, {"state-update"}});
  rows.push_back(
      {"destinations", BrokerEvent::ShortLocateDestinations{{"LOCA", "LOCB"}}, {"short-locate-destinations"}});
  rows.push_back({"locate", BrokerEvent::ShortLocateUpdated{req}, {"short-locate-update", "state-update"}});
  rows.push_back({"idle", BrokerEvent::Idle{}, {}});
  // Orders of an account other than the seeded ACC send nothing at all.
  rows.push_back({"other account's orders", BrokerEvent::OrdersUpdated{"OTHER", {o}}, {}});
  for (auto& row : rows) {
    PumpRun run;
    ASSERT_TRUE(run.sender->send(std::move(row.event)));
    run.run();
    EXPECT_EQ(run.names(), row.sent) << row.what;
  }

  // Together the two events give three page events, not four: the destinations event sends no
  // state-update of its own, yet the one state-update at the end carries the destinations it
  // stored.
  PumpRun run;
  run.sender->send(BrokerEvent::ShortLocateDestinations{{"LOCA", "LOCB"}});
  run.sender->send(BrokerEvent::ShortLocateUpdated{req});
  run.run();
  const auto events = run.shell->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload_json, R"(["LOCA","LOCB"])");
  EXPECT_EQ(nlohmann::json::parse(events[1].payload_json)["id"], "L1");
  auto st = block_on(copy_of(run.state->app_state));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->short_locate_destinations(), (std::vector<std::string>{"LOCA", "LOCB"}));
  // The payload equals state_update_text of the state read after the run, so the single
  // state-update reflects everything folded before it.
  EXPECT_EQ(events[2].payload_json, trading::state_update_text(*st));
}

TEST(EventPump, OrderBatchesGoToTheOrderLog) {
  ::TempHome home;
  PumpRun run;
  auto started = order_logger::OrderLogger::start(home.path() / "orders.db");
  ASSERT_TRUE(started);
  const auto end = started->end_watch();
  // The started logger is moved into the state's order_logger slot under its lock, so the pump
  // writes through it; end_watch was taken before the move so the test can still see the thread
  // end.
  block_on([](CombinedState& s, order_logger::OrderLogger l) -> boost::asio::awaitable<void> {
    auto held = co_await s.order_logger.lock();
    *held = std::move(l);
  }(*run.state, std::move(*started)));
  tessiv_core::Order a, b;
  a.order_id = "A";
  a.version = 1;
  b.order_id = "B";
  b.version = 1;
  run.sender->send(BrokerEvent::OrdersUpdated{"ACC", {a, b}});
  run.sender->send(BrokerEvent::OrdersUpdated{"", {}});  // an empty batch writes nothing
  run.run();
  // After the flush, end.wait(0ms) must already be true, so the flush waited for the logger's
  // thread to end, not only for its queue.
  ASSERT_TRUE(trading::flush_order_log(*run.state, 30s));
  EXPECT_TRUE(end.wait(0ms));
  OrderDb db(home.path() / "orders.db");
  EXPECT_EQ(db.rows("SELECT account_id, order_id FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"ACC", "A"}, {"ACC", "B"}}));
}

// A storm of quotes already waiting is folded whole and answered with one state-update that
// carries the final state. The burst's time slice is lifted: on a busy machine folding 5,000
// events can outlast it, and the page then rightly hears in slices.
TEST(EventPump, ABurstIsFoldedWholeAndSentOnce) {
  PumpRun run;
  // i % 500 cycles through 500 symbols, so S499's last quote is i = 4999, the bid checked below.
  for (int i = 0; i < 5000; ++i) run.sender->send(BrokerEvent::PriceUpdated{quote("S" + std::to_string(i % 500), i)});
  trading::PumpOptions options;
  options.burst_time = std::chrono::hours(1);
  const auto stats = run.run(options);
  EXPECT_EQ(stats.events, 5000u);
  EXPECT_EQ(stats.state_updates, 1u);
  const auto events = run.shell->events();
  ASSERT_EQ(events.size(), 1u);
  auto st = block_on(copy_of(run.state->app_state));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->prices().size(), 500u);
  EXPECT_EQ(st->prices().at("S499").bid, 4999.0);
  EXPECT_EQ(events[0].payload_json, trading::state_update_text(*st));
}

TEST(EventPump, ALongBurstStillReachesThePageInSlices) {
  PumpRun run;
  // 3,000 quotes for one symbol with burst_events at 1000 must reach the page in at least three
  // state-updates; the last carries bid 2999, the final quote.
  for (int i = 0; i < 3000; ++i) run.sender->send(BrokerEvent::PriceUpdated{quote("S", i)});
  trading::PumpOptions options;
  options.burst_events = 1000;
  const auto stats = run.run(options);
  EXPECT_EQ(stats.events, 3000u);
  EXPECT_GE(stats.state_updates, 3u);
  auto last = nlohmann::json::parse(run.shell->events().back().payload_json);
  EXPECT_EQ(last["state"]["prices"]["S"]["bid"], 2999.0);
}

TEST(EventPump, AStopRequestDropsWhatIsQueuedAndEndsTheWaitingPump) {
  {
    PumpRun run;
    run.sender->send(BrokerEvent::PriceUpdated{quote("X", 1)});
    // Set before the run, the stop makes the pump drop the queued quote: no event counted, nothing
    // sent, no price stored.
    run.stop = true;
    const auto stats = run.run();
    EXPECT_EQ(stats.events, 0u);
    EXPECT_TRUE(run.shell->events().empty());
    EXPECT_TRUE(block_on(copy_of(run.state->app_state))->prices().empty());
  }
  {
    // Silent adapter: the pump reads its stop signal when its wait runs out.
    PumpRun run;
    run.stop = true;
    auto keep = run.sender;  // the channel stays open
    // The first option, here 20 ms, bounds how long the pump waits for an event; when it runs out,
    // the pump finds the stop and returns.
    const auto stats =
        trading::run_event_pump(*run.app, *run.state, std::move(run.streamer), run.stop, trading::PumpOptions{20ms});
    EXPECT_EQ(stats.events, 0u);
    // The kept sender's send fails after the pump returns, which shows the pump released the
    // channel's receiving end.
    EXPECT_FALSE(keep->send(BrokerEvent::Idle{}));  // the pump let go of the channel
  }
}

TEST(EventPump, EndsAtOnceWhenTheChannelClosesOrTheStreamCannotStart) {
  PumpRun closed;
  const auto t0 = std::chrono::steady_clock::now();
  // With the sender dropped and nothing queued, the pump must return well before its one-hour
  // wait, because a closed channel ends it at once.
  closed.run(trading::PumpOptions{std::chrono::hours(1)});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));

  PumpRun refused;
  // fail_start makes the fake streamer refuse to start, so the queued quote is never read.
  refused.streamer->fail_start = true;
  refused.sender->send(BrokerEvent::PriceUpdated{quote("X", 1)});
  EXPECT_EQ(refused.run().events, 0u);
  EXPECT_TRUE(refused.shell->events().empty());
}

TEST(EventPump, WithoutATradingStateEventsAreDropped) {
  PumpRun run;
  block_on([](CombinedState& s) -> boost::asio::awaitable<void> {
    auto st = co_await s.app_state.lock();
    // Clears the optional app state, so the pump has no trading state to apply events to.
    st->reset();
  }(*run.state));
  run.sender->send(BrokerEvent::PriceUpdated{quote("X", 1)});
  EXPECT_EQ(run.run().state_updates, 0u);
  EXPECT_TRUE(run.shell->events().empty());
}

// Milliseconds since the epoch for a UTC calendar day and time, built through sys_days; used to
// write the refresh window's expected values.
std::int64_t utc_ms(int y, unsigned m, unsigned d, int hh, int mm = 0) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{m} / std::chrono::day{d}};
  return duration_cast<milliseconds>((date + hours(hh) + minutes(mm)).time_since_epoch()).count();
}

TEST(RefreshWindow, StartsAtNewYorkMidnightWhateverTheSeason) {
  struct Row {
    const char* what;
    std::int64_t now;
    std::int64_t from;
  };
  // New York midnight is 05:00 UTC under standard time and 04:00 UTC under daylight time. Any
  // moment before that hour still belongs to the day before. For example, 03:00 UTC in summer is
  // 23:00 the evening before in New York, so the window starts at 04:00 UTC of the previous day.
  // On the day the clocks change, the midnight before the change keeps the old offset.
  const Row rows[] = {
      {"winter day, 10:00 in New York", utc_ms(2026, 1, 15, 15), utc_ms(2026, 1, 15, 5)},
      {"summer day, 11:00 in New York", utc_ms(2026, 7, 15, 15), utc_ms(2026, 7, 15, 4)},
      {"03:00 UTC is still yesterday there", utc_ms(2026, 7, 15, 3), utc_ms(2026, 7, 14, 4)},
      {"04:30 UTC in winter is still yesterday", utc_ms(2026, 1, 15, 4, 30), utc_ms(2026, 1, 14, 5)},
      {"daylight time begins: midnight was standard", utc_ms(2026, 3, 8, 15), utc_ms(2026, 3, 8, 5)},
      {"daylight time ends: midnight was daylight", utc_ms(2026, 11, 1, 15), utc_ms(2026, 11, 1, 4)},
      {"the day after it began", utc_ms(2026, 3, 9, 15), utc_ms(2026, 3, 9, 4)},
      {"the day after it ended", utc_ms(2026, 11, 2, 15), utc_ms(2026, 11, 2, 5)},
      {"right at midnight", utc_ms(2026, 1, 15, 5), utc_ms(2026, 1, 15, 5)},
  };
  for (const auto& r : rows) EXPECT_EQ(trading::new_york_midnight_ms(r.now), r.from) << r.what;
}

}  // namespace
}  // namespace tessiv2::testing
