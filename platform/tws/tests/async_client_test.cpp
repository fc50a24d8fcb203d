// The asynchronous client on the runtime against the test TWS.

#include <platform/runtime/runtime.hpp>
#include <platform/tws/async_client.hpp>
#include <testkit/tws/fake_tws.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tws = platform::tws;
namespace asio = boost::asio;
using testkit::tws::FakeTws;
using testkit::tws::Fields;
using namespace std::chrono_literals;

namespace {

// Connects from inside a coroutine. It takes the executor that the coroutine runs on, so the
// client's reader task runs on the same runtime. The connect result is passed on unchanged,
// failure included.
asio::awaitable<tl::expected<std::shared_ptr<tws::AsyncClient>, tws::Error>> open(std::string address, std::int32_t id,
                                                                                  tws::ClientOptions opt = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await tws::AsyncClient::connect(ex, std::move(address), id, opt);
  co_return r;
}

}  // namespace

TEST(TwsAsyncClient, DeliversTheSameAnswersOnTheRuntime) {
  testkit::tws::Options o;
  o.contracts["AAPL"] = {{.contract_id = 265598,
                          .symbol = "AAPL",
                          .long_name = "APPLE INC",
                          .industry = "Technology",
                          .category = "Computers"}};
  o.symbol_search["AA"] = {{.contract_id = 265598, .symbol = "AAPL", .description = "APPLE INC"}};
  FakeTws server(o);
  platform::runtime::Runtime rt(2, 2);
  // block_on runs the coroutine to its end on the runtime. Inside it the checks use EXPECT plus
  // co_return instead of ASSERT, because ASSERT ends with a plain return, which a coroutine cannot
  // use.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await open(server.address(), 1100);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    if (!c) co_return;
    auto client = *c;
    EXPECT_EQ(client->server_version(), 176);
    EXPECT_EQ(client->managed_accounts(), (std::vector<std::string>{"DU111", "DU222"}));
    // The client id given to connect reaches the server in the frame whose first field is 71. That
    // frame is sent after the handshake, before connect completes.
    auto start = server.wait_for(71);
    EXPECT_EQ(start, (Fields{"71", "2", "1100", ""}));

    auto contract = tws::stock_contract("AAPL");
    auto depth = client->market_depth(contract, 10, true);
    auto trades = client->tick_by_tick_trades(contract);
    auto ticks = client->market_data(contract, "233");
    EXPECT_TRUE(depth && trades && ticks);
    if (!depth || !trades || !ticks) co_return;
    // The three requests share one connection, so once the market-data frame (first field 1, sent
    // last) has arrived, all three subscriptions are known to the server before anything is pushed
    // to them.
    EXPECT_TRUE(server.wait_for(1));
    server.push_depth_l2(depth->request_id(), 0, "NSDQ", 0, 1, "10.5", "300", true);
    server.push_trade(trades->request_id(), 5, "10.55", "12.9", 0, "ARCA", "");
    server.push_tick_size(ticks->request_id(), 8, "800");

    // The three pushes were interleaved, yet each stream receives only the message carrying its
    // own request id.
    auto row = co_await depth->next();
    EXPECT_TRUE(row);
    if (row) {
      auto& r = std::get<tws::DepthRow>(*row);
      EXPECT_EQ(r.market_maker, "NSDQ");
      EXPECT_EQ(r.side, 1);
      EXPECT_EQ(r.price, 10.5);
    }
    auto trade = co_await trades->next();
    EXPECT_TRUE(trade);
    if (trade) {
      EXPECT_EQ(std::get<tws::TradeTick>(*trade).size, 12.9);
    }
    auto tick = co_await ticks->next();
    EXPECT_TRUE(tick);
    if (tick) {
      EXPECT_EQ(std::get<tws::MarketTick>(*tick).size, 800);
    }

    auto details = co_await client->contract_details(contract);
    EXPECT_TRUE(details);
    if (details) {
      EXPECT_EQ(details->size(), 1u);
      EXPECT_EQ(details->front().long_name, "APPLE INC");
      EXPECT_EQ(details->front().industry, "Technology");
    }
    // An unknown symbol fails the whole fetch with TWS's own error code 200 rather than returning
    // an empty list.
    auto unknown = co_await client->contract_details(tws::stock_contract("NOPE"));
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(unknown.error().code, 200);
    }
    auto matches = co_await client->matching_symbols("AA");
    EXPECT_TRUE(matches && matches->size() == 1);

    // Releasing a stream cancels it at TWS.
    auto did = std::to_string(depth->request_id());
    depth->release();
    auto cancel = server.wait_for(11);
    EXPECT_EQ(cancel, (Fields{"11", "1", did, "1"}));

    // Dropping the client ends the streams still open.
    client.reset();
    // The connect result still holds a second shared_ptr to the client. Replacing it drops the
    // last owner, so the client is really destroyed here.
    c = tl::unexpected(tws::Error());
    // The stream outlives its client. next() returns no value instead of waiting forever, and
    // error() reports the Closed end.
    auto end = co_await trades->next();
    EXPECT_FALSE(end);
    EXPECT_TRUE(trades->error() && trades->error()->kind == tws::ErrorKind::Closed);
  }());
}

TEST(TwsAsyncClient, ConnectFailuresKeepTheirWords) {
  platform::runtime::Runtime rt(2, 2);
  testkit::tws::Options refuse, closes;
  // Only client id 1100 is refused. The second connect with 1101 to the same server must succeed,
  // so a refused attempt leaves the server usable.
  refuse.refused_client_ids = {1100};
  closes.handshake = testkit::tws::Options::Handshake::CloseAfterGreeting;
  {
    FakeTws server(refuse);
    auto r = rt.block_on(open(server.address(), 1100));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("326"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("already in use"), std::string::npos);
    auto next = rt.block_on(open(server.address(), 1101));
    EXPECT_TRUE(next) << (next ? "" : next.error().text());
  }
  {
    FakeTws server(closes);
    // The server closes right after its greeting, and the error keeps the transport's own wording,
    // "early eof".
    auto r = rt.block_on(open(server.address(), 1100));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("early eof"), std::string::npos) << r.error().text();
  }
  {
    testkit::tws::Options silent;
    silent.handshake = testkit::tws::Options::Handshake::Silent;
    FakeTws server(silent);
    tws::ClientOptions opt;
    // A silent server is ended only by the handshake timeout. A short timeout keeps the case
    // quick, and the result is a Timeout error rather than a transport error.
    opt.handshake_timeout = 300ms;
    auto r = rt.block_on(open(server.address(), 1100, opt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tws::ErrorKind::Timeout);
  }
}
