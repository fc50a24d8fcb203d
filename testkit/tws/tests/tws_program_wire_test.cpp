// tessiv-test-tws as a client other than ours meets it: a bare socket client sends what conforming
// clients send (malformed requests too) and reads the frames back; our decoder checks the layouts.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "platform/tws/codec.hpp"
#include "raw_tws_client.hpp"
#include "testkit/child.hpp"
#include "test_paths.hpp"

namespace {

using namespace std::chrono_literals;
namespace pt = platform::tws;
using tws_wire_test::Fields;
using tws_wire_test::is_error;
using tws_wire_test::RawTwsClient;
constexpr auto kLimit = 60s;  // generous: only a safety net on a busy machine

// The program with the sample account (next valid id 1001), started and ready.
struct Program {
  Program() : child(TESSIV_TEST_TWS_PROGRAM, {"--data", TESSIV_TWS_SAMPLE, "--duration", "10m"}) {
    const auto address = child.wait_for("address: ", kLimit);
    if (!address || !child.wait_for("ready", kLimit)) throw std::runtime_error("the test TWS did not start");
    port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  }
  ~Program() {
    child.signal(SIGINT);
    child.wait_exit(kLimit);
  }
  testkit::Child child;
  std::uint16_t port = 0;
};

// A frame decoded by our own client's decoder (its field lists), as a record of type T.
template <typename T>
std::optional<T> as(const Fields& f) {
  std::string payload;
  for (const auto& s : f) payload.append(s).push_back('\0');
  auto d = pt::wire::decode(payload);
  if (!d || !d->message) return std::nullopt;
  if (const auto* m = std::get_if<T>(&*d->message)) return *m;
  return std::nullopt;
}

bool is_id(const Fields& f, const char* id) { return !f.empty() && f[0] == id; }
// A message of TWS that is not one of its informational notices (farm status, 2100-2199).
bool is_refusal(const Fields& f) { return is_id(f, "4") && f.size() >= 4 && !f[3].starts_with("21"); }

// A place-order request as conforming clients send it at server version 176: contract, main
// fields, then the rest of the order at its defaults (the count matters only up to the account).
Fields order_request(std::int32_t id, const std::string& symbol, const std::string& action, const std::string& qty,
                     const std::string& type, const std::string& limit) {
  Fields f = {"3", std::to_string(id), "0", symbol, "STK", "", "0", "", "", "SMART", "", "USD", "", "", "", "",
              action, qty, type, limit, "", "DAY", "", "DU111", "", "0", "", "1", "0"};
  f.resize(f.size() + 60, "");  // further order fields left empty
  return f;
}

TEST(TwsProgramWire, MalformedRequestsAreRefusedAndServingGoesOn) {
  Program tws;
  RawTwsClient c(tws.port);
  ASSERT_TRUE(c.open_session(31));
  const std::vector<std::pair<const char*, Fields>> malformed = {
      {"message id not a number", {"abc", "1"}},
      {"depth request id not a number", {"10", "5", "x", "0", "AAPL", "STK", "", "0", "", "", "SMART"}},
      {"tick-by-tick request id not a number", {"97", "y", "0", "AAPL", "STK"}},
      {"cancel without its order id", {"4", "1"}},
      {"contract details without a contract", {"9", "8", "7"}},
      {"account summary without its request id", {"62", "1"}},
      {"matching symbols without a pattern", {"81", "3"}},
      {"order id not a number",
       [] {
         auto f = order_request(0, "AAPL", "BUY", "1", "MKT", "");
         f[1] = "first";
         return f;
       }()},
      {"quantity not a number", order_request(1001, "AAPL", "BUY", "many", "MKT", "")},
  };
  for (const auto& [what, request] : malformed) {
    ASSERT_TRUE(c.send(request)) << what;
    // Refused with TWS's message for a request it cannot read; the connection goes on.
    auto refusal = c.until(is_refusal);
    ASSERT_TRUE(refusal) << what << ": no answer (the program ended?)";
    EXPECT_TRUE(is_error(*refusal, 320)) << what;
    ASSERT_TRUE(c.send({"17", "1"})) << what;
    auto accounts = c.until([](const Fields& f) { return is_id(f, "15"); });
    ASSERT_TRUE(accounts) << what;
    EXPECT_EQ(accounts->at(2), "DU111,DU222") << what;
  }
  // Nothing was placed by the refused orders.
  ASSERT_TRUE(c.send({"16", "1"}));
  ASSERT_TRUE(c.until([](const Fields& f) { return is_id(f, "53"); }));
  for (const auto& f : c.seen()) EXPECT_FALSE(is_id(f, "5")) << "an order was placed";

  // A START_API that cannot be read: that connection is refused; others are served.
  {
    RawTwsClient bad(tws.port);
    ASSERT_TRUE(bad.greet());
    ASSERT_TRUE(bad.send({"71", "2", "seven", ""}));
    auto refusal = bad.until(is_refusal);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(is_error(*refusal, 320));
    EXPECT_TRUE(bad.ends());
  }
  RawTwsClient again(tws.port);
  EXPECT_EQ(again.open_session(32), std::optional<std::int32_t>(1001));
}

// The fields of an order's open-order and status messages that name its client and perm id.
struct Placed {
  std::int32_t client_id = 0;
  std::int64_t perm_id = 0;
};

Placed place_limit(RawTwsClient& c, std::int32_t id) {
  EXPECT_TRUE(c.send(order_request(id, "AAPL", "BUY", "5", "LMT", "1.5")));
  Placed p;
  auto open = c.until([](const Fields& f) { return is_id(f, "5"); });
  auto status = c.until([](const Fields& f) { return is_id(f, "3"); });
  if (!open || !status) return ADD_FAILURE() << "no answer to order " << id, p;
  const auto o = as<pt::OpenOrderRecord>(*open);
  const auto s = as<pt::OrderStatusRecord>(*status);
  if (!o || !s) return ADD_FAILURE() << "unreadable answer to order " << id, p;
  EXPECT_EQ(o->order_id, id);
  EXPECT_EQ(s->order_id, id);
  EXPECT_EQ(s->client_id, o->client_id);
  EXPECT_EQ(s->perm_id, o->perm_id);
  return {o->client_id, o->perm_id};
}

TEST(TwsProgramWire, OrderIdsRiseAcrossSessionsAndOrdersCarryTheirClient) {
  Program tws;
  auto first = std::make_unique<RawTwsClient>(tws.port);
  const auto first_id = first->open_session(41);
  ASSERT_EQ(first_id, std::optional<std::int32_t>(1001));
  const Placed a = place_limit(*first, *first_id);
  EXPECT_EQ(a.client_id, 41);
  EXPECT_GT(a.perm_id, 0);

  // A second session while the first one's order is open: ids go on above it.
  RawTwsClient second(tws.port);
  const auto second_id = second.open_session(42);
  ASSERT_TRUE(second_id);
  EXPECT_GT(*second_id, *first_id);
  const Placed b = place_limit(second, *second_id);
  EXPECT_EQ(b.client_id, 42);
  EXPECT_GT(b.perm_id, 0);
  EXPECT_NE(b.perm_id, a.perm_id);

  // Every open order, each with its own client and perm id; asked for again, the next id has
  // moved on too.
  ASSERT_TRUE(second.send({"16", "1"}));
  ASSERT_TRUE(second.until([](const Fields& f) { return is_id(f, "53"); }));
  std::map<std::int32_t, Placed> open;
  for (const auto& f : second.seen()) {
    if (auto o = as<pt::OpenOrderRecord>(f); o && is_id(f, "5")) open[o->order_id] = {o->client_id, o->perm_id};
  }
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[*first_id].client_id, 41);
  EXPECT_EQ(open[*first_id].perm_id, a.perm_id);
  EXPECT_EQ(open[*second_id].client_id, 42);
  EXPECT_EQ(open[*second_id].perm_id, b.perm_id);
  ASSERT_TRUE(second.send({"8", "1", "1"}));
  auto next = second.until([](const Fields& f) { return is_id(f, "9"); });
  ASSERT_TRUE(next);
  EXPECT_EQ(as<pt::NextValidId>(*next).value_or(pt::NextValidId{}).order_id, *second_id + 1);

