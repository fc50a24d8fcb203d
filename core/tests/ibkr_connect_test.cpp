// Connecting to the test TWS: account choice, the live-account guard, client ids and the texts of
// a failed connect.
#include "ibkr_fixture.hpp"

using namespace ibkr_test;
namespace tk = testkit::tws;

// DU222 is configured out of DU111 and DU222. Only its nonzero positions enter the state, while
// open orders of both accounts do.
TEST(IbkrConnect, BuildsTheInitialStateOfTheConfiguredAccount) {
  tk::Options o;
  o.accounts = "DU111,DU222";
  // Cost is the quantity's magnitude times the average cost: 100 × 10.5 = 1050. The uid joins
  // account and contract id, and the zero IBM position is dropped.
  o.positions = {{"DU222", 265598, "AAPL", "STK", "-100", "10.5"},
                 {"DU111", 272093, "MSFT", "STK", "5", "300"},  // another account
                 {"DU222", 8314, "IBM", "STK", "0", "120"}};    // closed during the day
  o.open_orders = {{7, 265598, "AAPL", "SELL", "100", "LMT", "190.5", "GTC", "DU222", "Submitted"},
                   {8, 272093, "MSFT", "BUY", "5", "MKT", "", "DAY", "DU111", "PreSubmitted"}};
  // The status of order 7 arrives before the order itself and is still applied: Submitted shows as
  // WORKING, with 40 filled at 190.25.
  o.statuses_before_open_orders = {{7, "Submitted", "40", "60", "190.25"}};
  o.summary = {{"DU222", "NetLiquidation", "100000"},
               {"DU222", "AvailableFunds", "25000.5"},
               {"DU222", "AccountType", "INDIVIDUAL"},
               {"DU111", "BuyingPower", "5"}};
  tk::FakeTws tws(o);

  auto session = ib::connect(config_for(tws.address(), "DU222"), fast_options());
  ASSERT_TRUE(session) << session.error().to_string();
  const auto& st = session->state;
  ASSERT_TRUE(st.current_account());
  EXPECT_EQ(st.current_account()->id, "DU222");
  // Accounts come back in the order TWS listed them.
  ASSERT_EQ(st.accounts().size(), 2u);
  EXPECT_EQ(st.accounts()[0].id, "DU111");
  EXPECT_EQ(st.accounts()[1].id, "DU222");
  // connect returns the state as Disconnected; nothing in it marks the session as connected.
  EXPECT_FALSE(st.connected());
  EXPECT_EQ(st.status(), "Disconnected");

  ASSERT_EQ(st.positions().size(), 1u);
  EXPECT_EQ(st.positions()[0].uid, "DU222-265598");
  EXPECT_EQ(st.positions()[0].quantity, -100);
  EXPECT_EQ(st.positions()[0].cost, 1050);

  ASSERT_EQ(st.orders().size(), 2u);  // every account's open orders, in arrival order
  EXPECT_EQ(st.orders()[0].order_id, "7");
  EXPECT_EQ(st.orders()[0].status, "WORKING");
  EXPECT_EQ(st.orders()[0].filled_quantity, 40);
  EXPECT_EQ(st.orders()[0].average_price, 190.25);
  EXPECT_EQ(st.orders()[0].tif, "GTC");
  EXPECT_EQ(st.orders()[1].account, "DU111");
  EXPECT_EQ(st.orders()[1].type, "MARKET");
  // The MKT order has an empty price text and ends up with no limit price.
  EXPECT_FALSE(st.orders()[1].limit_price);

  ASSERT_TRUE(st.metrics());
  tessiv_core::AccountMetrics want;
  want.net_liquidation = 100000;
  want.available_funds = 25000.5;
  // Only NetLiquidation and AvailableFunds of the chosen account fill the metrics. AccountType and
  // the other account's BuyingPower leave no trace.
  EXPECT_EQ(*st.metrics(), want);

  // Both streams are open, P&L for the chosen account with no model code; the summary was
  // cancelled after its end marker.
  const auto pnl = tws.wait_for(92);
  ASSERT_TRUE(pnl);
  EXPECT_TRUE(has_field(*pnl, "DU222"));
  EXPECT_TRUE(tws.wait_for(63));
  EXPECT_EQ(session->handle->broker_name(), "ibkr");
  session->handle->disconnect();
}

