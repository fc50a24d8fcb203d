// The event threads of a session with the test TWS: positions on their period, the order stream,
// P&L, the keep-alive, and their end on disconnect or on the loss of the link.
#include <thread>

#include "ibkr_fixture.hpp"

using namespace ibkr_test;
namespace tk = testkit::tws;
using tessiv_core::BrokerEvent;

TEST(IbkrStream, PositionsArriveOnTheirPeriod) {
  tk::Options o;
  o.positions = {{"DU111", 1, "AAA", "STK", "3", "2"}, {"DU222", 2, "BBB", "STK", "4", "1"}};
  tk::FakeTws tws(o);
  auto options = fast_options();
  options.position_period = 150ms;
  auto s = start_session(config_for(tws.address()), options);
  ASSERT_TRUE(s);

  const auto t0 = std::chrono::steady_clock::now();
  auto first = next_event<BrokerEvent::PositionsUpdated>(s->events);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(first);
  EXPECT_GE(waited, 100ms);  // not before the first period has passed
  EXPECT_EQ(first->account_id, "DU111");
  ASSERT_EQ(first->positions.size(), 1u);
  EXPECT_EQ(first->positions[0].symbol, "AAA");

  // After a switch the next polls read the new account.
  ASSERT_TRUE(s->handle->switch_account("DU222"));
  for (;;) {
    auto next = next_event<BrokerEvent::PositionsUpdated>(s->events);
    ASSERT_TRUE(next);
    if (next->account_id == "DU111") continue;  // a poll that began before the switch
    EXPECT_EQ(next->account_id, "DU222");
    ASSERT_EQ(next->positions.size(), 1u);
    EXPECT_EQ(next->positions[0].symbol, "BBB");
    break;
  }
  // An account without positions still gets its (empty) list.
  ASSERT_TRUE(s->handle->switch_account("DU333"));
  for (;;) {
    auto next = next_event<BrokerEvent::PositionsUpdated>(s->events);
    ASSERT_TRUE(next);
    if (next->account_id != "DU333") continue;
    EXPECT_TRUE(next->positions.empty());
    break;
  }
}

TEST(IbkrStream, FailedPollSendsNothing) {
  tk::Options o;
  o.positions = {{"DU111", 1, "AAA", "STK", "3", "2"}};
  tk::FakeTws tws(o);
  auto options = fast_options();
  options.client.request_timeout = 100ms;
  options.position_period = 20ms;
  auto s = start_session(config_for(tws.address()), options);
  ASSERT_TRUE(s);
  tws.set_answer_requests(false);
  // Several polls are asked for and time out; none of them turns into an (empty) list. (Polls
  // answered before TWS fell silent sent their lists before the next poll was asked for.)
  ASSERT_TRUE(tws.wait_for(61, count_of(tws, 61) + 3));
  while (s->events.recv_timeout(0ms)) {
  }
  EXPECT_FALSE(next_event<BrokerEvent::PositionsUpdated>(s->events, 300ms));
}

