// tessiv-test-tws as a process: our TWS client connects, sees the file's account and positions,
// gets depth rows for a symbol it asks for, places orders that are answered; the program stops on
// SIGINT and after its duration.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/tws/client.hpp"
#include "raw_tws_client.hpp"
#include "testkit/child.hpp"
#include "testkit/tws/account_file.hpp"
#include "test_paths.hpp"

namespace {

using namespace std::chrono_literals;
namespace pt = platform::tws;
constexpr auto kLimit = 60s;  // generous: only a safety net on a busy machine

// The position of a symbol as TWS answers it now.
std::optional<double> position_of(pt::Client& client, const std::string& symbol) {
  auto stream = client.positions();
  if (!stream) return std::nullopt;
  std::optional<double> found;
  while (auto item = stream->next_for(kLimit)) {
    if (const auto* p = std::get_if<pt::PositionRecord>(&*item); p && p->contract.symbol == symbol) found = p->position;
    if (std::holds_alternative<pt::PositionsEnd>(*item)) break;
  }
  return found;
}

}  // namespace

TEST(TwsProgram, ServesAccountDepthAndOrdersAndStopsOnSigint) {
  testkit::Child child(TESSIV_TEST_TWS_PROGRAM,
                       {"--data", TESSIV_TWS_SAMPLE, "--interval", "20ms", "--duration", "10m"});
  const auto address = child.wait_for("address: ", kLimit);
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->starts_with("127.0.0.1:")) << *address;
  EXPECT_EQ(child.wait_for("account: ", kLimit), std::optional<std::string>("DU111"));
  ASSERT_TRUE(child.wait_for("ready", kLimit));
  {
    auto client = pt::Client::connect(*address, 7);
    ASSERT_TRUE(client) << client.error().text();
    auto& c = **client;
    EXPECT_EQ(c.managed_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
    EXPECT_EQ(position_of(c, "AAPL"), std::optional<double>(100));

    auto depth = c.market_depth(pt::stock_contract("ZZTEST"), 10, true);
    ASSERT_TRUE(depth) << depth.error().text();
    const auto first = depth->next_for(kLimit);
    ASSERT_TRUE(first);
    const auto* row = std::get_if<pt::DepthRow>(&*first);
    ASSERT_NE(row, nullptr);
    EXPECT_GT(row->price, 0);
    EXPECT_TRUE(row->level2);

    auto updates = c.order_updates();
    ASSERT_TRUE(updates);
    pt::OrderTicket market;
    market.action = "BUY";
    market.total_quantity = 7;
    market.order_type = "MKT";
    market.time_in_force = "DAY";
    market.account = "DU111";
    const auto id = c.next_order_id();
    ASSERT_TRUE(c.place_order(id, pt::stock_contract("AAPL"), market));
    bool filled = false;
    while (!filled) {
      auto item = updates->next_for(kLimit);
      ASSERT_TRUE(item) << "no fill";
      if (const auto* s = std::get_if<pt::OrderStatusRecord>(&*item))
        filled = s->order_id == id && s->status == "Filled";
    }
    EXPECT_EQ(position_of(c, "AAPL"), std::optional<double>(107));

    pt::OrderTicket limit = market;
    limit.order_type = "LMT";
    limit.limit_price = 1.0;
    const auto working = c.next_order_id();
    ASSERT_TRUE(c.place_order(working, pt::stock_contract("SPY"), limit));
    auto cancel = c.cancel_order(working);
    ASSERT_TRUE(cancel);
    bool cancelled = false;
    while (auto item = cancel->next_for(kLimit)) {
      if (const auto* s = std::get_if<pt::OrderStatusRecord>(&*item)) cancelled = s->status == "Cancelled";
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(position_of(c, "SPY"), std::nullopt);
  }
  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for("stopped: SIGINT", kLimit));
  EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(0));
}