  // Once the first session has ended, its client id may connect again; ids start above both.
  first.reset();
  RawTwsClient third(tws.port);
  const auto third_id = third.open_session(41);
  ASSERT_TRUE(third_id);
  EXPECT_GT(*third_id, *second_id);
}

TEST(TwsProgramWire, AnswersWhatClientsAskAtConnectAndReportsFills) {
  Program tws;
  RawTwsClient c(tws.port);
  ASSERT_TRUE(c.open_session(51));

  // What conforming clients ask at connect; each is answered (at least with its end).
  const std::vector<Fields> asked = {
      {"8", "1", "1"},                                  // next ids
      {"49", "1"},                                      // current time
      {"5", "1"},                                       // open orders of this client
      {"6", "2", "1", "DU111"},                         // account updates
      {"7", "3", "71", "0", "", "", "", "", "", ""},  // executions
      {"92", "72", "DU111", ""},                        // P&L
      {"99", "0"},                                      // completed orders
  };
  for (const auto& f : asked) ASSERT_TRUE(c.send(f));
  std::set<std::string> answered;
  const std::set<std::string> wanted = {"9", "49", "53", "54", "55", "94", "102"};
  while (answered != wanted) {
    auto f = c.until([&](const Fields& g) { return !g.empty() && wanted.count(g[0]) && !answered.count(g[0]); });
    ASSERT_TRUE(f) << "unanswered; answered so far: " << answered.size();
    answered.insert(f->at(0));
    if (f->at(0) == "49") {
      const auto now = as<pt::CurrentTime>(*f);
      ASSERT_TRUE(now);
      EXPECT_GT(now->time, 1'700'000'000);
    }
    if (f->at(0) == "54") {
      EXPECT_EQ(f->at(2), "DU111");
    }
    if (f->at(0) == "55") {
      EXPECT_EQ(f->at(2), "71");
    }
    if (f->at(0) == "94") {
      const auto pnl = as<pt::PnlUpdate>(*f);
      ASSERT_TRUE(pnl);
      EXPECT_EQ(pnl->request_id, 72);
    }
  }
  // The account's values came before the end of the account download.
  bool net_liquidation = false;
  for (const auto& f : c.seen()) {
    if (is_id(f, "6") && f.size() >= 6 && f[2] == "NetLiquidation" && f[5] == "DU111") net_liquidation = f[3] == "100000";
  }
  EXPECT_TRUE(net_liquidation);

  // A market order fills: its execution and commission come with the fill.
  ASSERT_TRUE(c.send(order_request(1001, "AAPL", "BUY", "3", "MKT", "")));
  // Its open order says it has no limit price, whatever price field the request carried.
  auto open_frame = c.until([](const Fields& f) { return is_id(f, "5"); });
  ASSERT_TRUE(open_frame);
  const auto open = as<pt::OpenOrderRecord>(*open_frame);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->order_type, "MKT");
  EXPECT_FALSE(open->limit_price) << *open->limit_price;
  auto exec_frame = c.until([](const Fields& f) { return is_id(f, "11"); });
  ASSERT_TRUE(exec_frame);
  const auto exec = as<pt::ExecutionRecord>(*exec_frame);
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->request_id, -1);
  EXPECT_EQ(exec->order_id, 1001);
  EXPECT_EQ(exec->client_id, 51);
  EXPECT_GT(exec->perm_id, 0);
  EXPECT_EQ(exec->contract.symbol, "AAPL");
  EXPECT_EQ(exec->side, "BOT");
  EXPECT_EQ(exec->shares, 3);
  EXPECT_GT(exec->price, 0);
  EXPECT_EQ(exec->account, "DU111");
  EXPECT_FALSE(exec->execution_id.empty());
  auto commission_frame = c.until([](const Fields& f) { return is_id(f, "59"); });
  ASSERT_TRUE(commission_frame);
  const auto commission = as<pt::CommissionRecord>(*commission_frame);
  ASSERT_TRUE(commission);
  EXPECT_EQ(commission->execution_id, exec->execution_id);
  EXPECT_GT(commission->commission, 0);
  // Asked for later, the execution comes back under the request's id.
  ASSERT_TRUE(c.send({"7", "3", "73", "0", "", "", "", "", "", ""}));
  auto again = c.until([](const Fields& f) { return is_id(f, "11") || is_id(f, "55"); });
  ASSERT_TRUE(again);
  const auto listed = as<pt::ExecutionRecord>(*again);
  ASSERT_TRUE(listed) << "no execution listed";
  EXPECT_EQ(listed->request_id, 73);
  EXPECT_EQ(listed->execution_id, exec->execution_id);
  ASSERT_TRUE(c.until([](const Fields& f) { return is_id(f, "55"); }));

  // Contract details: every field that clients read as a number is one they can read.
  ASSERT_TRUE(c.send({"9", "8", "74", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "0", "", "", ""}));
  auto details = c.until([](const Fields& f) { return is_id(f, "10"); });
  ASSERT_TRUE(details);
  ASSERT_TRUE(as<pt::ContractInfo>(*details));
  ASSERT_GT(details->size(), 29u);
  const std::string& ev_multiplier = details->at(29);
  int value = 0;
  const auto r = std::from_chars(ev_multiplier.data(), ev_multiplier.data() + ev_multiplier.size(), value);
  EXPECT_TRUE(r.ec == std::errc() && r.ptr == ev_multiplier.data() + ev_multiplier.size()) << ev_multiplier;

  // A second connection with the client id in use is refused with 326 and closed.
  RawTwsClient twin(tws.port);
  ASSERT_TRUE(twin.greet());
  ASSERT_TRUE(twin.start_api(51));
  auto refusal = twin.until([](const Fields& f) { return is_refusal(f) || is_id(f, "9"); });
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(is_error(*refusal, 326));
  EXPECT_TRUE(twin.ends());
}

