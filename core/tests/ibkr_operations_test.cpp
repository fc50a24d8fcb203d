// The broker operations of a session with the test TWS.
#include "ibkr_fixture.hpp"

using namespace ibkr_test;
namespace tk = testkit::tws;

namespace {

// A connected handle whose events are read by the test (no event threads).
struct Connected {
  // Shared with the test, which calls the broker operations on it directly.
  std::shared_ptr<ib::IbkrHandle> handle;
  // The streamer is held but never started here, so the test reads TWS's recorded messages itself
  // and no event thread runs beside the operations.
  std::unique_ptr<tessiv_core::BrokerStreamer> streamer;
};

// On a failed connect this records a non-fatal failure and returns an empty Connected; every
// caller then stops on ASSERT_TRUE(c.handle) because the handle is null.
Connected connect_to(const tk::FakeTws& tws, const ib::IbkrOptions& options = fast_options()) {
  auto session = ib::connect(config_for(tws.address()), options);
  if (!session) {
    ADD_FAILURE() << session.error().to_string();
    return {};
  }
  // dynamic_pointer_cast yields null when the session's handle is not an IbkrHandle, which the
  // callers' assertion also catches.
  return {std::dynamic_pointer_cast<ib::IbkrHandle>(session->handle), std::move(session->streamer)};
}

}  // namespace