TEST(IbkrStream, OrdersCarryEveryKnownOrderAndItsStatus) {
  tk::Options o;
  // Open at connect: it must stay in every later list.
  o.open_orders = {{5, 1, "OLD", "BUY", "10", "LMT", "9.5", "DAY", "DU111", "Submitted"}};
  o.statuses_before_open_orders = {{5, "Submitted", "4", "6", "9.4"}};
  tk::FakeTws tws(o);
  auto s = start_session(config_for(tws.address()));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->state.orders().size(), 1u);

  // Neither executions, commissions, notices nor the status of an unseen order make an event.
  tws.push_order_status({9, "Filled", "100", "0", "187.5"});
  tws.push_execution(9, "0001", "AAPL", "BOT", "100", "187.5");
  tws.push_commission("0001", "1.0");
  tws.push_error(9, 399, "Order message: warning");
  // Then the open order of that id: it carries the stored status.
  tws.push_open_order({9, 265598, "AAPL", "BUY", "100", "MKT", "", "DAY", "DU111", "Submitted"});
  auto ev = next_event<BrokerEvent::OrdersUpdated>(s->events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->account_id, "DU111");
  ASSERT_EQ(ev->orders.size(), 2u);
  EXPECT_EQ(ev->orders[0].order_id, "5");
  EXPECT_EQ(ev->orders[0].filled_quantity, 4);  // the connect-time status is kept
  EXPECT_EQ(ev->orders[1].order_id, "9");
  EXPECT_EQ(ev->orders[1].status, "FILLED");
  EXPECT_EQ(ev->orders[1].average_price, 187.5);

  // A new order, then its status: two events, each with every order.
  tws.push_open_order({10, 8314, "IBM", "SELL", "7", "LMT", "120", "GTC", "DU222", "PreSubmitted"});
  ev = next_event<BrokerEvent::OrdersUpdated>(s->events);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->orders.size(), 3u);
  EXPECT_EQ(ev->orders[2].status, "PENDING");
  EXPECT_EQ(ev->orders[2].account, "DU222");  // each order keeps its own account
  EXPECT_FALSE(ev->orders[2].filled_quantity);
  tws.push_order_status({10, "Submitted", "2", "5", "120.5"});
  ev = next_event<BrokerEvent::OrdersUpdated>(s->events);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->orders.size(), 3u);
  EXPECT_EQ(ev->orders[2].status, "WORKING");
  EXPECT_EQ(ev->orders[2].filled_quantity, 2);
  EXPECT_EQ(ev->orders[2].remaining_quantity, 5);
  EXPECT_EQ(ev->orders[2].average_price, 120.5);

  // Order events name the current account.
  ASSERT_TRUE(s->handle->switch_account("DU222"));
  tws.push_order_status({5, "Cancelled", "4", "0", "9.4"});
  ev = next_event<BrokerEvent::OrdersUpdated>(s->events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->account_id, "DU222");
  EXPECT_EQ(ev->orders[0].status, "CANCELLED");
}

TEST(IbkrStream, PnlUpdatesBecomeMetrics) {
  tk::Options o;
  o.summary = {{"DU111", "NetLiquidation", "100000"},
               {"DU111", "UnrealizedPnL", "999"},
               {"DU111", "RealizedPnL", "888"},
               {"DU111", "BuyingPower", "400000"}};
  tk::FakeTws tws(o);
  auto s = start_session(config_for(tws.address()));
  ASSERT_TRUE(s);
  const auto req = tws.wait_for(92);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->at(2), "DU111");
  const std::int32_t id = std::stoi(req->at(1));

  tws.push_pnl(id, "125.5", "80.25", "45.25");
  auto ev = next_event<BrokerEvent::MetricsUpdated>(s->events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->account_id, "DU111");
  tessiv_core::AccountMetrics want;
  want.net_liquidation = 100000;
  want.stock_buying_power = 400000;
  want.open_pl = 80.25;  // from the update, not the summary
  want.day_closed_pl = 45.25;
  want.day_net_pl = 125.5;
  EXPECT_EQ(ev->metrics, want);

  // An older server's update without unrealized and realized figures.
  tws.push_pnl(id, "-3", "", "");
  ev = next_event<BrokerEvent::MetricsUpdated>(s->events);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->metrics.open_pl);
  EXPECT_EQ(ev->metrics.day_closed_pl, 0.0);
  EXPECT_EQ(ev->metrics.day_net_pl, -3.0);
  // Each update asked for one summary and cancelled it.
  EXPECT_TRUE(tws.wait_for(63, 2));

  // The figures follow the account in use: a switch moves the subscription to that account.
  ASSERT_TRUE(s->handle->switch_account("DU222"));
  const auto moved = tws.wait_for(92, 1);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->at(2), "DU222");
  const auto cancelled = tws.wait_for(93);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->at(1), std::to_string(id));
  tws.push_pnl(std::stoi(moved->at(1)), "7", "6", "5");
  ev = next_event<BrokerEvent::MetricsUpdated>(s->events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->account_id, "DU222");
  EXPECT_EQ(ev->metrics.day_net_pl, 7.0);
  EXPECT_FALSE(ev->metrics.net_liquidation);  // DU111's summary is not DU222's

  // TWS refuses an account's figures: the next switch gets figures again.
  tws.push_error(std::stoi(moved->at(1)), 321, "Error validating request.-'bN' : cause - Invalid account");
  ASSERT_TRUE(s->handle->switch_account("DU111"));
  const auto back = tws.wait_for(92, 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(2), "DU111");
  tws.push_pnl(std::stoi(back->at(1)), "1", "", "");
  ev = next_event<BrokerEvent::MetricsUpdated>(s->events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->account_id, "DU111");
  EXPECT_EQ(ev->metrics.net_liquidation, 100000);
}

