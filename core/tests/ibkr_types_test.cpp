// Mapping of TWS records into the normalised records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tessiv_core/ibkr/types.hpp>

namespace ib = tessiv_core::ibkr;
namespace ty = tessiv_core::ibkr::types;

namespace {

// A submitted DAY limit buy of 100 AAPL at 187.25 for DU111 with order id 42. Each test changes
// only the fields it studies, so everything else in the expected Order follows from these values.
ib::OpenOrderRecord open_order() {
  ib::OpenOrderRecord o;
  o.order_id = 42;
  o.symbol = "AAPL";
  o.account = "DU111";
  o.action = "BUY";
  o.total_quantity = 100;
  o.order_type = "LMT";
  o.limit_price = 187.25;
  o.tif = "DAY";
  o.state_status = "Submitted";
  return o;
}

}  // namespace

// The known TWS names map by exact case onto PENDING, WORKING, FILLED, CANCELLED or REJECTED; any
// other text is only upper-cased. So "submitted" gives SUBMITTED rather than WORKING, "filled"
// gives FILLED only by upper-casing, and an empty status stays empty.
TEST(IbkrMapping, OrderStatuses) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
      {"PendingCancel", "PENDINGCANCEL"},
      {"filled", "FILLED"},
      {"submitted", "SUBMITTED"},
      {"", ""},
      {"Gel\xc3\xb6scht", "GEL\xc3\x96SCHT"},  // any script is upper-cased, not only ASCII
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ty::normalize_order_status(in), out) << in;
}

// All three mappings are case-sensitive. MKT, LMT, STP and "STP LMT" are renamed and other types
// pass through unchanged. Only an exact BUY stays a buy; every other action, lower-case "buy"
// included, becomes SELL. DAY, GTC, IOC and GTD are kept, and any other time in force becomes DAY.
TEST(IbkrMapping, OrderTypesSidesAndTimeInForce) {
  struct Row {
    std::string_view field, in, out;
  };
  const Row rows[] = {
      {"type", "MKT", "MARKET"}, {"type", "LMT", "LIMIT"},
      {"type", "STP", "STOP"},   {"type", "STP LMT", "STOP_LIMIT"},
      {"type", "stp", "stp"},    {"type", "TRAIL", "TRAIL"},
      {"type", "", ""},          {"side", "BUY", "BUY"},
      {"side", "SELL", "SELL"},  {"side", "SSHORT", "SELL"},
      {"side", "SLONG", "SELL"}, {"side", "buy", "SELL"},
      {"tif", "DAY", "DAY"},     {"tif", "GTC", "GTC"},
      {"tif", "IOC", "IOC"},     {"tif", "GTD", "GTD"},
      {"tif", "OPG", "DAY"},     {"tif", "FOK", "DAY"},
      {"tif", "DTC", "DAY"},     {"tif", "AUC", "DAY"},
      {"tif", "gtc", "DAY"},
  };
  for (const auto& r : rows) {
    auto in = open_order();
    if (r.field == "type") in.order_type = r.in;
    if (r.field == "side") in.action = r.in;
    if (r.field == "tif") in.tif = r.in;
    const auto o = ty::order_from_ibkr(in, nullptr);
    // type, side and tif are dereferenced without a check, so the table expects order_from_ibkr to
    // set all three for every input.
    const std::string got = r.field == "type" ? *o.type : r.field == "side" ? *o.side : *o.tif;
    EXPECT_EQ(got, r.out) << r.field << " " << r.in;
    if (r.field == "tif") {
      // time_in_force carries the same value as tif.
      EXPECT_EQ(o.time_in_force, o.tif);
    }
  }
}

// Without a status record, status comes from the order state, the numeric id is written as text
// into both order_id and order_chain_id, and quantity comes from total_quantity.
TEST(IbkrMapping, OrderWithoutStatusRecord) {
  tessiv_core::Order want;
  want.account = "DU111";
  want.order_id = "42";
  want.type = "LIMIT";
  want.instrument = "AAPL";
  want.status = "WORKING";
  want.side = "BUY";
  want.tif = "DAY";
  want.order_chain_id = "42";
  want.quantity = 100;
  want.limit_price = 187.25;
  want.time_in_force = "DAY";
  EXPECT_EQ(ty::order_from_ibkr(open_order(), nullptr), want);

  auto market = open_order();
  market.order_id = -1;
  market.order_type = "MKT";
  market.limit_price.reset();
  market.account = "";
  market.total_quantity = 0;
  // An id of -1 is turned into the text "-1" and not treated as missing, and an empty account
  // stays empty rather than absent.
  const auto o = ty::order_from_ibkr(market, nullptr);
  EXPECT_EQ(o.order_id, "-1");
  EXPECT_EQ(o.order_chain_id, "-1");
  EXPECT_EQ(o.account, "");
  EXPECT_FALSE(o.limit_price);
  EXPECT_EQ(o.quantity, 0.0);  // always present
  EXPECT_FALSE(o.filled_quantity || o.remaining_quantity || o.average_price);
}