TEST(IbkrOperations, PlaceOrder) {
  tk::Options o;
  // Order ids start here: the first order below is expected as 100 and the second as 101.
  o.next_valid_id = 100;
  tk::FakeTws tws(o);
  auto c = connect_to(tws);
  ASSERT_TRUE(c.handle);
  auto& h = *c.handle;

  // The expected fields show that "GTD" goes out as "DAY", that "LIMIT" becomes "LMT", and that
  // the order carries DU111, the account the session uses.
  auto r = h.place_order("AAPL", "BUY", "LIMIT", 10, 10.5, "GTD", "OPEN", "265598");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "Order 100 submitted");
  // The first message with id 3 that the test TWS received; field 1 holds the order id.
  auto sent = tws.wait_for(3, 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at(1), "100");
  for (const char* f : {"AAPL", "STK", "SMART", "USD", "BUY", "10", "LMT", "10.5", "DAY", "DU111"})
    EXPECT_TRUE(has_field(*sent, f)) << f;

  // Only "BUY" buys; a market order carries no price; ids follow one another.
  r = h.place_order("MSFT", "sell", "MARKET", 3, 99.0, "GTC", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Order 101 submitted");
  sent = tws.wait_for(3, 1);
  ASSERT_TRUE(sent);
  for (const char* f : {"MSFT", "SELL", "MKT", "GTC"}) EXPECT_TRUE(has_field(*sent, f)) << f;
  // The 99.0 passed with the MARKET order must not appear in what was sent.
  EXPECT_FALSE(has_field(*sent, "99"));
  // Lower-case "sell" goes out as SELL, not as the BUY default of any other side.
  EXPECT_FALSE(has_field(*sent, "BUY"));

  // Refused before anything is sent; among them a positive limit price that would go out on the
  // tick as 0 (a SELL at 0 sells at any price).
  struct Bad {
    std::string side;
    std::string type;
    std::optional<double> price;
    std::string symbol;
    std::string error;
  };
  // The side is matched case-insensitively above, but the type is not: "market" is refused. The
  // last two rows show that both sides are held to the smallest tick of 0.0001: 0.00004 and
  // 0.00001 both fall below it.
  const Bad bad[] = {
      {"BUY", "market", 1.0, "AAPL", "config error: Unsupported order type: market"},
      {"BUY", "STOP", 1.0, "AAPL", "config error: Unsupported order type: STOP"},
      {"BUY", "LIMIT", std::nullopt, "AAPL", "config error: Limit price required for LIMIT orders"},
      {"SELL", "LIMIT", 0.00004, "AAPL",
       "config error: Order not sent: price 0.00004 is below the smallest tick 0.0001"},
      {"BUY", "LIMIT", 0.00001, "AAPL",
       "config error: Order not sent: price 0.00001 is below the smallest tick 0.0001"},
  };
  for (const auto& b : bad) {
    auto e = h.place_order(b.symbol, b.side, b.type, 1, b.price, "DAY", std::nullopt, std::nullopt);
    // *e is streamed only when the order went out, so it is read only in that case.
    ASSERT_FALSE(e) << b.side << " " << b.type << " went out: " << *e;
    // Every refusal here is of the config kind, with the checked value quoted in the text.
    EXPECT_EQ(e.error().to_string(), b.error);
  }
  // A symbol TWS cannot take is refused before anything is sent.
  for (const std::string& symbol : {std::string("AA\nPL"), std::string("AA\0PL", 5), std::string("AA\x7fPL")}) {
    // The three symbols contain a newline, an embedded NUL (the length 5 keeps the constructor
    // from stopping at it) and a DEL byte, all refused before any write.
    auto e = h.place_order(symbol, "BUY", "LIMIT", 1, 1.0, "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().to_string().starts_with("config error: Failed to place order: ")) << e.error().to_string();
  }
  // Only the two accepted orders reached TWS; none of the refused ones wrote anything.
  EXPECT_EQ(count_of(tws, 3), 2u);

  // Refused even when disconnected, in the order of the checks.
  h.disconnect();
  // The type check comes before the session check, so a bad type still gets its config error after
  // the disconnect.
  auto e = h.place_order("AAPL", "BUY", "STOP", 1, 1.0, "DAY", std::nullopt, std::nullopt);
  EXPECT_EQ(e.error().to_string(), "config error: Unsupported order type: STOP");
  // A valid order now fails instead, with the broker kind, not the config kind.
  e = h.place_order("AAPL", "BUY", "LIMIT", 1, 1.0, "DAY", std::nullopt, std::nullopt);
  EXPECT_EQ(e.error().to_string(), "broker error: Order not sent: the broker session has ended");
}

TEST(IbkrOperations, CancelIsConfirmedOrAnError) {
  tk::Options o;
  // The test TWS confirms a cancel only for these ids and answers any other id with its error
  // 10147.
  o.cancellable_orders = {123, 7};
  tk::FakeTws tws(o);
  auto c = connect_to(tws);
  ASSERT_TRUE(c.handle);
  auto& h = *c.handle;

  // The first argument is not used; the order id alone chooses the order.
  auto r = h.cancel_order("ignored", "123");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "Order 123 cancelled");
  // A leading plus sign is accepted, and the reply names the normalised id 7.
  r = h.cancel_order("", "+7");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "Order 7 cancelled");
  // The second cancel message sent: field 2 carries "7" without its sign.
  auto sent = tws.wait_for(4, 1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at(2), "7");

  // TWS does not know the order: the error names its answer.
  r = h.cancel_order("", "55");
  // A refused cancel is a broker error that quotes TWS's own text and code.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "broker error: Order 55 not confirmed cancelled: OrderId 55 that needs to be cancelled is not found. "
            "(TWS code 10147)");

  // Orders entered in TWS itself have negative ids: TWS's answer about them counts the same.
  r = h.cancel_order("", "-5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "broker error: Order -5 not confirmed cancelled: OrderId -5 that needs to be cancelled is not found. "
            "(TWS code 10147)");

  // Leading space, empty, a sign alone, 2147483648 (one past the largest 32-bit int), a decimal, a
  // double sign and non-ASCII bytes are all rejected while parsing, with the text echoed.
  for (const char* bad : {"12a", " 12", "", "+", "-", "2147483648", "1.0", "+-1", "\xd9\xa1"}) {
    r = h.cancel_order("", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), std::string("config error: Invalid order ID: ") + bad);
  }
  // Four cancels reached TWS: 123, 7, 55 and -5; none of the invalid ids were sent.
  EXPECT_EQ(count_of(tws, 4), 4u);
  h.disconnect();
  // Parsing runs before the session check, so a bad id still gets its config error.
  EXPECT_EQ(h.cancel_order("", "x").error().to_string(), "config error: Invalid order ID: x");
  // -2147483648 is the smallest 32-bit int and parses, so it reaches the ended-session check.
  EXPECT_EQ(h.cancel_order("", "-2147483648").error().to_string(),
            "broker error: Cancel not sent: the broker session has ended");
}