// An order that TWS refuses with only an error message about it shows, with a final status, in
// the next order list; warnings and answers about other orders change nothing.
TEST(IbkrStream, OrdersRefusedByAnErrorAreRejected) {
  tk::Options o;
  o.next_valid_id = 100;
  tk::FakeTws tws(o);  // placed orders are only recorded: the test speaks for TWS
  auto s = start_session(config_for(tws.address()));
  ASSERT_TRUE(s);
  auto& h = *s->handle;
  ASSERT_EQ(*h.place_order("XXXX", "BUY", "LIMIT", 10, 1.5, "GTC", std::nullopt, std::nullopt), "Order 100 submitted");
  ASSERT_EQ(*h.place_order("AAPL", "SELL", "MARKET", 5, std::nullopt, "DAY", std::nullopt, std::nullopt),
            "Order 101 submitted");
  ASSERT_TRUE(tws.wait_for(3, 1));

  testing::internal::CaptureStderr();
  // Warnings about an order and errors about orders this session did not place: no event.
  tws.push_error(101, 399, "Order Message: Warning: your order will not be placed at the exchange until later");
  tws.push_error(101, 2109, "Order Event Warning: Attribute 'Outside Regular Trading Hours' is ignored");
  tws.push_error(101, 404, "Order held while securities are located.");
  tws.push_error(555, 201, "Order rejected - reason: not ours");
  tws.push_error(100, 200, "No security definition has been found for the request");
  auto ev = next_event<BrokerEvent::OrdersUpdated>(s->events);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->orders.size(), 1u);
  const auto& refused = ev->orders[0];
  EXPECT_EQ(refused.order_id, "100");
  EXPECT_EQ(refused.instrument, "XXXX");
  EXPECT_EQ(refused.side, "BUY");
  EXPECT_EQ(refused.type, "LIMIT");
  EXPECT_EQ(refused.quantity, 10);
  EXPECT_EQ(refused.limit_price, 1.5);
  EXPECT_EQ(refused.tif, "GTC");
  EXPECT_EQ(refused.account, "DU111");
  EXPECT_EQ(refused.status, "REJECTED");
  EXPECT_EQ(refused.final_status, true);

  // The second order is refused later; TWS's text reaches the log line.
  tws.push_error(101, 201, "Order rejected - reason:The account has insufficient funds");
  ev = next_event<BrokerEvent::OrdersUpdated>(s->events);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->orders.size(), 2u);
  EXPECT_EQ(ev->orders[1].order_id, "101");
  EXPECT_EQ(ev->orders[1].status, "REJECTED");
  EXPECT_EQ(ev->orders[1].final_status, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ibkr] order 100 rejected by TWS: No security definition has been found for the request "
                     "(TWS code 200)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ibkr] order 101 rejected by TWS: Order rejected - reason:The account has insufficient funds "
                     "(TWS code 201)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("order 555"), std::string::npos) << err;

  // An order TWS reports itself carries TWS's status, whatever its messages say.
  ASSERT_EQ(*h.place_order("MSFT", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt),
            "Order 102 submitted");
  tws.push_open_order({102, 272093, "MSFT", "BUY", "1", "MKT", "", "DAY", "DU111", "PreSubmitted"});
  ev = next_event<BrokerEvent::OrdersUpdated>(s->events);
  ASSERT_TRUE(ev);
  tws.push_error(102, 201, "Order rejected - reason: too late");
  tws.push_order_status({102, "Filled", "1", "0", "410"});
  ev = next_event<BrokerEvent::OrdersUpdated>(s->events);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->orders.size(), 3u);
  EXPECT_EQ(ev->orders[2].status, "FILLED");
}

TEST(IbkrStream, DisconnectEndsEveryThreadWithinASecond) {
  tk::FakeTws tws;
  auto options = fast_options();
  options.position_period = std::chrono::hours(1);  // the poller sleeps through the test
  auto session = ib::connect(config_for(tws.address()), options);
  ASSERT_TRUE(session);
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(tws.wait_for(92));

  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  session->handle->disconnect();
  // The channel closes once every thread has let go of its end.
  for (;;) {
    auto ev = stream->events.recv_timeout(5s);
    if (!ev) {
      EXPECT_EQ(ev.error(), tessiv_core::RecvError::Disconnected);
      break;
    }
  }
  stream->feeder.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 1s);
  for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                           "[ibkr] P&L stream thread exited\n", "[ibkr] keep-alive thread exited\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
}

