// The blocking client against the test TWS over real sockets.

#include <platform/tws/client.hpp>
#include <testkit/tws/fake_tws.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tws = platform::tws;
using testkit::tws::FakeTws;
using testkit::tws::Fields;
using namespace std::chrono_literals;

namespace {

// Connects with client id 7 unless told otherwise. A failure is recorded as a test failure with
// the error text, and null is returned so callers can ASSERT_TRUE on the pointer.
std::shared_ptr<tws::Client> connect(const FakeTws& server, std::int32_t client_id = 7, tws::ClientOptions opt = {}) {
  auto c = tws::Client::connect(server.address(), client_id, opt);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

// A port on which nothing listens (bound, never listening, then released).
std::string dead_address() {
  // Finds a loopback port with no listener. The socket is bound, never made to listen, and closed,
  // so a connect to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // sin_port was left 0, so bind took a port the kernel chose. getsockname reads it back in
  // network byte order, hence the ntohs below.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The server script shared by most tests: two positions, an order status sent ahead of two open
// orders, three summary rows, one AAPL contract and two symbol matches. Only order 3 is
// cancellable.
testkit::tws::Options scripted() {
  testkit::tws::Options o;
  o.positions = {{.account = "DU111", .contract_id = 42, .symbol = "MSFT", .position = "-100", .average_cost = "10.5"},
                 {.account = "DU222", .contract_id = 43, .symbol = "AAPL", .position = "5", .average_cost = "150"}};
  o.statuses_before_open_orders = {
      {.order_id = 3, .status = "Filled", .filled = "100", .remaining = "0", .average_fill_price = "10.4"}};
  o.open_orders = {{.order_id = 3, .contract_id = 42, .symbol = "MSFT", .account = "DU111", .status = "Submitted"},
                   {.order_id = 4,
                    .contract_id = 43,
                    .symbol = "AAPL",
                    .action = "SELL",
                    .order_type = "MKT",
                    .limit_price = "",
                    .account = "DU222"}};
  o.summary = {
      {"DU111", "NetLiquidation", "100000"}, {"DU111", "AccountType", "INDIVIDUAL"}, {"DU222", "NetLiquidation", "5"}};
  o.contracts["AAPL"] = {{.contract_id = 265598,
                          .symbol = "AAPL",
                          .multiplier = "",
                          .min_tick = "0.01",
                          .long_name = "APPLE INC",
                          .industry = "Technology",
                          .category = "Computers",
                          .trading_hours = "20261214:0400-20261214:2000;20261215:CLOSED"}};
  o.symbol_search["APP"] = {
      {.contract_id = 265598, .symbol = "AAPL", .derivative_types = {"OPT"}, .description = "APPLE INC"},
      {.contract_id = 1, .symbol = "APPN", .security_type = "OPT"}};
  o.cancellable_orders = {3};
  return o;
}

}  // namespace

TEST(TwsClient, HandshakeReportsVersionAccountsAndOrderIds) {
  testkit::tws::Options o;
  // The next valid id reported at connect becomes the first order id, and each next_order_id()
  // call hands out the following one: 41, then 42.
  o.next_valid_id = 41;
  FakeTws server(o);
  auto c = connect(server, 2001);
  ASSERT_TRUE(c);
  EXPECT_EQ(server.greeting(), "v100..176");
  auto start = server.wait_for(71);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (Fields{"71", "2", "2001", ""}));
  EXPECT_EQ(c->server_version(), 176);
  EXPECT_EQ(c->connection_time(), "20261214 14:00:00 UTC");
  EXPECT_EQ(c->managed_accounts().value(), (std::vector<std::string>{"DU111", "DU222"}));
  EXPECT_EQ(c->next_order_id(), 41);
  EXPECT_EQ(c->next_order_id(), 42);
}

TEST(TwsClient, ConnectFailuresSayWhatHappened) {
  struct Case {
    const char* name;
    testkit::tws::Options options;
    tws::ErrorKind kind;
    std::vector<std::string> words;
  };
  testkit::tws::Options old_server, refuse, closes, resets, silent;
  old_server.server_version = 170;
  refuse.refused_client_ids = {7};
  closes.handshake = testkit::tws::Options::Handshake::CloseAfterGreeting;
  resets.handshake = testkit::tws::Options::Handshake::ResetAfterGreeting;
  silent.handshake = testkit::tws::Options::Handshake::Silent;
  // Each case lists words that must all appear in the error text. The message therefore carries
  // the client's own summary together with the transport's words, for example "fill whole buffer"
  // along with "early eof".
  const Case cases[] = {
      {"older server", old_server, tws::ErrorKind::ServerTooOld, {"170", "176"}},
      {"client id in use", refuse, tws::ErrorKind::ClientIdInUse, {"326", "already in use", "fill whole buffer"}},
      {"closed in the handshake", closes, tws::ErrorKind::Handshake, {"fill whole buffer", "early eof"}},
      {"reset in the handshake", resets, tws::ErrorKind::Handshake, {"connection reset"}},
      {"silent peer", silent, tws::ErrorKind::Timeout, {"handshake", "300 ms"}},
  };
  for (const auto& c : cases) {
    FakeTws server(c.options);
    tws::ClientOptions opt;
    // The 300 ms handshake timeout is what the silent case's "300 ms" word checks; the other cases
    // fail before it runs out.
    opt.handshake_timeout = 300ms;
    auto r = tws::Client::connect(server.address(), 7, opt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
    for (const auto& w : c.words)
      EXPECT_NE(r.error().text().find(w), std::string::npos) << c.name << ": " << r.error().text();
  }
  // The port has no listener, so the socket connect fails and the system's own "Connection
  // refused" text is kept in the error.
  auto refused = tws::Client::connect(dead_address(), 7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos) << refused.error().text();
  // Each address is missing its port, has an empty port, an empty host, a port above 65535 or a
  // port that is not a number; every one fails as InvalidArgument.
  for (const char* bad : {"localhost", "127.0.0.1:", ":4002", "127.0.0.1:99999", "127.0.0.1:40x2"}) {
    auto r = tws::Client::connect(bad, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, tws::ErrorKind::InvalidArgument) << bad;
  }
}

TEST(TwsClient, RequestsCarryTheirFields) {
  FakeTws server(scripted());
  auto c = connect(server);
  ASSERT_TRUE(c);

  tws::OrderTicket order{.action = "BUY",
                         .total_quantity = 100,
                         .order_type = "LMT",
                         .limit_price = 10.5,
                         .time_in_force = "DAY",
                         .account = "DU111"};
  ASSERT_TRUE(c->place_order(5, tws::stock_contract("AAPL"), order));
  auto placed = server.wait_for(3);
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->size(), 115u);  // every field of a plain order at version 176
  // The first 24 fields hold message id 3 and order id 5, then the stock contract fields routed
  // SMART in USD, then the action, quantity, order type, limit price, time in force and account of
  // the ticket.
  EXPECT_EQ(Fields(placed->begin(), placed->begin() + 24),
            (Fields{"3", "5", "0", "AAPL", "STK", "",    "0",   "",     "", "SMART", "", "USD",
                    "",  "",  "",  "",     "BUY", "100", "LMT", "10.5", "", "DAY",   "", "DU111"}));
  EXPECT_EQ((*placed)[27], "1");  // transmit
  EXPECT_EQ(placed->back(), "");  // manual order time

  auto mkt = c->place_order(
      6, tws::stock_contract("MSFT"),
      {.action = "SELL", .total_quantity = 3, .order_type = "MKT", .time_in_force = "GTC", .account = "DU2"});
  ASSERT_TRUE(mkt);
  auto placed_mkt = server.wait_for(3, 1);
  ASSERT_TRUE(placed_mkt);
  // In the limit order above, index 19 held "10.5". For a market order it is left empty.
  EXPECT_EQ((*placed_mkt)[19], "");  // no limit price

  {
    // Reading until next() returns nothing runs the cancel stream to its own end. The scope then
    // drops it.
    auto s = c->cancel_order(3);
    ASSERT_TRUE(s);
    while (s->next()) {
    }
  }
  EXPECT_EQ(server.wait_for(4), (Fields{"4", "1", "3", ""}));

  auto sub = c->account_summary("All", "NetLiquidation,$LEDGER:ALL");
  ASSERT_TRUE(sub);
  auto id = std::to_string(sub->request_id());
  EXPECT_EQ(server.wait_for(62), (Fields{"62", "1", id, "All", "NetLiquidation,$LEDGER:ALL"}));
  // Releasing the subscription sends its cancel, first field 63, with the same request id as the
  // request.
  sub->release();
  EXPECT_EQ(server.wait_for(63), (Fields{"63", "1", id}));

  {
    // The handle is dropped at the end of the scope without any row being read. The server still
    // gets the request (61) followed by its cancel (64).
    auto p = c->positions();
    ASSERT_TRUE(p);
  }
  EXPECT_EQ(server.wait_for(61), (Fields{"61", "1"}));
  EXPECT_EQ(server.wait_for(64), (Fields{"64", "1"}));

  {
    auto o = c->all_open_orders();
    ASSERT_TRUE(o);
    // next() returns nothing only after the whole answer, end marker included, has been read.
    while (o->next()) {
    }
  }
  EXPECT_EQ(server.wait_for(16), (Fields{"16", "1"}));

  auto pnl = c->pnl("DU111");
  ASSERT_TRUE(pnl);
  auto pid = std::to_string(pnl->request_id());
  // This frame has no version field: the request id follows the message id directly, then the
  // account, then an empty last field.
  EXPECT_EQ(server.wait_for(92), (Fields{"92", pid, "DU111", ""}));
  pnl->release();
  EXPECT_EQ(server.wait_for(93), (Fields{"93", pid}));

  ASSERT_TRUE(c->matching_symbols("APP"));
  auto ms = server.wait_for(81);
  ASSERT_TRUE(ms);
  EXPECT_EQ((*ms)[2], "APP");

  ASSERT_TRUE(c->contract_details(tws::stock_contract("AAPL")));
  auto cd = server.wait_for(9);
  ASSERT_TRUE(cd);
  EXPECT_EQ(Fields(cd->begin() + 3, cd->end()),
            (Fields{"0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""}));

  auto contract = tws::stock_contract("AAPL");
  {
    auto depth = c->market_depth(contract, 10, true);
    ASSERT_TRUE(depth);
    auto did = std::to_string(depth->request_id());
    // The row count 10 and the smart-depth flag "1" follow the contract fields. The cancel frame
    // below repeats that flag, which the stream keeps in StreamCore::smart_depth.
    EXPECT_EQ(server.wait_for(10),
              (Fields{"10", "5", did, "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "10", "1", ""}));
    depth->release();
    EXPECT_EQ(server.wait_for(11), (Fields{"11", "1", did, "1"}));
  }
  {
    auto ticks = c->tick_by_tick_trades(contract);
    ASSERT_TRUE(ticks);
    auto tid = std::to_string(ticks->request_id());
    // The tick kind "AllLast" follows the contract fields; releasing the stream sends 98 with the
    // request id only.
    EXPECT_EQ(server.wait_for(97), (Fields{"97", tid, "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "",
                                           "AllLast", "0", "0"}));
    ticks->release();
    EXPECT_EQ(server.wait_for(98), (Fields{"98", tid}));
  }
  {
    auto md = c->market_data(contract, "233");
    ASSERT_TRUE(md);
    auto mid = std::to_string(md->request_id());
    // The generic tick list "233" sits after the contract fields, and the cancel frame carries a
    // version of 2 before the request id.
    EXPECT_EQ(server.wait_for(1), (Fields{"1",     "11", mid,   "0", "AAPL", "STK", "",    "0", "",  "",
                                          "SMART", "",   "USD", "",  "",     "0",   "233", "0", "0", ""}));
    md->release();
    EXPECT_EQ(server.wait_for(2), (Fields{"2", "2", mid}));
  }
}

TEST(TwsClient, FetchesDecodeTheirAnswers) {
  FakeTws server(scripted());
  auto c = connect(server);
  ASSERT_TRUE(c);

  auto pos = c->positions();
  ASSERT_TRUE(pos);
  std::vector<tws::PositionRecord> rows;
  // Reading stops at PositionsEnd, the marker that closes this one-shot answer. The stream is
  // released afterwards rather than drained.
  while (auto item = pos->next()) {
    if (auto* p = std::get_if<tws::PositionRecord>(&*item)) rows.push_back(*p);
    if (std::holds_alternative<tws::PositionsEnd>(*item)) break;
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].account, "DU111");
  EXPECT_EQ(rows[0].contract.symbol, "MSFT");
  // The position "-100" and average cost "10.5", scripted as text, arrive as numbers.
  EXPECT_EQ(rows[0].position, -100);
  EXPECT_EQ(rows[0].average_cost, 10.5);
  pos->release();

  auto orders = c->all_open_orders();
  ASSERT_TRUE(orders);
  std::vector<std::string> kinds;
  while (auto item = orders->next()) {
    if (auto* s = std::get_if<tws::OrderStatusRecord>(&*item))
      kinds.push_back("status " + std::to_string(s->order_id) + " " + s->status);
    if (auto* o = std::get_if<tws::OpenOrderRecord>(&*item))
      kinds.push_back("order " + std::to_string(o->order_id) + " " + o->account);
    if (std::holds_alternative<tws::OpenOrdersEnd>(*item)) kinds.push_back("end");
  }
  // The scripted status for order 3 comes before the open orders. The end marker is handed out as
  // an item before next() returns nothing.
  EXPECT_EQ(kinds, (std::vector<std::string>{"status 3 Filled", "order 3 DU111", "order 4 DU222", "end"}));
  // A one-shot answer that reaches its end marker ends cleanly: ended() is true while error()
  // stays empty.
  EXPECT_TRUE(orders->ended());
  EXPECT_FALSE(orders->error());

  auto summary = c->account_summary("All", "NetLiquidation");
  ASSERT_TRUE(summary);
  std::vector<std::string> values;
  while (auto item = summary->next()) {
    if (auto* v = std::get_if<tws::AccountValue>(&*item)) values.push_back(v->account + " " + v->tag + "=" + v->value);
    if (std::holds_alternative<tws::AccountSummaryEnd>(*item)) break;
  }
  // Only NetLiquidation was asked for, yet the AccountType row is passed through too: the client
  // does not filter rows by the requested tags.
  EXPECT_EQ(values, (std::vector<std::string>{"DU111 NetLiquidation=100000", "DU111 AccountType=INDIVIDUAL",
                                              "DU222 NetLiquidation=5"}));

  auto found = c->matching_symbols("APP");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].symbol, "AAPL");
  EXPECT_EQ((*found)[0].description, "APPLE INC");
  EXPECT_EQ((*found)[1].security_type, "OPT");
  // A search with no match gives an empty list, not an error.
  EXPECT_EQ(c->matching_symbols("ZZZ")->size(), 0u);

  auto details = c->contract_details(tws::stock_contract("AAPL"));
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 1u);
  const auto& d = (*details)[0];
  EXPECT_EQ(d.contract.contract_id, 265598);
  EXPECT_EQ(d.contract.security_type, "STK");
  EXPECT_EQ(d.contract.currency, "USD");
  EXPECT_EQ(d.contract.multiplier, "");
  EXPECT_EQ(d.min_tick, 0.01);
  EXPECT_EQ(d.long_name, "APPLE INC");
  EXPECT_EQ(d.industry, "Technology");
  EXPECT_EQ(d.category, "Computers");
  // The trading-hours text is split at each semicolon, one entry per session.
  EXPECT_EQ(d.trading_hours, (std::vector<std::string>{"20261214:0400-20261214:2000", "20261215:CLOSED"}));
  EXPECT_EQ(d.security_ids.size(), 1u);
  EXPECT_EQ(d.stock_type, "COMMON");

  // Unlike an unmatched symbol search, an unknown contract fails with kind Tws and TWS's code 200.
  auto unknown = c->contract_details(tws::stock_contract("NOPE"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, tws::ErrorKind::Tws);
  EXPECT_EQ(unknown.error().code, 200);
}

TEST(TwsClient, CancelStreamsEndOnTheirOwn) {
  FakeTws server(scripted());
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto ok = c->cancel_order(3);
  ASSERT_TRUE(ok);
  std::vector<std::string> seen;
  // The loop ends without any release or timeout: once the order reports Cancelled, the cancel
  // stream ends by itself after notice 202 and the status.
  while (auto item = ok->next()) {
    if (auto* n = std::get_if<tws::Notice>(&*item)) seen.push_back("notice " + std::to_string(n->code));
    if (auto* s = std::get_if<tws::OrderStatusRecord>(&*item)) seen.push_back(s->status);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"notice 202", "Cancelled"}));

  // The server cannot cancel order 99, so notice 10147 is delivered as an item and also ends the
  // stream, with the same code in error().
  auto missing = c->cancel_order(99);
  ASSERT_TRUE(missing);
  auto first = missing->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<tws::Notice>(*first).code, 10147);
  EXPECT_FALSE(missing->next());
  ASSERT_TRUE(missing->error());
  EXPECT_EQ(missing->error()->code, 10147);
}

TEST(TwsClient, StreamsDeliverPushedMessages) {
  FakeTws server(scripted());
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto orders = c->order_updates();
  ASSERT_TRUE(orders);
  EXPECT_FALSE(orders->try_next());  // nothing yet, never blocks
  auto pnl = c->pnl("DU111");
  auto depth = c->market_depth(tws::stock_contract("AAPL"), 5, true);
  auto trades = c->tick_by_tick_trades(tws::stock_contract("AAPL"));
  auto ticks = c->market_data(tws::stock_contract("AAPL"), "233");
  ASSERT_TRUE(pnl && depth && trades && ticks);
  // Every request shares one connection. Once the frame sent last (first field 1) has arrived,
  // every earlier request has arrived too.
  ASSERT_TRUE(server.wait_for(1));  // every request has arrived

  server.push_order_status({.order_id = 9, .status = "PreSubmitted"});
  server.push_open_order({.order_id = 9, .symbol = "AAPL", .account = "DU111"});
  server.push_execution(9, "0001.01", "AAPL", "BOT", "100", "10.5");
  server.push_commission("0001.01", "1.25");
  server.push_error(9, 399, "Order message: warning");
  // An unknown message kind and an undecodable one are pushed among the others. Neither appears
  // among the five order updates below, and the later streams still deliver.
  server.push({"999", "1", "a message kind nobody knows"});
  server.push({"12", "1", "abc"});  // undecodable: skipped
  server.push_pnl(pnl->request_id(), "-12.5", "", "");
  server.push_pnl(pnl->request_id(), "3", "4", "5");
  server.push_depth(depth->request_id(), 0, 0, 1, "10.5", "200");
  server.push_depth_l2(depth->request_id(), 1, "ARCA", 1, 0, "10.6", "12.9", true);
  server.push_trade(trades->request_id(), 45296, "10.55", "300", 0, "NYSE", "");
  server.push_tick_size(ticks->request_id(), 8, "800");
  server.push_tick_string(ticks->request_id(), 48, "12.5;100;123;800;12.47;true");

  std::vector<tws::OrderUpdate> updates;
  // Five updates are read in push order: status, open order, execution, commission, and the error
  // for order 9 as a Notice. Each read waits at most 5 s.
  for (int i = 0; i < 5; ++i) {
    auto item = orders->next_for(5s);
    ASSERT_TRUE(item);
    updates.push_back(std::move(*item));
  }
  EXPECT_EQ(std::get<tws::OrderStatusRecord>(updates[0]).status, "PreSubmitted");
  EXPECT_EQ(std::get<tws::OpenOrderRecord>(updates[1]).order_id, 9);
  const auto& exec = std::get<tws::ExecutionRecord>(updates[2]);
  EXPECT_EQ(exec.order_id, 9);
  EXPECT_EQ(exec.execution_id, "0001.01");
  EXPECT_EQ(exec.side, "BOT");
  EXPECT_EQ(exec.shares, 100);
  EXPECT_EQ(exec.price, 10.5);
  EXPECT_EQ(exec.account, "DU111");
  EXPECT_EQ(exec.last_liquidity, 1);
  const auto& fee = std::get<tws::CommissionRecord>(updates[3]);
  EXPECT_EQ(fee.execution_id, "0001.01");
  EXPECT_EQ(fee.commission, 1.25);
  // Only an execution id and a commission were pushed, so the realized PnL stays unset.
  EXPECT_FALSE(fee.realized_pnl);
  EXPECT_EQ(std::get<tws::Notice>(updates[4]).code, 399);

  // An empty field in a PnL update leaves that value unset rather than zero: the first update has
  // a daily value but no unrealized one.
  auto p1 = std::get<tws::PnlUpdate>(*pnl->next());
  EXPECT_EQ(p1.daily, -12.5);
  EXPECT_FALSE(p1.unrealized);
  auto p2 = std::get<tws::PnlUpdate>(*pnl->next());
  EXPECT_EQ(p2.unrealized, 4);
  EXPECT_EQ(p2.realized, 5);

  auto r1 = std::get<tws::DepthRow>(*depth->next());
  // push_depth gives a row without a market maker, marked not level 2. push_depth_l2 carries
  // "ARCA" and a fractional size.
  EXPECT_FALSE(r1.level2);
  EXPECT_EQ(r1.side, 1);
  auto r2 = std::get<tws::DepthRow>(*depth->next());
  EXPECT_EQ(r2.market_maker, "ARCA");
  EXPECT_EQ(r2.size, 12.9);

  auto t = std::get<tws::TradeTick>(*trades->next());
  EXPECT_EQ(t.time, 45296);
  EXPECT_EQ(t.price, 10.55);
  EXPECT_EQ(t.exchange, "NYSE");

  auto vol = std::get<tws::MarketTick>(*ticks->next());
  EXPECT_EQ(vol.tick_type, 8);
  EXPECT_EQ(vol.size, 800);
  auto rt = std::get<tws::MarketTick>(*ticks->next());
  // For tick type 48 the value is kept as the raw text, unparsed.
  EXPECT_EQ(rt.tick_type, 48);
  EXPECT_EQ(rt.text, "12.5;100;123;800;12.47;true");

  // TWS's warnings about a market-data request are delivered and the stream goes on: a depth book
  // reset, delayed data shown instead, part of the data not subscribed.
  server.push_error(depth->request_id(), 317,
                    "Market depth data has been RESET. Please empty deep book contents before applying any new "
                    "entries.");
  server.push_depth(depth->request_id(), 0, 0, 1, "10.50", "100");
  server.push_error(ticks->request_id(), 10167, "Requested market data is not subscribed. Displaying delayed market data.");
  server.push_error(ticks->request_id(), 10090, "Part of requested market data is not subscribed.");
  server.push_tick_size(ticks->request_id(), 8, "900");
  server.push_error(trades->request_id(), 10167, "Requested market data is not subscribed. Displaying delayed market data.");
  server.push_trade(trades->request_id(), 45297, "10.56", "5", 0, "NYSE", "");
  // Each warning pushed above appears as a Notice item in its stream, in order before the data
  // that follows it. No stream ends.
  auto d1 = depth->next(), d2 = depth->next();
  auto k1 = ticks->next(), k2 = ticks->next(), k3 = ticks->next();
  auto t1 = trades->next(), t2 = trades->next();
  ASSERT_TRUE(d1 && d2 && k1 && k2 && k3 && t1 && t2);  // no stream ended
  EXPECT_EQ(std::get<tws::Notice>(*d1).code, 317);
  EXPECT_EQ(std::get<tws::DepthRow>(*d2).price, 10.5);
  EXPECT_EQ(std::get<tws::Notice>(*k1).code, 10167);
  EXPECT_EQ(std::get<tws::Notice>(*k2).code, 10090);
  EXPECT_EQ(std::get<tws::MarketTick>(*k3).size, 900);
  EXPECT_EQ(std::get<tws::Notice>(*t1).code, 10167);
  EXPECT_EQ(std::get<tws::TradeTick>(*t2).price, 10.56);

  // A TWS error for a stream: delivered, then the end.
  server.push_error(depth->request_id(), 309, "Max number (3) of market depth requests has been reached");
  // Unlike the warnings above, code 309 ends the stream. It is delivered as a Notice, then next()
  // returns nothing and error() holds the code.
  auto n = depth->next();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<tws::Notice>(*n).code, 309);
  EXPECT_FALSE(depth->next());
  EXPECT_EQ(depth->error()->code, 309);
}