TEST(IbkrOperations, UnansweredCancelEndsWithinItsBound) {
  tk::FakeTws tws;
  auto options = fast_options();
  // Both bounds are well under a second; the 5 s check below leaves a margin for a busy machine.
  options.client.request_timeout = 300ms;
  options.cancel_timeout = 400ms;
  auto c = connect_to(tws, options);
  ASSERT_TRUE(c.handle);
  // Silenced only after the connect, so that the connect's own requests were answered.
  tws.set_answer_requests(false);

  const auto t0 = std::chrono::steady_clock::now();
  auto r = c.handle->cancel_order("", "9");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("broker error: Order 9 not confirmed cancelled: "))
      << r.error().to_string();
  EXPECT_LT(took, 5s);
  c.handle->disconnect();
}

TEST(IbkrOperations, SearchAndInstrumentInfo) {
  tk::Options o;
  // An empty description becomes nullopt, and an unknown security type "XYZ" is reported as
  // Other("XYZ").
  o.symbol_search["AAP"] = {{265598, "AAPL", "STK", "NASDAQ", "USD", {"OPT"}, "APPLE INC"},
                            {1234, "AAPL", "OPT", "CBOE", "USD", {}, ""},
                            {99, "AAPX", "XYZ", "ARCA", "USD", {}, "ODD"}};
  // Only the first of the two AAPL rows is used (id 265598). Its trading-hours segments come back
  // joined with "; ", and its tick 0.01 becomes price_increment.
  o.contracts["AAPL"] = {{265598, "AAPL", "STK", "USD", "", "0.01", "APPLE INC", "Technology", "Computers",
                          "20261214:0930-20261214:1600;20261215:0930-20261215:1600"},
                         {1, "AAPL", "STK", "USD", "", "0.05", "SECOND", "", "", ""}};
  // Multiplier "50" is read as 50.0, while a tick of "0" and empty hours give no price_increment
  // and no trading_hours.
  o.contracts["ES"] = {{495512, "ES", "FUT", "USD", "50", "0", "E-mini S&P 500", "", "", ""}};
  // An unreadable multiplier "abc" and a negative tick "-1" both leave their fields empty instead
  // of failing the lookup.
  o.contracts["XX"] = {{5, "XX", "STK", "USD", "abc", "-1", "", "", "", ""}};
  tk::FakeTws tws(o);
  auto c = connect_to(tws);
  ASSERT_TRUE(c.handle);
  auto& h = *c.handle;

  auto hits = h.search_symbol("AAP");
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0], (tessiv_core::SymbolSuggest{"265598", "AAPL", "APPLE INC", "Stock"}));
  EXPECT_EQ((*hits)[1], (tessiv_core::SymbolSuggest{"1234", "AAPL", std::nullopt, "Option"}));
  EXPECT_EQ((*hits)[2].instrument_type, "Other(\"XYZ\")");
  hits = h.search_symbol("NOPE");
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());

  auto info = h.get_instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().to_string();
  tessiv_core::Instrument want;
  want.id = "265598";
  want.symbol = "AAPL";
  want.description = "APPLE INC";
  want.type = "Stock";
  want.currency = "USD";
  want.price_increment = 0.01;
  want.trading_hours = "20261214:0930-20261214:1600; 20261215:0930-20261215:1600";
  EXPECT_EQ(*info, want);

  info = h.get_instrument_info("ES");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->multiplier, 50.0);
  EXPECT_FALSE(info->price_increment);
  EXPECT_FALSE(info->trading_hours);
  EXPECT_EQ(info->type, "Future");
  info = h.get_instrument_info("XX");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->multiplier);
  EXPECT_FALSE(info->price_increment);
  EXPECT_EQ(info->description, "");

  // An unknown symbol gets a broker error that contains TWS's code 200.
  info = h.get_instrument_info("ZZZZ");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().to_string().starts_with("broker error: Contract details failed: "))
      << info.error().to_string();
  EXPECT_NE(info.error().to_string().find("200"), std::string::npos);
  // A tab in the symbol is refused as a config error before anything is sent, as is the control
  // byte in the search below.
  info = h.get_instrument_info("A\tB");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().to_string().starts_with("config error: Contract details failed: "));
  hits = h.search_symbol("A\x01");
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().to_string().starts_with("config error: Symbol search failed: "));

  // This operation is refused and points to close_symbol_position for that symbol instead.
  EXPECT_EQ(h.close_position("265598", "AAPL").error().to_string(),
            "config error: Use close_symbol_position for AAPL instead");
  // Short locates are refused with the HTTP kind of error; quote subscription and order history
  // succeed.
  EXPECT_EQ(h.request_short_locate("AAPL", 1, "X").error().to_string(), "HTTP error: Short locate not supported");
  EXPECT_TRUE(h.subscribe_quotes({"AAPL"}));
  EXPECT_TRUE(h.request_order_history(0, 1));

  h.disconnect();
  EXPECT_EQ(h.search_symbol("AAP").error().to_string(),
            "broker error: Symbol search not sent: the broker session has ended");
  EXPECT_EQ(h.get_instrument_info("AAPL").error().to_string(),
            "broker error: Contract details request not sent: the broker session has ended");
}