TEST(IbkrStream, DroppedReceiverEndsTheThreads) {
  tk::Options o;
  o.positions = {{"DU111", 1, "AAA", "STK", "3", "2"}};
  tk::FakeTws tws(o);
  auto session = ib::connect(config_for(tws.address()), fast_options());
  ASSERT_TRUE(session);
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);
  { auto gone = std::move(stream->events); }
  // The next poll finds nobody listening and the poller ends without a disconnect.
  stream->feeder.join();
  session->handle->disconnect();
}

namespace {

// Every event until the channel ends; nothing more once `limit` has passed without one.
struct Drained {
  std::vector<BrokerEvent> events;
  bool ended = false;
};
Drained drain(tessiv_core::EventReceiver& rx, std::chrono::milliseconds limit = 10s) {
  Drained d;
  for (;;) {
    auto ev = rx.recv_timeout(limit);
    if (!ev) {
      d.ended = ev.error() == tessiv_core::RecvError::Disconnected;
      return d;
    }
    d.events.push_back(std::move(*ev));
  }
}

std::size_t lost_count(const Drained& d) {
  return static_cast<std::size_t>(std::count_if(d.events.begin(), d.events.end(), [](const BrokerEvent& e) {
    return std::holds_alternative<BrokerEvent::ConnectionLost>(e.value);
  }));
}

}  // namespace

// TWS ends the connection by itself: the stream says so once, as its last event, soon after, and
// ends; every thread lets go of the channel. Later orders fail as the broker's failures.
TEST(IbkrStream, ALostConnectionIsTheLastEventAndEndsTheStream) {
  struct Case {
    const char* name;
    void (tk::FakeTws::*end)();
    const char* reason;  // nullptr: whichever read or write of the client meets the end first
    std::chrono::milliseconds period;
  };
  const Case cases[] = {
      // The poller sleeps through these: the end is met by the reader alone.
      {"orderly close", &tk::FakeTws::close_connection, "TWS closed the connection", std::chrono::hours(1)},
      {"reset", &tk::FakeTws::reset_connection, "TWS connection failed: connection reset by peer",
       std::chrono::hours(1)},
      // Polls every 20 ms, each sending its list: still nothing after the loss.
      {"close while polling", &tk::FakeTws::close_connection, nullptr, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tk::Options o;
    o.positions = {{"DU111", 1, "AAA", "STK", "3", "2"}};
    o.answer_pnl = true;
    tk::FakeTws tws(o);
    auto options = fast_options();
    options.position_period = c.period;
    auto s = start_session(config_for(tws.address()), options);
    ASSERT_TRUE(s);
    // The threads are at work: the P&L thread has its first figures (and the poller its lists).
    ASSERT_TRUE(next_event<BrokerEvent::MetricsUpdated>(s->events));
    if (c.period < 1s) {
      ASSERT_TRUE(next_event<BrokerEvent::PositionsUpdated>(s->events));
    }

    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    (tws.*c.end)();
    const Drained d = drain(s->events);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(d.ended) << "the stream did not end";
    ASSERT_FALSE(d.events.empty());
    EXPECT_EQ(lost_count(d), 1u);
    const auto* lost = std::get_if<BrokerEvent::ConnectionLost>(&d.events.back().value);
    ASSERT_NE(lost, nullptr) << "the loss is not the last event";
    if (c.reason) {
      EXPECT_EQ(lost->reason, c.reason);
    }
    EXPECT_FALSE(lost->reason.empty());
    EXPECT_LT(took, 5s);  // found within a second or so; the margin is for a busy machine
    s->feeder.join();     // the poller ended without a disconnect

    // An order of the lost session now fails unsent, as the link's failure, not the
    // configuration's.
    auto r = s->handle->place_order("AAPL", "BUY", "LIMIT", 1, 10.0, "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tessiv_core::Error::Kind::Broker);
    EXPECT_EQ(r.error().to_string(), "broker error: Order not sent: the broker session has ended");
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"})
      EXPECT_NE(err.find(line), std::string::npos) << line << err;
    EXPECT_NE(err.find("[ibkr] connection lost: " + lost->reason + "\n"), std::string::npos) << err;
  }
}

// A session stopped or disconnected by its owner ends its stream without a word of a loss, also
// when TWS closes the connection right after.
TEST(IbkrStream, AStoppedSessionReportsNoLoss) {
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "stop");
    tk::Options o;
    o.positions = {{"DU111", 1, "AAA", "STK", "3", "2"}};
    tk::FakeTws tws(o);
    auto s = start_session(config_for(tws.address()));
    ASSERT_TRUE(s);
    ASSERT_TRUE(next_event<BrokerEvent::PositionsUpdated>(s->events));
    if (disconnect) {
      s->handle->disconnect();
    } else {
      s->handle->stop();
      tws.close_connection();
    }
    const Drained d = drain(s->events);
    EXPECT_TRUE(d.ended) << "the stream did not end";
    EXPECT_EQ(lost_count(d), 0u);
    // An account switch after the stop is refused and says nothing either.
    const auto switched = s->handle->switch_account("DU222");
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().to_string(), "broker error: Account switch not sent: the broker session has ended");
    EXPECT_FALSE(s->events.try_recv());
  }
}

