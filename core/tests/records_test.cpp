/*
 * Tests reading Order, Position, Instrument and AccountMetrics from JSON text and from parsed
 * nlohmann trees, and writing them back. round_trip reads each input both ways and requires both
 * reads to agree, then writes the result both as text and as a tree. order_with and position_with
 * build the expected text: every listed field in the writer's fixed order, null unless given.
 * Further cases cover repeated keys, list error paths, nesting depth, and the write-only Account,
 * ShortLocateRequest and PriceQuote records.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "tessiv_core/types.hpp"

using namespace tessiv_core;
using nlohmann::json;

namespace {

// Reads `in` from text and from a parsed tree; both must agree. Answers the written text, or
// "ERR" when reading failed.
template <class T>
std::string round_trip(const std::string& in) {
  auto from_text = from_json_text<T>(in);
  auto from_tree = from_json_value<T>(json::parse(in));
  // Both readers must accept or both must reject the same input.
  EXPECT_EQ(from_text.has_value(), from_tree.has_value()) << in;
  if (!from_text) return "ERR";
  const std::string text = to_json_text(*from_text);
  EXPECT_EQ(json::parse(text), to_json_value(*from_text)) << in;  // both written forms agree
  // The record read from the tree must write exactly the same text as the one read from text, so
  // the two readers filled the same fields.
  EXPECT_EQ(text, to_json_text(*from_tree)) << in;
  return text;
}

// The text a leg object with no fields writes as: all eight leg fields, null, in written order.
const std::string kNullLeg = R"({"instrument":null,"positionEffect":null,"price":null,"legRatio":null,"quantity":null,)"
                             R"("filledQuantity":null,"remainingQuantity":null,"averagePrice":null})";

// id, legs and qty are spliced in as raw JSON text, so callers pass quoted strings for string
// values. The comparison is exact text, so this field order must match the writer's order.
std::string order_with(const std::string& id, const std::string& legs = "null", const std::string& qty = "null") {
  return R"({"account":null,"orderId":)" + id +
         R"(,"orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,"legCount":null,)"
         R"("type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,"legs":)" +
         legs + R"(,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":)" + qty +
         R"(,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
         R"("timeInForce":null})";
}

// Built the same way as order_with, with raw JSON text spliced in for the position key and take
// profit.
std::string position_with(const std::string& key, const std::string& tp = "null") {
  return R"({"uid":null,"accountId":null,"positionKey":)" + key +
         R"(,"quantity":null,"cost":null,"costBasis":null,"openCost":null,"marginRate":null,"time":null,)"
         R"("modifiedTime":null,"userLogin":null,"takeProfit":)" +
         tp + R"(,"stopLoss":null,"symbol":null})";
}

}  // namespace

TEST(Records, OrderReadWrite) {
  struct Row {
    const char* in;
    std::string out;
  };
  // orderId accepts any JSON value and is always written as a string, a number as its own text
  // like "12345.0" and an object as compact JSON. A quantity of "NaN" reads as absent, and 12 is
  // written as 12.0. Unknown keys and the kept-but-unwritten fields vanish from the output.
  // version must be an integer that fits in i64, so 3.0, "3" and 2^63 fail; finalStatus must be a
  // bool and legs an array of well-typed legs.
  const Row rows[] = {
      {R"({"orderId":17,"quantity":"NaN"})", order_with(R"("17")")},
      {R"({"orderId":"17","quantity":12})", order_with(R"("17")", "null", "12.0")},
      {R"({"orderId":12345.0})", order_with(R"("12345.0")")},
      {R"({"orderId":true})", order_with(R"("true")")},
      {R"({"orderId":{"x":1}})", order_with(R"("{\"x\":1}")")},
      {R"({"legs":[]})", order_with("null", "[]")},
      {R"({"legs":[{}]})", order_with("null", "[" + kNullLeg + "]")},
      {R"({"unknown":[1,{"a":2}],"Account":"x"})", order_with("null")},
      {R"({"createdTime":1,"modifiedTime":2,"lastFillTime":3,"instruments":{"AAPL":{}}})", order_with("null")},
      {R"({"version":5})",
       order_with("null").replace(order_with("null").find(R"("version":null)"), 14, R"("version":5)")},
      {R"({"version":3.0})", "ERR"},
      {R"({"version":"3"})", "ERR"},
      {R"({"version":9223372036854775808})", "ERR"},
      {R"({"finalStatus":1})", "ERR"},
      {R"({"legs":{}})", "ERR"},
      {R"({"legs":[{"instrument":5}]})", "ERR"},
      {R"([])", "ERR"},
  };
  for (const auto& r : rows) EXPECT_EQ(round_trip<Order>(r.in), r.out) << r.in;
}

// These four fields are read and kept but never written. instruments is stored as compact JSON
// text with its keys sorted, so b,a comes back as a then b.
TEST(Records, OrderKeepsUnwrittenFields) {
  auto o =
      from_json_text<Order>(R"({"createdTime":1,"modifiedTime":2,"lastFillTime":3,"instruments":{"b":1,"a":[true]}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->created_time, 1);
  EXPECT_EQ(o->modified_time, 2);
  EXPECT_EQ(o->last_fill_time, 3);
  ASSERT_TRUE(o->instruments);
  EXPECT_EQ(o->instruments->json, R"({"a":[true],"b":1})");
}

// A numeric instrumentId becomes the string "42", and takeProfit is kept as JSON with sorted keys.
// Unlike Order's quantity, a "NaN" quantity fails a Position, as do a numeric accountId, a
// non-object positionKey and a fractional time.
TEST(Records, PositionReadWrite) {
  struct Row {
    const char* in;
    std::string out;
  };
  const Row rows[] = {
      {R"({"positionKey":{"instrumentId":42,"positionCode":"P1"}})",
       position_with(R"({"instrumentId":"42","positionCode":"P1"})")},
      {R"({"takeProfit":{"price":10.5,"on":true}})", position_with("null", R"({"on":true,"price":10.5})")},
      {R"({"takeProfit":null})", position_with("null")},
      {R"({"accountId":7})", "ERR"},
      {R"({"quantity":"NaN"})", "ERR"},
      {R"({"positionKey":"x"})", "ERR"},
      {R"({"time":1.5})", "ERR"},
  };
  for (const auto& r : rows) EXPECT_EQ(round_trip<Position>(r.in), r.out) << r.in;
}

TEST(Records, InstrumentAndMetricsRead) {
  struct Row {
    const char* in;
    bool ok;
  };
  // precision must fit a 32-bit signed integer, and additionalFields must be null or hold only
  // string values; a string pipsSize is rejected.
  const Row inst[] = {
      {R"({"id":123,"precision":2,"additionalFields":{"borrow":"EASY"}})", true},
      {R"({"precision":2147483647})", true},
      {R"({"precision":2147483648})", false},
      {R"({"precision":-2147483649})", false},
      {R"({"precision":2.5})", false},
      {R"({"additionalFields":null})", true},
      {R"({"additionalFields":{"a":1}})", false},
      {R"({"additionalFields":{"a":null}})", false},
      {R"({"additionalFields":"x"})", false},
      {R"({"pipsSize":"0.01"})", false},
  };
  for (const auto& r : inst) EXPECT_EQ(from_json_text<Instrument>(r.in).has_value(), r.ok) << r.in;

  // A numeric id becomes "123", and for the repeated "a" inside additionalFields the last value,
  // "3", is kept; the map holds its keys sorted.
  auto i = from_json_text<Instrument>(R"({"id":123,"additionalFields":{"b":"2","a":"1","a":"3"}})");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->id, "123");
  EXPECT_EQ(i->additional_fields, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

  auto m = from_json_text<AccountMetrics>(R"({"equity":null})");
  ASSERT_TRUE(m);
  // All twelve metric fields are written, null when absent, in this fixed order.
  EXPECT_EQ(to_json_text(*m),
            R"({"availableFunds":null,"openPl":null,"equity":null,"initialMargin":null,"maintenanceMargin":null,)"
            R"("netLiquidation":null,"cashWithoutLoan":null,"stockBuyingPower":null,"settledFunds":null,)"
            R"("dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null})");
  // For metrics a "NaN" string fails the read, unlike an order's quantity.
  EXPECT_FALSE(from_json_text<AccountMetrics>(R"({"equity":"NaN"})"));
}

TEST(Records, RepeatedKeys) {
  // Read from text, a repeated listed key fails the record; read from a tree, the last one wins.
  struct Row {
    const char* in;
    bool text_ok;
  };
  // Repeated listed fields fail text reading, even a repeated null and even inside a leg. Repeated
  // unknown keys, and repeats inside the free-form instruments object, are accepted.
  const Row rows[] = {
      {R"({"orderId":1,"orderId":2})", false},       {R"({"legs":[{"price":1,"price":2}]})", false},
      {R"({"account":null,"account":null})", false}, {R"({"other":1,"other":2})", true},
      {R"({"instruments":{"a":1,"a":2}})", true},
  };
  for (const auto& r : rows) {
    auto t = from_json_text<Order>(r.in);
    EXPECT_EQ(t.has_value(), r.text_ok) << r.in;
    if (!t) {
      EXPECT_NE(t.error().to_string().find("duplicate field"), std::string::npos) << t.error().to_string();
    }
    EXPECT_TRUE(from_json_value<Order>(json::parse(r.in))) << r.in;
  }
  // The parsed tree already holds a single orderId, so the tree reader sees only the value 2.
  auto o = from_json_value<Order>(json::parse(R"({"orderId":1,"orderId":2})"));
  EXPECT_EQ(o->order_id, "2");
  auto p = from_json_text<Position>(R"({"takeProfit":{"a":1,"a":2}})");
  ASSERT_TRUE(p);
  // In a free-form field read from text, the last of two repeated keys is the one kept.
  EXPECT_EQ(p->take_profit->json, R"({"a":2})");
}

TEST(Records, ListsAndErrors) {
  auto ok = list_from_json_text<Order>(R"([{"orderId":1},{"orderId":"2"}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].order_id, "2");

  auto bad = list_from_json_value<Order>(json::parse(R"([{"orderId":1},{"version":3.0}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
  // A failing element is named by its index in front of the field path, and the message gives the
  // JSON type found and the type expected.
  EXPECT_EQ(bad.error().to_string(), "JSON error: [1].version: invalid type: floating point `3.0`, expected i64");

  // A list reader rejects an object at the top level.
  EXPECT_FALSE(list_from_json_text<Order>("{}"));
  EXPECT_FALSE(from_json_text<Order>(R"({"orderId":1)"));     // truncated text
  EXPECT_FALSE(from_json_text<Order>(R"({"orderId":1} x)"));  // trailing text
  EXPECT_FALSE(from_json_text<Order>(std::string(200, '[') + std::string(200, ']')));
  std::string deep = R"({"instruments":)" + std::string(130, '[') + std::string(130, ']') + "}";
  // Nesting 130 deep fails even inside instruments, whose content is otherwise kept as it is, and
  // it fails for both readers.
  EXPECT_FALSE(from_json_text<Order>(deep));
  EXPECT_FALSE(from_json_value<Order>(json::parse(deep)));
}

TEST(Records, WriteOnlyRecords) {
  // An empty asset list is written as [], while a reset one is written as null.
  Account a{"77", std::nullopt, false, "CASH", std::vector<std::string>{}, "USD"};
  EXPECT_EQ(
      to_json_text(a),
      R"({"id":"77","accountCode":null,"paperMoney":false,"cashType":"CASH","tradeAssetTypes":[],"currency":"USD"})");
  a.trade_asset_types.reset();
  EXPECT_NE(to_json_text(a).find(R"("tradeAssetTypes":null)"), std::string::npos);

  ShortLocateRequest r{"L1", "GME", 100, "LOC", ShortLocateStatus::Quoted, std::nullopt, "2024-01-02T10:00:00Z"};
  // The status enum is written as an upper-case name, and an absent quote is written as null.
  EXPECT_EQ(to_json_text(r),
            R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"LOC","status":"QUOTED",)"
            R"("quote":null,"createdAt":"2024-01-02T10:00:00Z"})");
  // A present quote is written as a nested object, and a total cost of 1.0 keeps its decimal
  // point.
  r.quote = ShortLocateQuote{100, 0.01, 1.0, "2024-01-02T10:05:00Z"};
  r.status = ShortLocateStatus::Failed;
  EXPECT_EQ(
      to_json_text(r),
      R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"LOC","status":"FAILED",)"
      R"("quote":{"availableQuantity":100,"ratePerShare":0.01,"totalCost":1.0,"expiresAt":"2024-01-02T10:05:00Z"},)"
      R"("createdAt":"2024-01-02T10:00:00Z"})");

  PriceQuote q{"AAPL", 1.5, std::nan(""), std::numeric_limits<double>::infinity(), std::nullopt};
  // JSON has no NaN or infinity, so both are written as null, just as an absent timestamp is.
  EXPECT_EQ(to_json_text(q), R"({"symbol":"AAPL","bid":1.5,"ask":null,"last":null,"timestamp":null})");
  EXPECT_EQ(to_json_value(q), json::parse(to_json_text(q)));
}
