/*
 * Tests how AppState applies broker events and the boolean each apply returns. Order and position
 * lists for an account that is not current are buffered until an AccountsUpdated makes that
 * account current, and are dropped otherwise. Metrics are cached per account and reloaded on a
 * switch. Instruments replace earlier entries in place and fill in position symbols, price quotes
 * merge field by field, and short-locate requests replace earlier ones by id. The helpers build
 * minimal values holding only the fields each test reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tessiv_core/state.hpp"

using namespace tessiv_core;
using E = BrokerEvent;

namespace {

// Every helper account has id plus "-code" as its code, a true flag, "CASH" and "USD".
Account account(const std::string& id) { return Account{id, id + "-code", true, "CASH", std::nullopt, "USD"}; }
Order order(const std::string& id) {
  Order o;
  o.order_id = id;
  return o;
}
// With an instrument id, the position gets a key whose code is "code-" plus uid; without one it
// has no key at all, which is the case the symbol fill must skip.
Position position(const std::string& uid, std::optional<std::string> instrument_id = std::nullopt,
                  std::optional<std::string> symbol = std::nullopt) {
  Position p;
  p.uid = uid;
  if (instrument_id) p.position_key = PositionKey{instrument_id, "code-" + uid};
  p.symbol = std::move(symbol);
  return p;
}
Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol) {
  Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  return i;
}
AccountMetrics equity(double v) {
  AccountMetrics m;
  m.equity = v;
  return m;
}
// Orders without an id show as "?".
std::vector<std::string> order_ids(const std::vector<Order>& list) {
  std::vector<std::string> ids;
  for (const auto& o : list) ids.push_back(o.order_id.value_or("?"));
  return ids;
}
using Ids = std::vector<std::string>;

}  // namespace

TEST(AppState, NewState) {
  AppState s;
  EXPECT_FALSE(s.current_account());
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.status(), "Disconnected");
  // With no current account, any id counts as current.
  EXPECT_TRUE(s.is_current_account("anything"));
  EXPECT_EQ(s.current_account_id(), std::nullopt);
}

// The same buffered data meets three outcomes; in every row both buffers end empty, so data for an
// account that does not become current is dropped.
TEST(AppState, BufferedListsBeforeCurrentAccount) {
  struct Row {
    const char* name;
    std::string current;  // current account named by the AccountsUpdated ("" for none)
    Ids orders_after;
    std::size_t positions_after;
  };
  const Row rows[] = {
      {"made current", "A", {"o2"}, 1},
      {"other account current", "B", {}, 0},
      {"no current account", "", {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AppState s;
    EXPECT_FALSE(s.apply(E::OrdersUpdated{"A", {order("o1")}}));
    EXPECT_FALSE(s.apply(E::OrdersUpdated{"A", {order("o2")}}));  // replaces the first list
    EXPECT_FALSE(s.apply(E::PositionsUpdated{"A", {position("p1")}}));
    EXPECT_TRUE(s.orders().empty());
    // An empty name in the table means no current account.
    std::optional<Account> cur = r.current.empty() ? std::nullopt : std::optional<Account>(account(r.current));
    EXPECT_TRUE(s.apply(E::AccountsUpdated{cur, {account("A"), account("B")}}));
    EXPECT_EQ(order_ids(s.orders()), r.orders_after);
    EXPECT_EQ(s.positions().size(), r.positions_after);
    EXPECT_TRUE(s.buffered_orders().empty());
    EXPECT_TRUE(s.buffered_positions().empty());
  }
}

TEST(AppState, ListsForCurrentOtherAndEmptyAccount) {
  AppState s;
  // An empty account id applies at once, even before any account is known.
  EXPECT_TRUE(s.apply(E::OrdersUpdated{"", {order("o1")}}));
  EXPECT_EQ(order_ids(s.orders()), Ids{"o1"});
  s.apply(E::AccountsUpdated{account("A"), {account("A"), account("B")}});
  EXPECT_TRUE(s.orders().empty());  // account changed: lists emptied
  EXPECT_TRUE(s.apply(E::OrdersUpdated{"A", {order("o2")}}));
  // B is not current, so its list is buffered, apply returns false and the shown orders stay the
  // same.
  EXPECT_FALSE(s.apply(E::OrdersUpdated{"B", {order("o3")}}));
  // An empty id replaces the whole list rather than adding to it, so o2 is gone.
  EXPECT_TRUE(s.apply(E::OrdersUpdated{"", {order("o4"), order("o5")}}));
  EXPECT_EQ(order_ids(s.orders()), (Ids{"o4", "o5"}));
  EXPECT_FALSE(s.apply(E::PositionsUpdated{"B", {position("p")}}));
  EXPECT_TRUE(s.positions().empty());
  // The same current account again keeps lists and figures.
  s.apply(E::MetricsUpdated{equity(5), "A"});
  EXPECT_TRUE(s.apply(E::AccountsUpdated{account("A"), {account("A")}}));
  EXPECT_EQ(order_ids(s.orders()), (Ids{"o4", "o5"}));
  EXPECT_EQ(s.metrics()->equity, 5.0);
}

TEST(AppState, MetricsCacheAndSwitches) {
  AppState s;
  s.apply(E::AccountsUpdated{account("A"), {account("A"), account("B"), account("C")}});
  s.apply(E::OrdersUpdated{"A", {order("o1")}});
  EXPECT_FALSE(s.apply(E::MetricsUpdated{equity(2), "B"}));  // cached only
  EXPECT_FALSE(s.metrics());
  EXPECT_TRUE(s.apply(E::MetricsUpdated{equity(1), "A"}));
  EXPECT_EQ(s.metrics()->equity, 1.0);
  // The shown equity becomes 9, but that figure is not stored under A.
  EXPECT_TRUE(s.apply(E::MetricsUpdated{equity(9), ""}));  // current, not cached
  EXPECT_EQ(s.metrics()->equity, 9.0);
  // The cache still holds 1 for A, and an empty id never gets an entry; so the switch to A below
  // shows 1 and loses the 9.
  EXPECT_EQ(s.metrics_cache().at("A").equity, 1.0);
  EXPECT_FALSE(s.metrics_cache().count(""));

  // Switching to the current account keeps lists but reloads figures from the cache.
  EXPECT_TRUE(s.apply(E::AccountSwitched{"A"}));
  EXPECT_EQ(s.metrics()->equity, 1.0);
  EXPECT_EQ(order_ids(s.orders()), Ids{"o1"});

  EXPECT_FALSE(s.apply(E::AccountSwitched{"Z"}));  // unknown: nothing changes
  EXPECT_EQ(s.current_account_id(), "A");

  EXPECT_TRUE(s.apply(E::AccountSwitched{"B"}));
  EXPECT_EQ(s.current_account_id(), "B");
  EXPECT_EQ(s.metrics()->equity, 2.0);
  // Switching to another account empties the shown orders.
  EXPECT_TRUE(s.orders().empty());

  EXPECT_TRUE(s.apply(E::AccountSwitched{"C"}));  // never reported figures
  EXPECT_FALSE(s.metrics());

  // An AccountsUpdated that changes the current account shows its cached figures.
  EXPECT_TRUE(s.apply(E::AccountsUpdated{account("B"), {account("A"), account("B")}}));
  // B's cached equity of 2 comes back.
  EXPECT_EQ(s.metrics()->equity, 2.0);
}

TEST(AppState, SwitchDoesNotDrainBuffers) {
  AppState s;
  s.apply(E::MetricsUpdated{equity(1), "A"});
  // No account is current, so B's orders are buffered.
  s.apply(E::OrdersUpdated{"B", {order("o1")}});
  // AccountSwitched needs the account in the list; with none known it is refused.
  EXPECT_FALSE(s.apply(E::AccountSwitched{"B"}));
  // The refused switch leaves the buffer in place.
  EXPECT_EQ(s.buffered_orders().count("B"), 1u);
  EXPECT_TRUE(s.apply(E::AccountsUpdated{account("B"), {account("B")}}));
  // Making B current through AccountsUpdated drains the buffer into the shown list.
  EXPECT_EQ(order_ids(s.orders()), Ids{"o1"});
}

TEST(AppState, InstrumentUpsertAndSymbolFill) {
  AppState s;
  s.apply(E::AccountsUpdated{account("A"), {account("A")}});
  // A position arriving before its instrument keeps no symbol.
  s.apply(E::PositionsUpdated{"A", {position("p0", "7")}});
  EXPECT_FALSE(s.positions()[0].symbol);

  EXPECT_TRUE(s.apply(
      E::InstrumentsUpdated{{instrument("7", "AAPL"), instrument("8", "MSFT"), instrument("n1", std::nullopt)}}));
  // 70/AAPL takes the slot of 7/AAPL because the symbols match, n2 takes n1's slot because neither
  // has a symbol, and 9/TSLA is appended.
  EXPECT_TRUE(s.apply(
      E::InstrumentsUpdated{{instrument("70", "AAPL"), instrument("n2", std::nullopt), instrument("9", "TSLA")}}));
  // An empty update changes nothing, yet apply still returns true.
  EXPECT_TRUE(s.apply(E::InstrumentsUpdated{{}}));
  std::vector<std::string> ids;
  for (const auto& i : s.instruments()) ids.push_back(*i.id);
  EXPECT_EQ(ids, (Ids{"70", "8", "n2", "9"}));  // replaced in place, new ones appended

  // Symbol fill: first instrument with that id; held symbols, missing keys and unknown ids stay.
  // Six positions to fill so the indexed path runs as well as the scan.
  for (int n : {1, 6}) {
    // a gets MSFT from id 8, b keeps KEEP, c has no key, and d's id 404 matches no instrument.
    std::vector<Position> in{position("a", "8"), position("b", "70", "KEEP"), position("c"), position("d", "404")};
    // With n equal to 6, five more positions with id 9 are appended, and the last one must get
    // TSLA.
    for (int k = 1; k < n; ++k) in.push_back(position("x", "9"));
    EXPECT_TRUE(s.apply(E::PositionsUpdated{"", in}));
    const auto& p = s.positions();
    EXPECT_EQ(p[0].symbol, "MSFT");
    EXPECT_EQ(p[1].symbol, "KEEP");
    EXPECT_FALSE(p[2].symbol);
    EXPECT_FALSE(p[3].symbol);
    if (n > 1) {
      EXPECT_EQ(p.back().symbol, "TSLA");
    }
  }
}

TEST(AppState, PricesAndShortLocates) {
  AppState s;
  EXPECT_TRUE(s.apply(E::PriceUpdated{PriceQuote{"AAPL", 1.0, 2.0, 3.0, 100}}));
  EXPECT_TRUE(s.apply(E::PriceUpdated{PriceQuote{"AAPL", 1.5, std::nullopt, std::nullopt, std::nullopt}}));
  // The second quote carries only its first price; the other fields keep 2.0, 3.0 and 100 from the
  // first quote.
  EXPECT_EQ(s.prices().at("AAPL"), (PriceQuote{"AAPL", 1.5, 2.0, 3.0, 100}));

  // The destinations are stored even though apply returns false.
  EXPECT_FALSE(s.apply(E::ShortLocateDestinations{{"X", "Y"}}));
  EXPECT_EQ(s.short_locate_destinations(), (Ids{"X", "Y"}));

  ShortLocateRequest r{"L1", "GME", 100, "X", ShortLocateStatus::Pending, std::nullopt, "t0"};
  EXPECT_TRUE(s.apply(E::ShortLocateUpdated{r}));
  r.id = "L2";
  EXPECT_TRUE(s.apply(E::ShortLocateUpdated{r}));
  r.id = "L1";
  r.status = ShortLocateStatus::Quoted;
  // Updating L1 replaces it in place: the count stays 2 and L2 stays second.
  EXPECT_TRUE(s.apply(E::ShortLocateUpdated{r}));
  ASSERT_EQ(s.short_locate_requests().size(), 2u);
  EXPECT_EQ(s.short_locate_requests()[0].status, ShortLocateStatus::Quoted);
  EXPECT_EQ(s.short_locate_requests()[1].id, "L2");

  // Idle changes nothing, so apply returns false.
  EXPECT_FALSE(s.apply(E::Idle{}));
}