TEST(TwsProgram, StopsAfterItsDurationAndRefusesBadInput) {
  {
    testkit::Child child(TESSIV_TEST_TWS_PROGRAM, {"--data", TESSIV_TWS_SAMPLE, "--duration", "1s"});
    EXPECT_TRUE(child.wait_for("stopped: duration", kLimit));
    EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(0));
  }
  const std::vector<std::vector<std::string>> bad = {
      {}, {"--data", "/nonexistent.json"}, {"--data", TESSIV_TWS_SAMPLE, "--interval", "0"}, {"--data"},
      {"--data", TESSIV_TWS_SAMPLE, "--deaf-on", "61"}, {"--data", TESSIV_TWS_SAMPLE, "--deaf-on", "61:0"}};
  for (const auto& args : bad) {
    testkit::Child child(TESSIV_TEST_TWS_PROGRAM, args);
    EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(2)) << args.size();
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {R"({"accounts":[]})", "accounts: at least one account"},
      {R"({"accounts":["A"],"positions":[{"account":"B","conId":1,"symbol":"X","position":1,"averageCost":1}]})",
       "positions[0]: account \"B\" is not among the accounts"},
      {R"({"accounts":["A"],"contracts":[{"conId":0,"symbol":"X"}]})", "contracts[0]: \"conId\""},
      {R"({"accounts":["A"],"sumary":[]})", "unknown key \"sumary\""},
  };
  for (const auto& [text, error] : files) {
    auto o = testkit::tws::parse_account_file(text);
    ASSERT_FALSE(o) << text;
    EXPECT_NE(o.error().find(error), std::string::npos) << o.error();
  }
}

// The ways a test takes the TWS link away: SIGUSR1 drops the connections open now (an orderly
// close; the program serves new ones), SIGKILL ends the program and with it every connection.
TEST(TwsProgram, DropsItsConnectionsOnSigusr1AndLosesThemWhenKilled) {
  testkit::Child child(TESSIV_TEST_TWS_PROGRAM, {"--data", TESSIV_TWS_SAMPLE, "--duration", "10m"});
  const auto address = child.wait_for("address: ", kLimit);
  ASSERT_TRUE(address);
  ASSERT_TRUE(child.wait_for("ready", kLimit));
  auto ends = [](pt::Client& c) {
    auto updates = c.order_updates();
    if (!updates) return std::optional<std::string>(updates.error().text());
    while (updates->next_for(kLimit)) {
    }
    if (!updates->ended()) return std::optional<std::string>();
    return std::optional<std::string>(updates->error() ? updates->error()->text() : "ended without an error");
  };
  {
    auto client = pt::Client::connect(*address, 8);
    ASSERT_TRUE(client) << client.error().text();
    auto updates = (*client)->order_updates();
    ASSERT_TRUE(updates);
    child.signal(SIGUSR1);
    EXPECT_EQ(child.wait_for("dropped: ", kLimit), std::optional<std::string>("1"));
    while (updates->next_for(kLimit)) {
    }
    ASSERT_TRUE(updates->ended());
    ASSERT_TRUE(updates->error());
    EXPECT_EQ(updates->error()->text(), "TWS closed the connection");
    EXPECT_FALSE((*client)->is_connected());
  }
  auto again = pt::Client::connect(*address, 9);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->managed_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
  std::optional<std::string> why;
  std::thread watcher([&] { why = ends(**again); });
  std::this_thread::sleep_for(100ms);  // the watcher's stream is open (either way it ends below)
  child.signal(SIGKILL);
  watcher.join();
  EXPECT_TRUE(why) << "the connection outlived the program";
  EXPECT_FALSE((*again)->is_connected());
  EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(-1));
}

