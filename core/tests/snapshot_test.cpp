/*
 * Checks the state snapshot writer. A sample AppState is built by applying broker events and must
 * serialize to text that matches a golden file byte for byte. The text and value forms must hold
 * equal values, both for a fresh state and for the sample. An invalid byte inside a string must be
 * replaced rather than making the value fail to dump. The sample covers absent fields, a NaN
 * figure, escaped quotes, nested maps and a short-locate request, so the golden file exercises
 * many encodings at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tessiv_core/snapshot.hpp"
#include "tessiv_core/types/json.hpp"
#include "test_paths.hpp"

using namespace tessiv_core;
using E = BrokerEvent;
using nlohmann::json;

namespace {

// Reads in binary so line endings are compared exactly; an unreadable file yields empty text,
// which GoldenText rejects before comparing.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A state built the way a connect and its first events build it.
AppState sample_state() {
  AppState s;
  s.set_connected(true);
  s.set_status("Connected");
  auto orders = list_from_json_text<Order>(
      R"([{"account":"A1","orderId":17,"version":2,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
      R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING",)"
      R"("price":190.5,"quantity":"NaN"}],"orderChainId":"C17","quantity":100,"limitPrice":190.5,)"
      R"("createdTime":1700000000000,"instruments":{"AAPL":{"id":1}}}])");
  auto positions = list_from_json_text<Position>(
      R"([{"uid":"u1","accountId":"A1","positionKey":{"instrumentId":1,"positionCode":"PC1"},"quantity":-50,)"
      R"("cost":9525.0,"takeProfit":{"price":180}}])");
  auto instruments = list_from_json_text<Instrument>(
      R"([{"id":1,"symbol":"AAPL","description":"Apple \"Inc\"","precision":2,"priceIncrement":0.01,)"
      R"("additionalFields":{"shortable":"true","borrow":"EASY"}}])");
  // All three parses must succeed; the events below take their contents.
  EXPECT_TRUE(orders && positions && instruments);
  // Positions and orders for A1 arrive before any account is known, so they are buffered; the
  // AccountsUpdated below makes A1 current and moves them into the shown lists.
  s.apply(E::PositionsUpdated{"A1", *positions});
  s.apply(E::OrdersUpdated{"A1", *orders});
  s.apply(E::InstrumentsUpdated{*instruments});
  Account a1{"A1", "ACC-1", true, "MARGIN", std::vector<std::string>{"STOCK", "OPTION"}, "USD"};
  // A2 carries only its id, so its optional fields appear as nulls in the snapshot.
  Account a2{"A2", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt};
  s.apply(E::AccountsUpdated{a1, {a1, a2}});
  AccountMetrics m;
  m.equity = 100000.0;
  // A NaN figure checks how the snapshot writes a non-finite number.
  m.open_pl = std::nan("");
  m.day_net_pl = -12.25;
  s.apply(E::MetricsUpdated{m, "A1"});
  s.apply(E::MetricsUpdated{AccountMetrics{}, "A2"});  // cached only
  // The MSFT quote carries only its first price, while the AAPL quote carries every field,
  // including a timestamp.
  s.apply(E::PriceUpdated{PriceQuote{"MSFT", 400.0, std::nullopt, std::nullopt, std::nullopt}});
  s.apply(E::PriceUpdated{PriceQuote{"AAPL", 190.25, 190.3, 190.27, 1700000000123}});
  s.apply(E::ShortLocateUpdated{ShortLocateRequest{"L1", "GME", 500, "LOCATOR", ShortLocateStatus::Quoted,
                                                   ShortLocateQuote{500, 0.02, 10.0, "2024-01-02T15:00:00Z"},
                                                   "2024-01-02T14:55:00Z"}});
  return s;
}

}  // namespace

TEST(Snapshot, GoldenText) {
  const std::string golden = read_file(std::string(TESSIV_TEST_DATA_DIR) + "/state_snapshot.json");
  ASSERT_FALSE(golden.empty());
  // snapshot_text ends without a newline, but the golden file ends with one.
  EXPECT_EQ(snapshot_text(sample_state()) + "\n", golden);
}

TEST(Snapshot, FormsAreEqualValues) {
  AppState fresh;
  // A fresh state writes keys in a fixed field order, with current_account first, rather than
  // sorted.
  EXPECT_EQ(snapshot_text(fresh),
            R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],"instruments":[],)"
            R"("prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[]})");
  for (const AppState& s : {fresh, sample_state()}) {
    const json value = snapshot_value(s);
    // Parsing the text must give the same value as snapshot_value, so both forms carry equal data
    // even though their key order differs.
    EXPECT_EQ(json::parse(snapshot_text(s)), value);
    // Value form: keys in byte order at the top level (and nlohmann keeps them so below).
    const std::string dumped = value.dump();
    EXPECT_EQ(dumped.rfind(R"({"accounts":)", 0), 0u) << dumped.substr(0, 40);
    // In the text form this order is reversed, so this check tells the value form apart from the
    // text form.
    EXPECT_LT(dumped.find(R"("connected":)"), dumped.find(R"("current_account":)"));
  }
}

TEST(Snapshot, InvalidUtf8IsReplacedNotFatal) {
  AppState s;
  // The explicit length of 4 keeps the trailing byte, which is not valid UTF-8.
  s.apply(E::PriceUpdated{PriceQuote{std::string("BAD\xff", 4), 1.0, std::nullopt, std::nullopt, std::nullopt}});
  const std::string text = snapshot_text(s);
  // The bad byte must appear replaced by the three-byte sequence inside the quoted symbol.
  EXPECT_NE(text.find("\"BAD\xef\xbf\xbd\""), std::string::npos);
  EXPECT_EQ(json::parse(text), snapshot_value(s));
  // With nlohmann's default handler, dump throws on invalid UTF-8, so the value must already hold
  // the replacement.
  EXPECT_NO_THROW(snapshot_value(s).dump());
}
