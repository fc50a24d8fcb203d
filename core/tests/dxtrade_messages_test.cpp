/*
 * Checks how push-stream envelopes are decoded into typed messages. Each table row gives an
 * envelope text, the one-line rendering of the decoded message, and the troubleshooting lines that
 * decoding writes to the push debug channel. decode() parses and converts the envelope; show()
 * renders the result using brief() and brief_list(); check() runs both under a DebugCapture, so
 * the captured lines come only from that one decode. When a body does not parse, the message comes
 * back as Unknown with its body kept, and most failure rows expect exactly that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/dxtrade/envelope.hpp"
#include "tessiv_core/dxtrade/messages.hpp"
#include "tessiv_core/types/json.hpp"

namespace dx = tessiv_core::dxtrade;
using nlohmann::json;

namespace {

// The record's JSON form without its null members, so table rows stay short.
template <class R>
std::string brief(const R& record) {
  // nlohmann dumps object members in sorted key order, which is why every expected string lists
  // its keys alphabetically whatever order the record declares them in.
  json v = tessiv_core::to_json_value(record);
  // Only the top level is pruned: erase returns the next iterator, so the loop advances only when
  // nothing was removed. Nested nulls stay, as the ORDERS row with a NaN leg quantity shows.
  for (auto it = v.begin(); it != v.end();) it = it->is_null() ? v.erase(it) : std::next(it);
  return v.dump();
}

template <class R>
std::string brief_list(const std::vector<R>& records) {
  // out.size() > 1 means something follows the opening bracket, so a comma goes before every
  // record but the first; an empty list gives "[]".
  std::string out = "[";
  for (const auto& r : records) out += (out.size() > 1 ? "," : "") + brief(r);
  return out + "]";
}

std::string brief_account(const dx::DxTradeAccount& a) {
  // The id is dumped raw, so a number, a string and null read as 4711, "A1" and null. It is
  // followed by the normalized form of a copy, in which those ids become "4711", "A1" and "", and
  // the row in AccountsAndMetrics checks both.
  return "id=" + a.id.dump() + " " + brief(dx::DxTradeAccount(a).into_normalized());
}

// One prefix per message kind, then its account id where it has one. Trades and Summaries keep
// their records in a member named quotes as well.
std::string show(const dx::DxTradeMessage& m) {
  using M = dx::DxTradeMessage;
  if (auto* v = std::get_if<M::Accounts>(&m.value)) {
    std::string out = "Accounts current=" + (v->current ? brief_account(*v->current) : std::string("none"));
    for (const auto& a : v->accounts) out += " | " + brief_account(a);
    return out;
  }
  if (auto* v = std::get_if<M::AccountSwitched>(&m.value)) return "AccountSwitched " + v->account_id;
  if (auto* v = std::get_if<M::AccountMetrics>(&m.value))
    return "AccountMetrics " + v->account_id + " " + brief(v->metrics);
  if (auto* v = std::get_if<M::Orders>(&m.value)) return "Orders " + v->account_id + " " + brief_list(v->orders);
  if (auto* v = std::get_if<M::Positions>(&m.value))
    return "Positions " + v->account_id + " " + brief_list(v->positions);
  if (auto* v = std::get_if<M::Instruments>(&m.value)) return "Instruments " + brief_list(v->instruments);
  if (auto* v = std::get_if<M::Quotes>(&m.value)) return "Quotes " + brief_list(v->quotes);
  if (auto* v = std::get_if<M::Trades>(&m.value)) return "Trades " + brief_list(v->quotes);
  if (auto* v = std::get_if<M::Summaries>(&m.value)) return "Summaries " + brief_list(v->quotes);
  if (auto* v = std::get_if<M::ShortLocateDestinations>(&m.value))
    return "Destinations " + json(v->destinations).dump();
  if (auto* v = std::get_if<M::ShortLocateUpdate>(&m.value)) return "LocateUpdate " + brief(v->request);
  if (auto* v = std::get_if<M::ShortLocateOrders>(&m.value)) return "LocateOrders " + brief_list(v->requests);
  // Every other kind has been handled above, so the message is taken to be Unknown. A missing body
  // dumps as null, giving "Unknown accounts null".
  const auto& u = std::get<M::Unknown>(m.value);
  return "Unknown " + u.type + " " + u.body.dump();
}

dx::DxTradeMessage decode(const std::string& envelope_text) {
  // A failed envelope is reported with its text, so the table row that caused it can be found.
  auto envelope = dx::read_envelope(envelope_text);
  EXPECT_TRUE(envelope.has_value()) << envelope_text;
  return std::move(*envelope).into_message();
}

struct Row {
  std::string envelope;
  std::string shown;
  // Troubleshooting lines; one ending in "*" only has to start with the text before it.
  std::vector<std::string> lines = {};
};

// The capture starts before decode, so a line logged during conversion counts against the row; a
// row without lines expects none at all.
void check(const Row& r) {
  SCOPED_TRACE(r.envelope);
  tessiv_core::DebugCapture capture(dx::push_debug());
  EXPECT_EQ(show(decode(r.envelope)), r.shown);
  // On a count mismatch the first captured line is printed, which usually says why the body did
  // not parse.
  ASSERT_EQ(capture.lines().size(), r.lines.size()) << (capture.lines().empty() ? "" : capture.lines()[0]);
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    const auto& want = r.lines[i];
    if (!want.empty() && want.back() == '*') {
      // rfind(prefix, 0) == 0 is a starts-with test: "[ws] Failed to parse QUOTE body: *" accepts
      // whatever parser message follows the colon.
      EXPECT_EQ(capture.lines()[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << capture.lines()[i];
    } else {
      EXPECT_EQ(capture.lines()[i], want);
    }
  }
}

}  // namespace

TEST(DxMessages, DispatchAndUnknown) {
  // The type is matched case-sensitively, so "accounts" is Unknown. Members beside type and body
  // are ignored. With a repeated key, the later value is the one kept: bid 2 rather than 1.
  const Row rows[] = {
      {R"({"type":"accounts"})", "Unknown accounts null"},
      {R"({"type":"NEWS","body":{"x":[1]}})", "Unknown NEWS {\"x\":[1]}"},
      {R"({"type":"QUOTE"})", "Unknown QUOTE null", {"[ws] Failed to parse QUOTE body: *"}},
      {R"({"type":"QUOTE","extra":{"a":1},"body":[]})", "Quotes []"},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"bid":2}]})", R"(Quotes [{"bid":2.0,"symbol":"A"}])"},
  };
  for (const auto& r : rows) check(r);
}

TEST(DxMessages, AccountsAndMetrics) {
  // Ids given as numbers become strings. ACCOUNT_SWITCHED takes its id from the body, not the
  // envelope, and a numeric body id gives an empty id without a failure line. ACCOUNT_METRICS with
  // allMetrics null or absent falls back to Unknown without logging, while an unparsable value
  // inside it logs.
  const Row rows[] = {
      {R"({"type":"ACCOUNTS","body":{}})", "Accounts current=none"},
      {R"({"type":"ACCOUNTS","accountId":9,"body":{"currentAccount":{"id":4711,"accountCode":"PA1","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":["STOCK"],"currency":"USD"},"availableAccounts":[{"id":"A1"},{"id":null,"tradeAssetTypes":null}]}})",
       R"(Accounts current=id=4711 {"accountCode":"PA1","cashType":"MARGIN","currency":"USD","id":"4711","paperMoney":true,"tradeAssetTypes":["STOCK"]} | id="A1" {"id":"A1"} | id=null {"id":""})"},
      {R"({"type":"ACCOUNTS","body":{"availableAccounts":null}})",
       "Unknown ACCOUNTS {\"availableAccounts\":null}",
       {"[ws] Failed to parse ACCOUNTS body: *"}},
      {R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"X"}]}})",
       "Unknown ACCOUNTS {\"availableAccounts\":[{\"accountCode\":\"X\"}]}",
       {"[ws] Failed to parse ACCOUNTS body: missing field `id`"}},
      {R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":1,"paperMoney":"true"}}})",
       "Unknown ACCOUNTS {\"currentAccount\":{\"id\":1,\"paperMoney\":\"true\"}}",
       {"[ws] Failed to parse ACCOUNTS body: *"}},
      {R"({"type":"ACCOUNT_SWITCHED","accountId":"X","body":{"accountId":"4711"}})",
       "AccountSwitched 4711",
       {"[ws] ACCOUNT_SWITCHED to 4711"}},
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":4711}})", "AccountSwitched ", {"[ws] ACCOUNT_SWITCHED to "}},
      {R"({"type":"ACCOUNT_SWITCHED"})", "AccountSwitched ", {"[ws] ACCOUNT_SWITCHED to "}},
      {R"({"type":"ACCOUNT_METRICS","accountId":4711,"body":{"allMetrics":{"equity":1000.5,"openPl":-2}}})",
       R"(AccountMetrics 4711 {"equity":1000.5,"openPl":-2.0})"},
      {R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{}}})", "AccountMetrics  {}"},
      {R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":null}})", "Unknown ACCOUNT_METRICS {\"allMetrics\":null}"},
      {R"({"type":"ACCOUNT_METRICS","body":{}})", "Unknown ACCOUNT_METRICS {}"},
      {R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"NaN"}}})",
       "Unknown ACCOUNT_METRICS {\"allMetrics\":{\"equity\":\"NaN\"}}",
       {"[ws] Failed to parse ACCOUNT_METRICS body: *"}},
  };
  for (const auto& r : rows) check(r);
}

TEST(DxMessages, OrdersAndPositions) {
  // Every ORDERS envelope logs its raw body before parsing, so even the failing rows expect this
  // line first, and the raw line shows keys sorted.
  const std::string raw = "[ws] ORDERS raw body: ";
  // Worked values. createdTime 3723500 ms is 3723.5 s, which is 01:02:03, and becomes issueTime. A
  // negative quantity gives side SELL, and a zero quantity gives BUY. lastFillTime 1000 wins over
  // modifiedTime 2000 for transactionTime; without it, modifiedTime is used. The envelope account
  // fills an absent account but not an empty one. An explicit side, issueTime or tif is kept. A
  // NaN leg quantity becomes null, while one bad order, such as version 1.5, fails the whole list.
  const Row rows[] = {
      {R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":5,"instruments":{"MSFT":{},"AAPL":{}},"quantity":-5,"timeInForce":"GTC","createdTime":3723500}]})",
       R"(Orders A1 [{"account":"A1","instrument":"AAPL","issueTime":"1970-01-01T01:02:03Z","orderId":"5","quantity":-5.0,"side":"SELL","tif":"GTC","timeInForce":"GTC"}])",
       {raw +
        R"([{"createdTime":3723500,"instruments":{"AAPL":{},"MSFT":{}},"orderId":5,"quantity":-5,"timeInForce":"GTC"}])"}},
      {R"({"type":"ORDERS","accountId":7,"body":[{"account":"","instruments":[],"quantity":0,"lastFillTime":1000,"modifiedTime":2000},{"instruments":{},"side":"BUY","quantity":-5,"issueTime":"own","modifiedTime":2000},{"tif":"DAY","timeInForce":"GTC"}]})",
       R"(Orders 7 [{"account":"","quantity":0.0,"side":"BUY","transactionTime":"1970-01-01T00:00:01Z"},{"account":"7","issueTime":"own","quantity":-5.0,"side":"BUY","transactionTime":"1970-01-01T00:00:02Z"},{"account":"7","tif":"DAY","timeInForce":"GTC"}])",
       {raw + "*"}},
      {R"({"type":"ORDERS","body":[{"orderId":"x","legs":[{"instrument":"AAPL","quantity":"NaN"}]}]})",
       R"(Orders  [{"legs":[{"averagePrice":null,"filledQuantity":null,"instrument":"AAPL","legRatio":null,"positionEffect":null,"price":null,"quantity":null,"remainingQuantity":null}],"orderId":"x"}])",
       {raw + "*"}},
      {R"({"type":"ORDERS","body":[]})", "Orders  []", {raw + "[]"}},
      {R"({"type":"ORDERS","body":{}})", "Unknown ORDERS {}", {raw + "{}", "[ws] Failed to parse ORDERS body: *"}},
      {R"({"type":"ORDERS","body":[{"orderId":1},{"version":1.5}]})",
       R"(Unknown ORDERS [{"orderId":1},{"version":1.5}])",
       {raw + "*", "[ws] Failed to parse ORDERS body: *"}},
      {R"({"type":"POSITIONS","accountId":"A1","body":[{"accountId":"A1","positionKey":{"instrumentId":77,"positionCode":"P1"},"quantity":-100,"costBasis":12.5}]})",
       R"(Positions A1 [{"accountId":"A1","costBasis":12.5,"positionKey":{"instrumentId":"77","positionCode":"P1"},"quantity":-100.0}])",
       {"[ws] POSITIONS raw body: *"}},
      {R"({"type":"POSITIONS","body":[]})", "Positions  []", {"[ws] POSITIONS raw body: []"}},
      {R"({"type":"POSITIONS","body":{"a":1}})",
       "Unknown POSITIONS {\"a\":1}",
       {"[ws] POSITIONS raw body: {\"a\":1}", "[ws] Failed to parse POSITIONS body: *"}},
  };
  for (const auto& r : rows) check(r);
}

TEST(DxMessages, MarketData) {
  // A quote without a symbol is dropped. markPrice is shown as last, and date becomes timestamp,
  // which must be a whole number, since 1e3 and 1.5 are both rejected. TRADE keeps only symbol,
  // last and time. A SUMMARY that parses still yields no records. Instrument ids become strings,
  // and a fractional precision is rejected.
  const Row rows[] = {
      {R"({"type":"QUOTE","body":[{"bid":1},{"symbol":"AAPL","bid":1.5,"markPrice":1.6}]})",
       R"(Quotes [{"bid":1.5,"last":1.6,"symbol":"AAPL"}])"},
      {R"({"type":"QUOTE","body":[{"symbol":"A","ask":2,"bid":null,"date":1700000000000}]})",
       R"(Quotes [{"ask":2.0,"symbol":"A","timestamp":1700000000000}])"},
      {R"({"type":"QUOTE","body":[{"symbol":"A","date":1e3}]})",
       R"(Unknown QUOTE [{"date":1000.0,"symbol":"A"}])",
       {"[ws] Failed to parse QUOTE body: *"}},
      {R"({"type":"QUOTE","body":[{"symbol":"A","date":1.5}]})",
       R"(Unknown QUOTE [{"date":1.5,"symbol":"A"}])",
       {"[ws] Failed to parse QUOTE body: *"}},
      {R"({"type":"QUOTE","body":[{"bid":"x"}]})",
       R"(Unknown QUOTE [{"bid":"x"}])",
       {"[ws] Failed to parse QUOTE body: *"}},
      {R"({"type":"TRADE","body":[{"symbol":"A","last":10.5,"volume":100,"time":5,"lastDirection":1}]})",
       R"(Trades [{"last":10.5,"symbol":"A","timestamp":5}])"},
      {R"({"type":"TRADE","body":[{"symbol":"A","lastDirection":"UP"}]})",
       R"(Unknown TRADE [{"lastDirection":"UP","symbol":"A"}])",
       {"[ws] Failed to parse TRADE body: *"}},
      {R"({"type":"TRADE","body":[]})", "Trades []"},
      {R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":2,"openInterest":4}]})", "Summaries []"},
      {R"({"type":"SUMMARY","body":[{"dayHigh":"2"}]})",
       R"(Unknown SUMMARY [{"dayHigh":"2"}])",
       {"[ws] Failed to parse SUMMARY body: *"}},
      {R"({"type":"INSTRUMENTS","body":[{"id":123,"symbol":"AAPL","precision":2,"additionalFields":{"borrow":"EASY"}}]})",
       R"(Instruments [{"additionalFields":{"borrow":"EASY"},"id":"123","precision":2,"symbol":"AAPL"}])"},
      {R"({"type":"INSTRUMENTS","body":[]})", "Instruments []"},
      {R"({"type":"INSTRUMENTS","body":{"id":1}})",
       R"(Unknown INSTRUMENTS {"id":1})",
       {"[ws] Failed to parse INSTRUMENTS body: *"}},
      {R"({"type":"INSTRUMENTS","body":[{"precision":2.5}]})",
       R"(Unknown INSTRUMENTS [{"precision":2.5}])",
       {"[ws] Failed to parse INSTRUMENTS body: *"}},
  };
  for (const auto& r : rows) check(r);
}

TEST(DxMessages, ShortLocates) {
  // Every SHORT_LOCATE_ORDER row logs this raw line first; the text after it varies, hence the
  // wildcard.
  const std::string order_raw = "[ws] SHORT_LOCATE_ORDER raw body: *";
  // Mappings shown: provider to destination, and offerQuantity, offerPrice and totalPrice to the
  // quote. An offerQuantity of 0 gives no quote. expiresIn is read as epoch milliseconds (2000
  // gives 00:00:02), with 0 giving "". States map by exact name, so REJECTED is FAILED while the
  // lowercase "rejected" is PENDING. For updates, rate 0.05 times quantity 200 gives totalCost
  // 10.0. availableQuantity and ratePerShare win over quantity and rate. An expiresAt text wins
  // over expirationTime. An update without any id fails conversion rather than parsing.
  const Row rows[] = {
      {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})", "Destinations []"},
      {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOCA","LOCB"]}})",
       R"(Destinations ["LOCA","LOCB"])"},
      {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":null}})",
       R"(Unknown SHORT_LOCATE_DESTINATIONS {"destinationCodes":null})",
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: *"}},
      {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["A",1]}})",
       R"(Unknown SHORT_LOCATE_DESTINATIONS {"destinationCodes":["A",1]})",
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: *"}},
      {R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":17,"state":"LOCATE_OFFER_RECEIVED","symbol":"GME","provider":"LOCA","requestedQuantity":100,"offerQuantity":100,"offerPrice":0.02,"totalPrice":2.5,"expiresIn":0,"createdTime":1000,"rejectReason":null}]})",
       R"(LocateOrders [{"createdAt":"1970-01-01T00:00:01Z","destination":"LOCA","id":"17","quote":{"availableQuantity":100,"expiresAt":"","ratePerShare":0.02,"totalCost":2.5},"requestedQuantity":100,"status":"QUOTED","symbol":"GME"}])",
       {order_raw}},
      {R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":-3,"state":"REJECTED","offerQuantity":0,"offerPrice":1,"createdTime":1000},{"orderId":4,"state":"rejected","offerQuantity":5,"expiresIn":2000,"createdTime":1000},{"orderId":5,"state":"LOCATE_FILLED","createdTime":1000}]})",
       R"(LocateOrders [{"createdAt":"1970-01-01T00:00:01Z","destination":"","id":"-3","requestedQuantity":0,"status":"FAILED","symbol":""},{"createdAt":"1970-01-01T00:00:01Z","destination":"","id":"4","quote":{"availableQuantity":5,"expiresAt":"1970-01-01T00:00:02Z","ratePerShare":0.0,"totalCost":0.0},"requestedQuantity":0,"status":"PENDING","symbol":""},{"createdAt":"1970-01-01T00:00:01Z","destination":"","id":"5","requestedQuantity":0,"status":"ACCEPTED","symbol":""}])",
       {order_raw}},
      {R"({"type":"SHORT_LOCATE_ORDER","body":[{"state":"EXPIRED"}]})",
       R"(Unknown SHORT_LOCATE_ORDER [{"state":"EXPIRED"}])",
       {order_raw, "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field `orderId`"}},
      {R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"symbol":null}]})",
       R"(Unknown SHORT_LOCATE_ORDER [{"orderId":1,"symbol":null}])",
       {order_raw, "[ws] Failed to parse SHORT_LOCATE_ORDER body: *"}},
      {R"({"type":"SHORT_LOCATE_UPDATE","body":{"requestId":"42","createdTime":0}})",
       R"(LocateUpdate {"createdAt":"1970-01-01T00:00:00Z","destination":"","id":"42","requestedQuantity":0,"status":"PENDING","symbol":""})",
       {"[ws] SHORT_LOCATE_UPDATE raw body: {\"createdTime\":0,\"requestId\":\"42\"}"}},
      {R"({"type":"SHORT_LOCATE_QUOTE","body":{"id":42}})",
       R"(Unknown SHORT_LOCATE_QUOTE {"id":42})",
       {"[ws] SHORT_LOCATE_QUOTE raw body: {\"id\":42}", "[ws] Failed to parse SHORT_LOCATE_QUOTE body: *"}},
      {R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"a","requestId":"b","status":"TIMEOUT","symbol":"GME","destination":"LOCA","createdTime":1000}})",
       R"(LocateUpdate {"createdAt":"1970-01-01T00:00:01Z","destination":"LOCA","id":"a","requestedQuantity":0,"status":"EXPIRED","symbol":"GME"})",
       {"[ws] SHORT_LOCATE_STATUS raw body: *"}},
      {R"({"type":"SHORT_LOCATE_REQUEST","body":{"id":"a","rate":0.05,"quantity":200,"createdTime":1000}})",
       R"(LocateUpdate {"createdAt":"1970-01-01T00:00:01Z","destination":"","id":"a","quote":{"availableQuantity":200,"expiresAt":"","ratePerShare":0.05,"totalCost":10.0},"requestedQuantity":200,"status":"PENDING","symbol":""})",
       {"[ws] SHORT_LOCATE_REQUEST raw body: *"}},
      {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"a","totalCost":5,"status":"OFFER","createdTime":1000}})",
       R"(LocateUpdate {"createdAt":"1970-01-01T00:00:01Z","destination":"","id":"a","requestedQuantity":0,"status":"QUOTED","symbol":""})",
       {"[ws] SHORT_LOCATE_UPDATE raw body: *"}},
      {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"a","requestedQuantity":10,"quantity":20,"availableQuantity":7,"ratePerShare":0.1,"rate":9,"totalCost":1.5,"expirationTime":-1500,"status":"REJECTED_BY_USER","createdTime":1000}})",
       R"(LocateUpdate {"createdAt":"1970-01-01T00:00:01Z","destination":"","id":"a","quote":{"availableQuantity":7,"expiresAt":"","ratePerShare":0.1,"totalCost":1.5},"requestedQuantity":10,"status":"DECLINED","symbol":""})",
       {"[ws] SHORT_LOCATE_UPDATE raw body: *"}},
      {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"a","rate":0.5,"expirationTime":-1000,"status":"ERROR","createdTime":1000}})",
       R"(LocateUpdate {"createdAt":"1970-01-01T00:00:01Z","destination":"","id":"a","quote":{"availableQuantity":0,"expiresAt":"1969-12-31T23:59:59Z","ratePerShare":0.5,"totalCost":0.0},"requestedQuantity":0,"status":"FAILED","symbol":""})",
       {"[ws] SHORT_LOCATE_UPDATE raw body: *"}},
      {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"a","availableQuantity":3,"expiresAt":"soon","expirationTime":-1000,"status":"FILLED","createdTime":1000}})",
       R"(LocateUpdate {"createdAt":"1970-01-01T00:00:01Z","destination":"","id":"a","quote":{"availableQuantity":3,"expiresAt":"soon","ratePerShare":0.0,"totalCost":0.0},"requestedQuantity":0,"status":"ACCEPTED","symbol":""})",
       {"[ws] SHORT_LOCATE_UPDATE raw body: *"}},
      {R"({"type":"SHORT_LOCATE_UPDATE","body":{"symbol":"GME"}})",
       R"(Unknown SHORT_LOCATE_UPDATE {"symbol":"GME"})",
       {"[ws] SHORT_LOCATE_UPDATE raw body: *",
        "[ws] Failed to convert SHORT_LOCATE_UPDATE body to ShortLocateRequest"}},
  };
  for (const auto& r : rows) check(r);
}

// "YYYY-MM-DDTHH:MM:SSZ" (no std::regex: GCC 12 warns inside it under the sanitizers).
static bool is_utc_seconds(const std::string& s) {
  // A 'd' in the shape stands for any digit; every other character must match literally, and the
  // length must match too.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// A SHORT_LOCATE_ORDER with createdTime 0, or a SHORT_LOCATE_UPDATE without createdTime, must give
// the broker event a current creation time instead of the epoch.
TEST(DxMessages, MissingCreationTimeIsNow) {
  for (const char* text : {R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"createdTime":0}]})",
                           R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"a"}})"}) {
    auto m = decode(text);
    auto events = std::move(m).into_broker_events();
    ASSERT_EQ(events.size(), 1u) << text;
    // std::get requires the single event to be ShortLocateUpdated; any other kind throws and fails
    // the test.
    const auto& created = std::get<tessiv_core::BrokerEvent::ShortLocateUpdated>(events[0].value).request.created_at;
    EXPECT_TRUE(is_utc_seconds(created)) << created;
    // Fixed-width UTC text sorts like time, so comparing strings against the literal bound checks
    // that the time is recent without parsing it.
    EXPECT_GE(created, "2024-01-01T00:00:00Z");
  }
}