// SIGUSR2 makes the connections open now deaf, as a hung TWS: the socket stays open, but neither
// the answer to a request nor the synthetic market's rows come any more; a new connection is
// served as usual.
TEST(TwsProgram, GoesDeafOnSigusr2AndServesNewConnections) {
  using tws_wire_test::Fields;
  testkit::Child child(TESSIV_TEST_TWS_PROGRAM,
                       {"--data", TESSIV_TWS_SAMPLE, "--interval", "20ms", "--duration", "10m"});
  const auto address = child.wait_for("address: ", kLimit);
  ASSERT_TRUE(address);
  ASSERT_TRUE(child.wait_for("ready", kLimit));
  const auto port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  const Fields current_time = {"49", "1"};
  auto is = [](const char* id) { return [id](const Fields& f) { return !f.empty() && f[0] == id; }; };

  // A silence of 2 s after the last frame in flight stands for "nothing more" (a served request is
  // answered within milliseconds, and the market sends a row every 20 ms).
  tws_wire_test::RawTwsClient deaf(port, 2);
  ASSERT_TRUE(deaf.open_session(41));
  ASSERT_TRUE(
      deaf.send({"10", "5", "7", "0", "ZZDEAF", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "10", "1", ""}));
  ASSERT_TRUE(deaf.until(is("13")));  // the market streams
  ASSERT_TRUE(deaf.send(current_time));
  ASSERT_TRUE(deaf.until(is("49")));  // and requests are answered

  child.signal(SIGUSR2);
  EXPECT_EQ(child.wait_for("deaf: ", kLimit), std::optional<std::string>("1"));
  ASSERT_TRUE(deaf.send(current_time));
  std::size_t frames = 0;  // rows already in flight still arrive; a market that goes on is cut off
  const auto answered = deaf.until([&](const Fields& f) { return is("49")(f) || ++frames > 500; });
  EXPECT_FALSE(answered) << "answered after SIGUSR2: " << (answered ? answered->at(0) : "");
  EXPECT_FALSE(deaf.ended()) << "the deaf connection was closed";

  tws_wire_test::RawTwsClient fresh(port);
  ASSERT_TRUE(fresh.open_session(42));
  ASSERT_TRUE(fresh.send(current_time));
  EXPECT_TRUE(fresh.until(is("49")));
  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for("stopped: SIGINT", kLimit));
  EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(0));
}

// --deaf-on 61:2: the connection that sends the second positions request (counted over all
// connections) goes deaf right then, before answering it; the connection of the first one and a
// connection opened later are served.
TEST(TwsProgram, GoesDeafOnTheChosenRequestOfOneConnection) {
  using tws_wire_test::Fields;
  testkit::Child child(TESSIV_TEST_TWS_PROGRAM,
                       {"--data", TESSIV_TWS_SAMPLE, "--duration", "10m", "--deaf-on", "61:2"});
  const auto address = child.wait_for("address: ", kLimit);
  ASSERT_TRUE(address);
  ASSERT_TRUE(child.wait_for("ready", kLimit));
  const auto port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  const Fields positions = {"61", "1"}, current_time = {"49", "1"};
  auto is = [](const char* id) { return [id](const Fields& f) { return !f.empty() && f[0] == id; }; };

  tws_wire_test::RawTwsClient first(port);
  ASSERT_TRUE(first.open_session(51));
  ASSERT_TRUE(first.send(positions));
  ASSERT_TRUE(first.until(is("62")));  // the first positions request is answered

  // A silence of 2 s stands for "nothing more" (a served request is answered within milliseconds).
  tws_wire_test::RawTwsClient deaf(port, 2);
  ASSERT_TRUE(deaf.open_session(52));
  ASSERT_TRUE(deaf.send(current_time));
  ASSERT_TRUE(deaf.until(is("49")));
  ASSERT_TRUE(deaf.send(positions));
  EXPECT_EQ(child.wait_for("deaf: ", kLimit), std::optional<std::string>("1"));
  ASSERT_TRUE(deaf.send(current_time));
  const auto heard = deaf.until([](const Fields&) { return true; });
  EXPECT_FALSE(heard) << "heard after the second positions request: " << (heard ? heard->at(0) : "");
  EXPECT_FALSE(deaf.ended()) << "the deaf connection was closed";

  ASSERT_TRUE(first.send(current_time));
  EXPECT_TRUE(first.until(is("49"))) << "the other connection is no longer served";
  tws_wire_test::RawTwsClient fresh(port);
  ASSERT_TRUE(fresh.open_session(53));
  ASSERT_TRUE(fresh.send(positions));
  EXPECT_TRUE(fresh.until(is("62"))) << "a later positions request on a new connection is not answered";
  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for("stopped: SIGINT", kLimit));
  EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(0));
}