TEST(IbkrOperations, SwitchAccountIsReportedAndUsed) {
  tk::Options o;
  // One position in each of two accounts, so the account in use decides which of them is returned.
  o.positions = {{"DU111", 1, "AAA", "STK", "1", "1"}, {"DU222", 2, "BBB", "STK", "2", "2"}};
  tk::FakeTws tws(o);
  auto session = ib::connect(config_for(tws.address()), fast_options());
  ASSERT_TRUE(session);
  auto h = std::dynamic_pointer_cast<ib::IbkrHandle>(session->handle);
  // The streamer is started here because the switch is reported on the event channel.
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);

  ASSERT_TRUE(h->switch_account("DU222"));
  // Other event kinds arriving first are skipped.
  auto switched = next_event<tessiv_core::BrokerEvent::AccountSwitched>(stream->events);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->account_id, "DU222");
  // The trading state follows the event.
  auto state = session->state;
  // Applied to a copy of the session's state, which then takes DU222 as its current account.
  EXPECT_TRUE(state.apply(std::move(*switched)));
  EXPECT_EQ(state.current_account()->id, "DU222");

  // Only DU222's position, BBB, is returned after the switch.
  auto positions = h->get_positions();
  ASSERT_TRUE(positions) << positions.error().to_string();
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ((*positions)[0].symbol, "BBB");
  ASSERT_TRUE(h->place_order("BBB", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt));
  auto sent = tws.wait_for(3);
  ASSERT_TRUE(sent);
  // The order now goes out under the new account.
  EXPECT_TRUE(has_field(*sent, "DU222"));

  // Any id is taken, but not one TWS could never be sent.
  EXPECT_TRUE(h->switch_account("U999"));
  // A newline in the id is refused, and the current account stays the U999 taken just before.
  auto e = h->switch_account("DU1\n");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().to_string().starts_with("config error: Invalid account ID"));
  EXPECT_EQ(h->current_account(), "U999");

  h->disconnect();
  // The feeder is joined only after the disconnect has ended the event threads.
  stream->feeder.join();
}