namespace {

// Keep-alive timings short enough for a test: ask after 200 ms of silence, give up 1 s later.
ib::IbkrOptions keep_alive_options() {
  auto options = fast_options();
  options.keep_alive_idle = 200ms;
  options.keep_alive_limit = 1s;
  return options;
}

}  // namespace

// A TWS that hangs (the connection stays open, nothing is read or answered) is a lost link,
// found by the keep-alive soon after its limit, also while the position poller waits on the hung
// TWS for its own longer request timeout; the loss is the stream's last event and no order goes
// out after it.
TEST(IbkrStream, ADeafTwsIsALostLink) {
  tk::Options o;
  o.positions = {{"DU111", 1, "AAA", "STK", "3", "2"}};
  tk::FakeTws tws(o);
  auto options = keep_alive_options();
  options.client.request_timeout = 8s;  // how long the poller's fetch waits on the deaf TWS
  auto s = start_session(config_for(tws.address()), options);
  ASSERT_TRUE(s);
  ASSERT_TRUE(next_event<BrokerEvent::PositionsUpdated>(s->events));  // the poller is at work

  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(tws.go_deaf(), 1);
  const auto lost = next_event<BrokerEvent::ConnectionLost>(s->events, 60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(lost) << "the deaf TWS was never found";
  EXPECT_EQ(lost->reason, "TWS not answering: no reply to a keep-alive request within 1 s");
  EXPECT_LT(took, 8s);  // idle + limit is 1.2 s; behind the poller's fetch it would be over 8 s
  const Drained after = drain(s->events, 1s);
  EXPECT_TRUE(after.events.empty()) << "events after the loss";

  // Held back before the write: nothing waits for a TWS that may wake up.
  auto r = s->handle->place_order("AAPL", "BUY", "LIMIT", 1, 10.0, "DAY", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), tessiv_core::Error::not_sent("Order").to_string());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ibkr] connection lost: " + lost->reason + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] keep-alive thread exited\n"), std::string::npos) << err;
}

// A TWS that is merely quiet answers the keep-alive: asked again after each silence, never lost.
// Once the session is stopped nothing more is asked and no loss is reported.
TEST(IbkrStream, AQuietTwsThatAnswersStaysConnected) {
  tk::FakeTws tws;
  auto options = keep_alive_options();
  options.position_period = std::chrono::hours(1);  // nothing but the keep-alive is asked
  auto s = start_session(config_for(tws.address()), options);
  ASSERT_TRUE(s);
  ASSERT_TRUE(tws.wait_for(49, 4, 30s)) << "the keep-alive was not asked after each silence";
  while (auto ev = s->events.try_recv()) {
    EXPECT_FALSE(std::holds_alternative<BrokerEvent::ConnectionLost>(ev->value));
  }

  s->handle->stop();
  auto client = s->handle->client();
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->matching_symbols("A"));  // every request written before it has arrived
  const std::size_t asked = count_of(tws, 49);
  const Drained d = drain(s->events, 10s);
  EXPECT_TRUE(d.ended) << "the stream did not end";
  EXPECT_EQ(lost_count(d), 0u);
  std::this_thread::sleep_for(1s);  // five silences of the keep-alive
  EXPECT_EQ(count_of(tws, 49), asked) << "asked after the stop";
}