// The multi form of the account updates, as conforming clients ask it for each account at
// connect: the account's values (73) under the request's id, then the end of that request (74).
// An order id at or below one its client id has used is refused with TWS's 103 and not placed.
TEST(TwsProgramWire, AccountUpdatesInTheMultiFormAndDuplicateOrderIds) {
  Program tws;
  RawTwsClient c(tws.port);
  ASSERT_TRUE(c.open_session(61));
  ASSERT_TRUE(c.send({"76", "1", "81", "DU111", "", "0"}));
  auto end = c.until([](const Fields& f) { return is_id(f, "74") || is_refusal(f); });
  ASSERT_TRUE(end) << "unanswered";
  EXPECT_EQ(*end, (Fields{"74", "1", "81"}));
  std::map<std::string, Fields> values;
  for (const auto& f : c.seen()) {
    if (!is_id(f, "73")) continue;
    ASSERT_EQ(f.size(), 8u);
    values[f[5]] = f;
  }
  EXPECT_EQ(values.size(), 9u);  // every value of DU111 in the sample, none of DU222
  EXPECT_EQ(values["NetLiquidation"], (Fields{"73", "1", "81", "DU111", "", "NetLiquidation", "100000", "USD"}));
  EXPECT_EQ(values["AvailableFunds"], (Fields{"73", "1", "81", "DU111", "", "AvailableFunds", "81250.50", "USD"}));
  // Another account, another request id (and a model code, echoed).
  ASSERT_TRUE(c.send({"76", "1", "82", "DU222", "M1", "0"}));
  auto second = c.until([](const Fields& f) { return is_id(f, "73") || is_id(f, "74"); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Fields{"73", "1", "82", "DU222", "M1", "NetLiquidation", "25000", "USD"}));
  second = c.until([](const Fields& f) { return is_id(f, "73") || is_id(f, "74"); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Fields{"74", "1", "82"}));

  // Order ids of a client id only go up.
  place_limit(c, 1001);
  for (const std::int32_t id : {1001, 1000}) {
    ASSERT_TRUE(c.send(order_request(id, "MSFT", "BUY", "5", "LMT", "1.5")));
    auto refusal = c.until([](const Fields& f) { return is_refusal(f) || is_id(f, "5"); });
    ASSERT_TRUE(refusal) << id;
    EXPECT_EQ(*refusal, (Fields{"4", "2", std::to_string(id), "103", "Duplicate order id", ""})) << id;
  }
  place_limit(c, 1003);  // any higher id is taken
  // Another client id has ids of its own.
  RawTwsClient other(tws.port);
  ASSERT_TRUE(other.open_session(62));
  place_limit(other, 1002);
  // The refused orders were never placed.
  ASSERT_TRUE(other.send({"16", "1"}));
  ASSERT_TRUE(other.until([](const Fields& f) { return is_id(f, "53"); }));
  std::set<std::int32_t> open;
  for (const auto& f : other.seen()) {
    if (auto o = as<pt::OpenOrderRecord>(f); o && is_id(f, "5")) {
      EXPECT_NE(o->contract.symbol, "MSFT");
      open.insert(o->order_id);
    }
  }
  EXPECT_EQ(open, (std::set<std::int32_t>{1001, 1002, 1003}));
}

}  // namespace