TEST(IbkrOperations, FailedFetchesAreErrors) {
  tk::Options o;
  o.positions = {{"DU111", 1, "AAA", "STK", "1", "1"}};
  tk::FakeTws tws(o);
  auto options = fast_options();
  options.client.request_timeout = 200ms;
  auto c = connect_to(tws, options);
  ASSERT_TRUE(c.handle);
  // Silenced after the connect, so the connect's own fetches were answered and only the two
  // fetches below time out.
  tws.set_answer_requests(false);
  // stderr is captured to check that each failed fetch also writes its own log line.
  testing::internal::CaptureStderr();
  auto positions = c.handle->get_positions();
  auto orders = c.handle->get_orders();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(positions);
  EXPECT_TRUE(positions.error().to_string().starts_with("broker error: Failed to fetch positions: "))
      << positions.error().to_string();
  ASSERT_FALSE(orders);
  EXPECT_TRUE(orders.error().to_string().starts_with("broker error: Failed to fetch open orders: "))
      << orders.error().to_string();
  EXPECT_NE(err.find("[ibkr] failed to fetch positions: "), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] failed to fetch open orders: "), std::string::npos) << err;

  testing::internal::CaptureStderr();
  c.handle->disconnect();
  // A second disconnect is harmless and only logs that the client is already gone.
  c.handle->disconnect();
  // The session's keep-alive thread says it ended, whenever it gets to it.
  std::string said = testing::internal::GetCapturedStderr();
  // The keep-alive thread logs its exit at a time of its own choosing, so its line is removed
  // before the exact comparison.
  if (const auto at = said.find("[ibkr] keep-alive thread exited\n"); at != std::string::npos) {
    said.erase(at, std::string_view("[ibkr] keep-alive thread exited\n").size());
  }
  EXPECT_EQ(said,
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client already gone\n");
  EXPECT_EQ(c.handle->get_positions().error().to_string(),
            "broker error: Positions request not sent: the broker session has ended");
  EXPECT_EQ(c.handle->get_orders().error().to_string(),
            "broker error: Open orders request not sent: the broker session has ended");
  // The handle no longer gives out its client after the disconnect.
  EXPECT_EQ(c.handle->client().error().to_string(), "broker error: IBKR client disconnected");
}

// A row the client cannot read fails the whole list: a shorter list would show a position or an
// order as gone. The connect goes on without that part.
TEST(IbkrOperations, UnreadableRowsFailTheFetch) {
  tk::Options o;
  // The second position's "1.x" cannot be read; likewise the second order's quantity "ten" below.
  o.positions = {{"DU111", 1, "AAA", "STK", "1", "1"}, {"DU111", 2, "BBB", "STK", "1.x", "1"}};
  o.open_orders = {{5, 1, "AAA", "BUY", "10", "LMT", "9.5", "DAY", "DU111", "Submitted"},
                   {6, 2, "BBB", "BUY", "ten", "LMT", "9.5", "DAY", "DU111", "Submitted"}};
  tk::FakeTws tws(o);
  testing::internal::CaptureStderr();
  // The connect still succeeds, but it starts with empty position and order lists.
  auto session = ib::connect(config_for(tws.address()), fast_options());
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_TRUE(session->state.positions().empty());
  EXPECT_TRUE(session->state.orders().empty());
  auto& h = dynamic_cast<ib::IbkrHandle&>(*session->handle);
  auto positions = h.get_positions();
  auto orders = h.get_orders();
  const std::string err = testing::internal::GetCapturedStderr();
  // The size is streamed only when the fetch wrongly succeeded.
  ASSERT_FALSE(positions) << positions->size() << " positions";
  EXPECT_TRUE(positions.error().to_string().starts_with(
      "broker error: Failed to fetch positions: TWS sent a position that could not be read ("))
      << positions.error().to_string();
  ASSERT_FALSE(orders) << orders->size() << " orders";
  EXPECT_TRUE(orders.error().to_string().starts_with(
      "broker error: Failed to fetch open orders: TWS sent an open order that could not be read ("))
      << orders.error().to_string();
  EXPECT_NE(err.find("[ibkr] failed to fetch positions: TWS sent a position"), std::string::npos) << err;
  h.disconnect();
}

// Once the session is stopped nothing more is written to TWS: neither what is asked afterwards nor
// the orders and the cancel that were waiting for the connection's write lock, behind a write
// that TWS was slow to take.
TEST(IbkrOperations, NothingIsWrittenAfterStop) {
  tk::Options o;
  o.next_valid_id = 100;
  tk::FakeTws tws(o);
  auto options = fast_options();
  options.client.request_timeout = 60s;  // the stalled write waits for the test, not for a limit
  auto c = connect_to(tws, options);
  ASSERT_TRUE(c.handle);
  auto& h = *c.handle;

  // TWS stops reading; a request larger than the socket buffers stalls in its write.
  tws.stop_reading();
  // A 12 MiB symbol, far larger than the socket buffers, so its write stalls while TWS is not
  // reading.
  std::thread big([&] { (void)h.search_symbol(std::string(12u << 20, 'A')); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Waits until 64 KiB sit unread at TWS, or until 30 s have passed.
  while (tws.unread_bytes() < (64u << 10) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(tws.unread_bytes(), 64u << 10) << "the large request did not stall";

  // Ten orders and a cancel wait behind it; then the session stops and TWS reads again.
  std::vector<tessiv_core::Result<std::string>> answers(11, std::string());
  std::vector<std::thread> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.emplace_back([&, i] {
      answers[i] = h.place_order("AAPL", "BUY", "LIMIT", 1, 10.0 + i, "DAY", std::nullopt, std::nullopt);
    });
  }
  waiting.emplace_back([&] { answers[10] = h.cancel_order("", "7"); });
  std::this_thread::sleep_for(200ms);  // most reach the lock; those that do not are refused before it
  // The stop must come before reading resumes; the other way round, the writes waiting behind the
  // stalled one would reach TWS.
  h.stop();
  tws.resume_reading();
  for (auto& t : waiting) t.join();
  big.join();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(answers[i]) << i << ": " << *answers[i];
    EXPECT_EQ(answers[i].error().to_string(), "broker error: Order not sent: the broker session has ended");
  }
  ASSERT_FALSE(answers[10]);
  EXPECT_EQ(answers[10].error().to_string(), "broker error: Cancel not sent: the broker session has ended");

  // Asked after the stop: refused before anything is written.
  auto r = h.place_order("AAPL", "SELL", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "broker error: Order not sent: the broker session has ended");
  EXPECT_EQ(h.cancel_order("", "7").error().to_string(), "broker error: Cancel not sent: the broker session has ended");
  EXPECT_EQ(h.search_symbol("AAPL").error().to_string(),
            "broker error: Symbol search not sent: the broker session has ended");

  // TWS got the write they waited behind, and no order or cancel after it.
  ASSERT_TRUE(tws.wait_for(81, 0, 30s));
  // No order arrived within a second after it.
  EXPECT_FALSE(tws.wait_for(3, 0, 1s));
  EXPECT_EQ(count_of(tws, 4), 0u);
  h.disconnect();
}

// A cancel waiting for TWS's confirmation ends at once when the session stops: nobody waits for
// that answer any more.
TEST(IbkrOperations, AStopEndsTheWaitOfACancel) {
  tk::FakeTws tws;
  auto options = fast_options();
  // The long bounds make a prompt end of the wait come only from the stop.
  options.cancel_timeout = 30s;
  options.client.request_timeout = 60s;
  auto c = connect_to(tws, options);
  ASSERT_TRUE(c.handle);
  tws.set_answer_requests(false);
  // Starts as a success so that the failure checked below can only come from the call.
  tessiv_core::Result<std::string> r = std::string();
  std::thread cancel([&] { r = c.handle->cancel_order("", "9"); });
  // The cancel was written and is now waiting for an answer that never comes.
  ASSERT_TRUE(tws.wait_for(4));  // the cancel is out; TWS says nothing
  const auto t0 = std::chrono::steady_clock::now();
  c.handle->stop();
  cancel.join();
  // Well under the 30 s cancel bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the 30 s of its bound
  ASSERT_FALSE(r);
  // The error says why the cancel was not confirmed: the session ended.
  EXPECT_EQ(r.error().to_string(), "broker error: Order 9 not confirmed cancelled: the broker session has ended");
  c.handle->disconnect();
}