TEST(TwsClient, RefusesControlCharactersBeforeSending) {
  FakeTws server(scripted());
  auto c = connect(server);
  ASSERT_TRUE(c);
  // A control character in any request field fails the call as InvalidArgument. Here that is a NUL
  // inside the symbol, then a newline in the search pattern and a NUL in the account.
  auto bad = c->contract_details(tws::stock_contract(std::string("AA\0PL", 5)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, tws::ErrorKind::InvalidArgument);
  auto sym = c->matching_symbols("AAPL\nX");
  ASSERT_FALSE(sym);
  auto placed =
      c->place_order(1, tws::stock_contract("AAPL"),
                     {.action = "BUY", .total_quantity = 1, .order_type = "MKT", .account = std::string("DU1\0", 4)});
  ASSERT_FALSE(placed);
  ASSERT_TRUE(c->managed_accounts());  // still usable: nothing was sent
  c->matching_symbols("APP");
  // The valid search just before this waits for its answer, so any frame sent before it would be
  // listed. None starts with 9 (contract details) or 3 (place order).
  for (const auto& f : server.received()) {
    EXPECT_NE(f[0], "9");
    EXPECT_NE(f[0], "3");
  }
}

TEST(TwsClient, SilentPeerTimesOutRequests) {
  auto o = scripted();
  // The server takes requests but answers none. A one-shot fetch therefore fails with Timeout once
  // the 300 ms request timeout passes.
  o.answer_requests = false;
  FakeTws server(o);
  tws::ClientOptions opt;
  opt.request_timeout = 300ms;
  auto c = connect(server, 7, opt);
  ASSERT_TRUE(c);
  auto details = c->contract_details(tws::stock_contract("AAPL"));
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().kind, tws::ErrorKind::Timeout);
  auto pos = c->positions();
  ASSERT_TRUE(pos);
  // A positions stream also waits for an answer, so it ends with the same Timeout, and the
  // stream's error() says so.
  EXPECT_FALSE(pos->next());
  EXPECT_EQ(pos->error()->kind, tws::ErrorKind::Timeout);
  EXPECT_TRUE(server.wait_for(64));  // the timed-out request is cancelled at TWS
  pos->release();
  EXPECT_FALSE(server.wait_for(64, 1, 300ms));  // once
  // Streams have no such limit.
  auto depth = c->market_depth(tws::stock_contract("AAPL"), 5, false);
  ASSERT_TRUE(depth);
  // 600 ms, twice the request timeout, passes with no item while the depth stream stays open.
  EXPECT_FALSE(depth->next_for(600ms));
  EXPECT_FALSE(depth->ended());
}