// A session stopped or disconnected while its keep-alive waits for a deaf TWS reports no loss.
TEST(IbkrStream, AStoppedSessionNeverReportsADeafTwsLost) {
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "stop");
    tk::FakeTws tws;
    auto options = keep_alive_options();
    options.position_period = std::chrono::hours(1);  // only the keep-alive writes
    auto s = start_session(config_for(tws.address()), options);
    ASSERT_TRUE(s);
    ASSERT_EQ(tws.go_deaf(), 1);
    // The keep-alive request is out, unread.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (tws.unread_bytes() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GT(tws.unread_bytes(), 0u) << "no keep-alive request";
    if (disconnect) {
      s->handle->disconnect();
    } else {
      s->handle->stop();
    }
    const Drained d = drain(s->events, 3s);  // well past the limit
    EXPECT_TRUE(d.ended) << "the stream did not end";
    EXPECT_EQ(lost_count(d), 0u);
  }
}

// TWS goes deaf right after the connect, before the event threads run (the application's own
// refresh comes first): the keep-alive watches from the connect on, and when it gives up, a fetch
// waiting on TWS ends at once with the loss instead of waiting out its request timeout. The loss
// is queued as the stream's only news; nothing of the lost session acts or answers success.
TEST(IbkrStream, ADeafTwsEndsWhatWaitsOnItFromTheConnectOn) {
  tk::Options o;
  o.positions = {{"DU111", 1, "AAA", "STK", "3", "2"}};
  tk::FakeTws tws(o);
  auto options = keep_alive_options();
  options.client.request_timeout = 60s;  // how long the fetch would wait on the deaf TWS by itself
  auto session = ib::connect(config_for(tws.address()), options);
  ASSERT_TRUE(session) << session.error().to_string();
  auto handle = std::dynamic_pointer_cast<ib::IbkrHandle>(session->handle);
  ASSERT_TRUE(handle);

  ASSERT_EQ(tws.go_deaf(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  const auto positions = handle->get_positions();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(positions) << "positions from a deaf TWS";
  EXPECT_EQ(positions.error().to_string(),
            "broker error: Failed to fetch positions: TWS not answering: no reply to a keep-alive request within 1 s");
  EXPECT_LT(took, 10s);  // idle + limit is 1.2 s; waiting out the request it would be 60 s

  // The lost session answers nothing as done, and says nothing of it.
  const auto switched = handle->switch_account("DU222");
  ASSERT_FALSE(switched) << "an account switch of a lost session answered success";
  EXPECT_EQ(switched.error().to_string(), "broker error: Account switch not sent: the broker session has ended");
  EXPECT_EQ(handle->current_account(), "DU111");
  const auto found = handle->search_symbol("AAPL");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "broker error: Symbol search not sent: the broker session has ended");

  // The event threads started after it (as the pump starts them once the refresh is done) find
  // the loss waiting as the stream's last word, and end.
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);
  const Drained d = drain(stream->events, 10s);
  EXPECT_TRUE(d.ended) << "the stream did not end";
  ASSERT_EQ(d.events.size(), 1u);
  const auto* lost = std::get_if<BrokerEvent::ConnectionLost>(&d.events.front().value);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->reason, "TWS not answering: no reply to a keep-alive request within 1 s");
  stream->feeder.join();
  handle->disconnect();
}

// A session dropped without a disconnect ends with its handle: its keep-alive, which would look
// again only after its 10 s of idle, lets go at once.
TEST(IbkrStream, ASessionDroppedWithoutADisconnectEndsItsKeepAlive) {
  tk::FakeTws tws;
  std::weak_ptr<ib::ShutdownSignal> held_by_keep_alive;
  {
    auto session = ib::connect(config_for(tws.address()), fast_options());
    ASSERT_TRUE(session) << session.error().to_string();
    auto handle = std::dynamic_pointer_cast<ib::IbkrHandle>(session->handle);
    ASSERT_TRUE(handle);
    held_by_keep_alive = handle->shutdown();
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!held_by_keep_alive.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(held_by_keep_alive.expired()) << "the keep-alive outlived its session";
}