TEST(IbkrConnect, UnknownConfiguredAccountFallsBackToTheFirst) {
  tk::FakeTws tws;  // DU111,DU222
  for (std::optional<std::string> configured :
       {std::optional<std::string>("du222"), std::optional<std::string>("DU999"), std::optional<std::string>()}) {
    auto session = ib::connect(config_for(tws.address(), configured), fast_options());
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->state.current_account()->id, "DU111") << configured.value_or("none");
    EXPECT_TRUE(session->state.positions().empty());
    EXPECT_TRUE(session->state.orders().empty());
    EXPECT_FALSE(session->state.metrics());  // a summary without values for the account
    session->handle->disconnect();
  }
}

TEST(IbkrConnect, LiveAccountIsRefusedBeforeAnyOtherRequest) {
  tk::Options o;
  o.accounts = "U1234,DU111";
  tk::FakeTws tws(o);
  auto session = ib::connect(config_for(tws.address()), fast_options());
  ASSERT_FALSE(session);
  // U1234 is the first listed account, and the guard refuses it with paperMoney false.
  EXPECT_EQ(session.error(), tessiv_core::Error::live_account_guard("U1234", false));
  EXPECT_EQ(session.error().to_string(),
            "live account guard: account U1234 is not a paper account (paperMoney=Some(false)). "
            "Set allow_live = true to trade on live accounts.");
  // Only the handshake (and at most the accounts question) reached TWS.
  for (const auto& f : tws.received()) EXPECT_TRUE(f[0] == "71" || f[0] == "17") << f[0];

  // The third argument of config_for allows live accounts, and the same TWS then connects to
  // U1234.
  auto allowed = ib::connect(config_for(tws.address(), std::nullopt, true), fast_options());
  ASSERT_TRUE(allowed) << allowed.error().to_string();
  EXPECT_EQ(allowed->state.current_account()->id, "U1234");
  EXPECT_TRUE(tws.wait_for(92));
  allowed->handle->disconnect();
}

TEST(IbkrConnect, EveryConnectTakesTheNextClientId) {
  tk::FakeTws tws;
  auto config = config_for(tws.address());
  config.broker.client_id = 7;
  // Each client id sent is the configured id plus this offset plus one for every earlier connect
  // in this test, failed ones included.
  const std::int32_t offset = ib::CLIENT_ID_OFFSET.load();

  testing::internal::CaptureStderr();
  auto first = ib::connect(config, fast_options());
  // A failed connect uses up its id too.
  auto refused = ib::connect(config_for("127.0.0.1:1"), fast_options());
  auto third = ib::connect(config, fast_options());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && third);
  EXPECT_FALSE(refused);

  EXPECT_NE(err.find("[ibkr] connecting to " + tws.address() + " with client_id=" + std::to_string(7 + offset) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ibkr] connecting to 127.0.0.1:1 with client_id=" + std::to_string(2001 + offset + 1) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ibkr] connected successfully (server_version=176)\n"), std::string::npos) << err;
  // These are the first and second frames with code 71 that reached this TWS; field 2 holds the
  // client id.
  const auto a = tws.wait_for(71, 0), b = tws.wait_for(71, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->at(2), std::to_string(7 + offset));
  // The third connect gets offset + 2 because the refused connect used up offset + 1.
  EXPECT_EQ(b->at(2), std::to_string(7 + offset + 2));
  first->handle->disconnect();
  third->handle->disconnect();
}