TEST(TwsClient, SharedRequestsAreSerialised) {
  FakeTws server(scripted());
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto first = c->positions();
  ASSERT_TRUE(first);
  // The second positions() call blocks inside the client while the first handle holds the one
  // shared slot.
  auto second = std::async(std::launch::async, [&] { return c->positions(); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // waits for the first reader
  std::size_t records = 0;
  while (auto item = first->next()) {
    if (std::holds_alternative<tws::PositionsEnd>(*item)) break;
    ++records;
  }
  // Releasing the first handle frees the slot. The waiting call then sends its own request and
  // gets its own complete answer.
  first->release();
  auto got = second.get();
  ASSERT_TRUE(got);
  std::size_t again = 0;
  while (auto item = got->next()) {
    if (std::holds_alternative<tws::PositionsEnd>(*item)) break;
    ++again;
  }
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(again, 2u);  // its own answer, whole
}

TEST(TwsClient, DroppingTheClientEndsBlockedSubscriptions) {
  FakeTws server(scripted());
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto pnl = c->pnl("DU111");
  auto orders = c->order_updates();
  ASSERT_TRUE(pnl && orders);
  // next() blocks in another thread with nothing pushed. Destroying the client must wake it.
  auto blocked = std::async(std::launch::async, [&] { return pnl->next(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  c.reset();
  ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
  // The wake must come from the streams being ended and notified, not from a timeout, so it has to
  // happen well within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(pnl->error()->kind, tws::ErrorKind::Closed);
  EXPECT_TRUE(orders->ended());
  pnl->release();  // no client any more: nothing to cancel, nothing breaks
}

TEST(TwsClient, LostConnectionsAndHugeFramesEndStreams) {
  {
    FakeTws server(scripted());
    auto c = connect(server);
    ASSERT_TRUE(c);
    auto depth = c->market_depth(tws::stock_contract("AAPL"), 5, false);
    ASSERT_TRUE(server.wait_for(10));
    // The length header announces a frame larger than the client accepts. That framing fault ends
    // the session with a Protocol error and drops the connection, so later requests fail.
    server.push_raw(std::string("\x80\x00\x00\x00", 4));  // a 2^31-byte frame
    EXPECT_FALSE(depth->next_for(5s));
    ASSERT_TRUE(depth->error());
    EXPECT_EQ(depth->error()->kind, tws::ErrorKind::Protocol);
    EXPECT_FALSE(c->is_connected());
    EXPECT_FALSE(c->matching_symbols("A"));
  }
  {
    FakeTws server(scripted());
    auto c = connect(server);
    ASSERT_TRUE(c);
    auto orders = c->order_updates();
    // A reset connection ends every stream with Closed, and order placement fails afterwards.
    server.reset_connection();
    EXPECT_FALSE(orders->next_for(5s));
    ASSERT_TRUE(orders->ended());
    EXPECT_EQ(orders->error()->kind, tws::ErrorKind::Closed);
    EXPECT_FALSE(c->place_order(1, tws::stock_contract("A"), {}));
  }
}

// A write that times out with part of its frame sent leaves TWS's reader in the middle of a
// frame: the connection is closed and reported lost, and nothing more goes out over it.
TEST(TwsClient, HalfSentRequestLosesTheConnection) {
  FakeTws server(scripted());
  tws::ClientOptions opt;
  opt.request_timeout = 500ms;
  auto c = connect(server, 7, opt);
  ASSERT_TRUE(c);
  auto orders = c->order_updates();
  ASSERT_TRUE(orders);
  // The server stops reading, so the client's write fills the socket buffers. It stalls until the
  // 500 ms request timeout with part of the frame sent.
  server.stop_reading();
  // Far more than the socket buffers between the two ends hold.
  const std::string pattern(15 * 1024 * 1024, 'A');
  auto sent = c->matching_symbols(pattern);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, tws::ErrorKind::Closed);
  EXPECT_TRUE(sent.error().text().starts_with("connection to TWS lost: ")) << sent.error().text();
  EXPECT_FALSE(c->is_connected());
  EXPECT_FALSE(orders->next_for(5s));
  ASSERT_TRUE(orders->ended());
  // The lost send ends the session with that same error, so the order stream reports the very text
  // that the failed request returned.
  EXPECT_EQ(orders->error()->text(), sent.error().text());
  EXPECT_FALSE(c->place_order(1, tws::stock_contract("A"), {}));
}

// The keep-alive: TWS's current-time request moves last_received() when TWS answers it, and not
// when TWS hangs; it never waits behind another request's write, and a stopped session sends none.
TEST(TwsClient, KeepAliveRequestShowsWhetherTwsAnswersAndNeverWaits) {
  FakeTws server(scripted());
  tws::ClientOptions opt;
  opt.request_timeout = 2s;  // how long the large request below blocks in its writes
  auto c = connect(server, 7, opt);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->matching_symbols("APP"));  // whatever TWS sent at connect has been read
  // Polls last_received() every 5 ms. It reports whether last_received() reached t before the
  // limit ran out.
  auto heard_since = [&](std::chrono::steady_clock::time_point t, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (c->last_received() < t && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return c->last_received() >= t;
  };
  auto asked = std::chrono::steady_clock::now();
  // The keep-alive frame has first field 49. TWS's answer to it moves last_received().
  ASSERT_TRUE(c->request_current_time());
  EXPECT_EQ(server.wait_for(49), (Fields{"49", "1"}));
  EXPECT_TRUE(heard_since(asked, 10s));

  // From here frames still go out, but nothing comes back. last_received() therefore stays before
  // asked.
  server.go_deaf();
  asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->request_current_time());  // written: TWS merely reads nothing
  EXPECT_FALSE(heard_since(asked, 500ms));

  // A request far larger than the socket buffers blocks in its write: the keep-alive does not
  // wait behind it.
  const std::size_t unread = server.unread_bytes();
  auto big = std::async(std::launch::async, [&] { return c->matching_symbols(std::string(15 * 1024 * 1024, 'A')); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server.unread_bytes() == unread && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GT(server.unread_bytes(), unread) << "the large request is not being written";
  // While the other write is still in progress, the keep-alive is refused as Busy instead of
  // waiting behind it.
  const auto busy = c->request_current_time();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, tws::ErrorKind::Busy) << busy.error().text();
  // The large write times out half sent, so the connection is lost and the next keep-alive fails
  // as Closed.
  EXPECT_FALSE(big.get());  // times out half written: the connection is lost
  EXPECT_EQ(c->request_current_time().error().kind, tws::ErrorKind::Closed);
}

TEST(TwsClient, KeepAliveRequestIsHeldBackOnceStopped) {
  FakeTws server(scripted());
  auto c = connect(server);
  ASSERT_TRUE(c);
  // The keep-alive counts as an order frame (see Session::send), so after stop_orders it is held
  // back with Stopped.
  c->stop_orders();
  const auto stopped = c->request_current_time();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, tws::ErrorKind::Stopped);
  ASSERT_TRUE(c->matching_symbols("APP"));  // requests after it arrive; it never did
  // A zero wait checks at once that no frame 49 ever reached the server, since the later search's
  // answer came back.
  EXPECT_FALSE(server.wait_for(49, 0, 0ms));
}

// The client's lines go to spdlog's default logger of the moment: one set after the first
// connection (as the application and the tests do) gets the lines of the next.
TEST(TwsClient, LinesGoToTheDefaultLoggerOfTheMoment) {
  // Puts the previous default logger back when the test leaves, even after a failed ASSERT, so
  // later tests log as before.
  struct Restore {
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    ~Restore() { spdlog::set_default_logger(previous); }
  } restore;
  // Two rounds, each with a fresh default logger and connection. The second round shows that a
  // logger set after an earlier connection still gets the client's lines.
  for (const std::string code : {"2104", "2106"}) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    // The pattern prints logger name, level and message, so the expected line starts with
    // "platform::tws info".
    sink->set_pattern("%n %l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    FakeTws server(scripted());
    auto c = connect(server);
    ASSERT_TRUE(c);
    // An error with id -1 belongs to no request and is logged as an info line prefixed "TWS:".
    server.push_error(-1, std::stoi(code), "Market data farm connection is OK");
    const std::string want = "platform::tws info TWS: " + code + " Market data farm connection is OK";
    const auto logged = [&] {
      const auto lines = sink->last_formatted();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(want); });
    };
    // The line is written while the client handles the pushed message, not in this thread. The
    // test therefore polls the ring buffer until the line appears or 10 s pass.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged()) << want;
  }
}