// A status record sets the status, overriding the order state, and copies filled and remaining
// even when they are 0. The last number is the average price: 187.1 is kept, while 0, -1 and NaN
// leave average_price absent.
TEST(IbkrMapping, StatusRecordWinsOverOrderState) {
  struct Row {
    const char* name;
    ib::OrderStatusRecord status;
    std::string want_status;
    std::optional<double> want_average;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"filled", {42, "Filled", 100, 0, 187.1}, "FILLED", 187.1},
      {"nothing filled yet", {42, "PreSubmitted", 0, 100, 0}, "PENDING", std::nullopt},
      {"negative average", {42, "Submitted", 0, 100, -1}, "WORKING", std::nullopt},
      {"NaN average", {42, "Submitted", 0, 100, nan}, "WORKING", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto o = ty::order_from_ibkr(open_order(), &r.status);
    EXPECT_EQ(o.status, r.want_status) << r.name;
    EXPECT_EQ(o.average_price, r.want_average) << r.name;
    EXPECT_EQ(o.filled_quantity, r.status.filled) << r.name;  // 0 included
    EXPECT_EQ(o.remaining_quantity, r.status.remaining) << r.name;
  }
}

// Orders in a final state are marked so (the page offers no cancel for them); every other
// status leaves the mark absent. The status record wins over the order state here too.
TEST(IbkrMapping, FinalStatuses) {
  // final_status is either true or absent, never false, and want is built to match. The status
  // names are matched by exact case, so "filled" is not final even though its status text becomes
  // FILLED.
  const std::pair<std::string, bool> rows[] = {
      {"Filled", true},         {"Cancelled", true},   {"ApiCancelled", true},  {"Inactive", true},
      {"Rejected", true},       {"Submitted", false},  {"PreSubmitted", false}, {"PendingSubmit", false},
      {"PendingCancel", false}, {"ApiPending", false}, {"filled", false},       {"", false},
  };
  for (const auto& [status, final] : rows) {
    auto in = open_order();
    in.state_status = status;
    const std::optional<bool> want = final ? std::optional<bool>(true) : std::nullopt;
    EXPECT_EQ(ty::order_from_ibkr(in, nullptr).final_status, want) << status;
    auto working = open_order();
    // The record is applied to an order whose state is Submitted, so any true mark can only come
    // from the record.
    const ib::OrderStatusRecord record{42, status, 0, 100, 0};
    EXPECT_EQ(ty::order_from_ibkr(working, &record).final_status, want) << status;
  }
  const ib::OrderStatusRecord submitted{42, "Submitted", 0, 100, 0};
  auto filled_state = open_order();
  filled_state.state_status = "Filled";
  // The reverse case: a Submitted record overrides a Filled order state, and the mark stays
  // absent.
  EXPECT_FALSE(ty::order_from_ibkr(filled_state, &submitted).final_status);
}

// An id is paper money only when it begins with upper-case DU, and DU alone counts. id and
// account_code copy the id, currency is always USD, and the cash type and asset types stay absent.
TEST(IbkrMapping, Accounts) {
  struct Row {
    std::string_view id;
    bool paper;
  };
  const Row rows[] = {{"DU1234567", true}, {"DU", true},    {"du1234567", false},
                      {"U1234567", false}, {"Du12", false}, {"", false}};
  for (const auto& r : rows) {
    const auto a = ty::account_from_ibkr(r.id);
    EXPECT_EQ(a.id, r.id);
    EXPECT_EQ(a.account_code, std::string(r.id));
    EXPECT_EQ(a.paper_money, r.paper) << r.id;
    EXPECT_EQ(a.currency, "USD");
    EXPECT_FALSE(a.cash_type || a.trade_asset_types);
  }
}

TEST(IbkrMapping, Positions) {
  // uid joins the account and the contract id with a dash, and the position key pairs the id as
  // text with the symbol. For a short of 100 at 10.5, quantity keeps -100 while cost comes out
  // positive at 1050, and cost_basis is the average cost itself.
  const auto p = ty::position_from_ibkr({"U1", 42, "AAPL", -100, 10.5}, "U1");
  ASSERT_TRUE(p);
  tessiv_core::Position want;
  want.uid = "U1-42";
  want.account_id = "U1";
  want.position_key = tessiv_core::PositionKey{"42", "AAPL"};
  want.quantity = -100;
  want.cost = 1050;
  want.cost_basis = 10.5;
  want.symbol = "AAPL";
  EXPECT_EQ(*p, want);

  // No average cost from the server.
  const auto bare = ty::position_from_ibkr({"U1", 7, "MSFT", 3, 0}, "U1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->cost, 0.0);
  EXPECT_EQ(bare->cost_basis, 0.0);

  EXPECT_FALSE(ty::position_from_ibkr({"U2", 42, "AAPL", 5, 1}, "U1"));  // another account
  EXPECT_FALSE(ty::position_from_ibkr({"u1", 42, "AAPL", 5, 1}, "U1"));  // byte-wise account match
  EXPECT_FALSE(ty::position_from_ibkr({"U1", 42, "AAPL", 0, 1}, "U1"));  // flat
  // -0.0 compares equal to 0, so a negative zero also counts as flat.
  EXPECT_FALSE(ty::position_from_ibkr({"U1", 42, "AAPL", -0.0, 1}, "U1"));
  const auto odd = ty::position_from_ibkr({"U1", 42, "AAPL", std::nan(""), 1}, "U1");
  ASSERT_TRUE(odd);  // only an exact zero is skipped
  // NaN compares unequal to 0, so a NaN quantity is not skipped and passes through unchanged.
  EXPECT_TRUE(std::isnan(*odd->quantity));
}