TEST(IbkrConnect, FailedConnectsCarryTheirHint) {
  const std::string rejected =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
      "Check that TWS is running and API connections are enabled.";
  const std::string not_running = " \u2014 is TWS/Gateway running and accepting API connections?";
  struct Row {
    const char* name;
    tk::Options::Handshake handshake;
    std::string hint;
  };
  const Row rows[] = {
      {"closed during the handshake", tk::Options::Handshake::CloseAfterGreeting, rejected},
      {"reset during the handshake", tk::Options::Handshake::ResetAfterGreeting, rejected},
      {"silent peer", tk::Options::Handshake::Silent, ""},
  };
  auto options = fast_options();
  for (const auto& r : rows) {
    tk::Options o;
    o.handshake = r.handshake;
    tk::FakeTws tws(o);
    auto config = config_for(tws.address());
    config.broker.client_id = 5;
    // Only the silent peer is waited out; the others end the handshake themselves (a short limit
    // would race them on a busy machine).
    auto row_options = options;
    if (r.handshake == tk::Options::Handshake::Silent) row_options.client.handshake_timeout = 300ms;
    auto session = ib::connect(config, row_options);
    ASSERT_FALSE(session) << r.name;
    const std::string text = session.error().to_string();
    // Every failed handshake names the address and then the client id.
    EXPECT_TRUE(text.starts_with("broker error: Failed to connect to TWS/Gateway at " + tws.address() + " (client_id="))
        << text;
    EXPECT_TRUE(text.ends_with(r.hint)) << r.name << ": " << text;
    if (r.hint.empty()) {
      // With no hint, the text contains no em dash at all.
      EXPECT_EQ(text.find("\u2014"), std::string::npos) << text;
    }
  }

  // TWS refuses a client id that is in use.
  {
    tk::Options o;
    o.refused_client_ids = {5};
    tk::FakeTws tws(o);
    auto config = config_for(tws.address());
    // Subtracting the offset makes the id actually sent equal to 5, the id this TWS refuses.
    config.broker.client_id = 5 - ib::CLIENT_ID_OFFSET.load();
    auto session = ib::connect(config, options);
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().to_string().ends_with(rejected)) << session.error().to_string();
  }

  // Nothing listens where a test TWS was.
  std::string gone;
  {
    tk::FakeTws tws;
    // The address outlives the test TWS, so nothing listens there once this block ends.
    gone = tws.address();
  }
  auto session = ib::connect(config_for(gone), options);
  ASSERT_FALSE(session);
  const std::string text = session.error().to_string();
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(not_running)) << text;
  EXPECT_TRUE(text.starts_with("broker error: ")) << text;  // the link's failure

  // An address that is none is the configuration's fault.
  session = ib::connect(config_for("no port here"), options);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().to_string().starts_with("config error: Failed to connect to TWS/Gateway at no port here"))
      << session.error().to_string();
}

// A list made only of "," yields no account ids, and connect fails instead of choosing one.
TEST(IbkrConnect, NoManagedAccounts) {
  tk::Options o;
  o.accounts = ",";
  tk::FakeTws tws(o);
  auto session = ib::connect(config_for(tws.address()), fast_options());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().to_string(), "broker error: No managed accounts returned by TWS");
}

// A TWS that completes the handshake but answers no request (still starting, or a dialog open in
// it) fails the connect with its own words, instead of a session without positions and orders.
TEST(IbkrConnect, ATwsThatAnswersNothingFailsTheConnect) {
  tk::Options o;
  // The handshake completes, but no request is answered.
  o.answer_requests = false;
  o.positions = {{"DU111", 1, "AAA", "STK", "1", "1"}};
  tk::FakeTws tws(o);
  auto options = fast_options();
  // The 300 ms limit appears in the message as 0.3 s.
  options.first_answer_timeout = 300ms;
  auto session = ib::connect(config_for(tws.address()), options);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().to_string(),
            "broker error: TWS/Gateway at " + tws.address() +
                " accepted the connection but sent no answer to the positions request within 0.3 s. Check that TWS "
                "is fully started and not waiting on a dialog.");
  EXPECT_EQ(count_of(tws, 16), 0u);  // nothing more was asked
}
