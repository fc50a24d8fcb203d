// REST operations of a connected DXtrade session against the test platform.

#include <mutex>
#include <set>
#include <thread>

#include "dxtrade_fixture.hpp"
#include "tessiv_core/dxtrade/debug.hpp"

using namespace dxtest;
namespace dx = tessiv_core::dxtrade;
using tessiv_core::Error;

namespace {

class DxRestTest : public DxTradeTest {
 protected:
  // Always overwrites the accounts in the given options with 4711, 4712 and "A&B 1", so 4711,
  // listed first, is the account the tests expect as the stored one. Any replies or market already
  // in o are kept.
  std::shared_ptr<tessiv_core::BrokerHandle> handle_for(tk::PlatformOptions o = {}) {
    o.accounts = {"4711", "4712", "A&B 1"};
    start(o);
    auto s = connected();
    return s.handle;
  }
  // Returns every recorded request with that method and path, in arrival order. Tests use [0] for
  // the first call and back() for the latest.
  std::vector<tk::RecordedRequest> sent(const std::string& method, const std::string& path) {
    return platform->requests(method, path);
  }
};

// "gwt-uid-NNNN-<version-4 UUID>" (no std::regex: GCC 12 warns inside it under the sanitizers).
bool is_request_id(std::string_view s) {
  // Each '#' must be a decimal digit, each '*' a lowercase hex digit and '?' one of 8, 9, a or b.
  // Every other character must match itself. The shape is 49 characters long, so any other length
  // fails at once.
  static constexpr std::string_view shape = "gwt-uid-####-********-****-4***-?***-************";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Only lowercase hex counts, so an id written with capital letters fails the check.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    switch (shape[i]) {
      case '#':
        if (c < '0' || c > '9') return false;
        break;
      case '*':
        if (!hex) return false;
        break;
      case '?':
        if (std::string_view("89ab").find(c) == std::string_view::npos) return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

// The text of "requestId" in a JSON body (empty when there is none).
std::string request_id_of(const std::string& body) {
  static constexpr std::string_view key = R"("requestId":")";
  // Only the first occurrence is used, and the value runs to the next quote with no handling of
  // escaped quotes. An unterminated value also gives the empty string, which is_request_id
  // rejects.
  const auto at = body.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  const auto end = body.find('"', start);
  return end == std::string::npos ? std::string() : body.substr(start, end - start);
}

// The jar's Cookie line of a request: the last one.
std::string jar_cookie_of(const tk::RecordedRequest& r) {
  const auto all = r.header_values("Cookie");
  return all.empty() ? "<none>" : all.back();
}

}  // namespace

// With no scripted replies, one place_order must send the pre-check and the order with identical
// body and headers, then return the order's reply text.
TEST_F(DxRestTest, PlaceOrderSendsPreCheckThenOrder) {
  auto h = handle_for();
  // The capture starts here, so the lines written while connecting are not counted in got.
  tessiv_core::DebugCapture lines(dx::session_debug());
  auto r = h->place_order("AAPL", "SELL", "LIMIT", 100, 150.0, "DAY", std::nullopt, "12345");
  ASSERT_TRUE(r) << r.error().to_string();
  // The platform's default reply is "{}", and place_order returns the order response body
  // unchanged.
  EXPECT_EQ(*r, "{}");
  const auto pre = sent("POST", "/api/prospectiveMetrics/orders/single");
  const auto order = sent("POST", "/api/orders/single");
  ASSERT_EQ(pre.size(), 1u);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(pre[0].body, order[0].body);
  EXPECT_EQ(pre[0].headers, order[0].headers);
  const std::string body = order[0].body;
  const std::string id = request_id_of(body);
  ASSERT_TRUE(is_request_id(id)) << body;
  // The request id ends with the session's tracking id, the same value the
  // X-Atmosphere-tracking-id header carries below.
  EXPECT_TRUE(id.ends_with("-9b1f6c2e-4d3a-4f5b-8c7d-0e1f2a3b4c5d")) << id;
  // Characters 8 to 11 are the four digits after "gwt-uid-". The shape check already made them
  // digits, and these bounds add that the number has no leading zero.
  const int n = std::stoi(id.substr(8, 4));
  EXPECT_GE(n, 1000);
  EXPECT_LE(n, 9999);
  // Keys appear in sorted order. A SELL of 100 is sent as quantity -100, and the instrument text
  // "12345" becomes the number 12345 in the leg.
  EXPECT_EQ(
      body,
      R"({"accountId":"4711","directExchange":false,"legs":[{"instrumentId":12345,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":")" +
          id + R"(","timeInForce":"DAY"})");
  EXPECT_EQ(order[0].header("X-Atmosphere-tracking-id"),
            std::optional<std::string>("9b1f6c2e-4d3a-4f5b-8c7d-0e1f2a3b4c5d"));
  const auto got = lines.lines();
  ASSERT_EQ(got.size(), 4u);  // four lines per order, always written
  EXPECT_EQ(got[0], "[order] payload: " + body);
  EXPECT_EQ(got[1], "[order] POST " + platform->base_url() + "/api/prospectiveMetrics/orders/single (pre-check)");
  EXPECT_EQ(got[2], "[order] pre-check response: {}");
  EXPECT_EQ(got[3], "[order] POST " + platform->base_url() + "/api/orders/single (order)");
}

TEST_F(DxRestTest, OrderBodyFields) {
  tk::PlatformOptions o;
  // The pre-check always answers 500 here, so every row also proves that the order goes out after
  // a refused pre-check.
  o.replies["POST /api/prospectiveMetrics/orders/single"] = {tk::Reply{500, {}, "down", "text/plain"}};
  auto h = handle_for(o);
  // The capture only keeps the order debug lines out of the test output; nothing reads it.
  tessiv_core::DebugCapture quiet(dx::session_debug());
  // The quantity is negated only for the exact side "SELL": BUY -100 gives 100, "sell" 100 stays
  // 100, and SELL 0 gives -0.0. "+7" and "-3" become instrument ids 7 and -3, while "12a" leaves
  // instrumentId out. The MARKET row and the lowercase "limit" row show no limitPrice even though
  // a price is given; STOP_LIMIT carries one.
  struct Row {
    std::string side, type;
    double qty;
    std::optional<double> price;
    std::optional<std::string> effect, instrument;
    std::string expect;  // fragment of the body
  } rows[] = {
      {"BUY", "MARKET", -100, 1.5, std::nullopt, std::nullopt,
       R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,)"},
      {"sell", "limit", 100, 1.5, "CLOSING", "+7",
       R"("legs":[{"instrumentId":7,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"X"}],"orderSide":"sell","orderType":"limit","quantity":100,)"},
      {"SELL", "STOP_LIMIT", 2.5, 3.0, std::nullopt, "-3", R"("instrumentId":-3,)"},
      {"SELL", "STOP_LIMIT", 2.5, 3.0, std::nullopt, "-3",
       R"("limitPrice":3.0,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-2.5,)"},
      {"SELL", "MARKET", 0, std::nullopt, std::nullopt, "12a",
       R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"X"}],"orderSide":"SELL","orderType":"MARKET","quantity":-0.0,)"},
      {"BUY", "LIMIT", 0, std::nullopt, std::nullopt, "99999999999999999999", R"("orderType":"LIMIT","quantity":0.0,)"},
  };
  for (const auto& r : rows) {
    auto res = h->place_order("X", r.side, r.type, r.qty, r.price, "GTC", r.effect, r.instrument);
    ASSERT_TRUE(res) << res.error().to_string();
    // back() is the order this row just placed, since each iteration sends exactly one.
    const std::string body = sent("POST", "/api/orders/single").back().body;
    EXPECT_NE(body.find(r.expect), std::string::npos) << body;
  }
  // A refused pre-check is only reported; the order still goes out with the same body.
  EXPECT_EQ(sent("POST", "/api/prospectiveMetrics/orders/single").size(), std::size(rows));
}

// Quantities and prices that cannot be meant are refused before any request.
TEST_F(DxRestTest, AbsurdQuantityOrPriceIsRefused) {
  auto h = handle_for();
  tessiv_core::DebugCapture quiet(dx::session_debug());
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // Infinite, NaN, 1e300 and -(2^53 + 2) quantities, and NaN or negative-infinite prices, must
  // each fail with a Config error.
  struct Row {
    double qty;
    std::optional<double> price;
  } rows[] = {{inf, 1.0}, {nan, 1.0}, {1e300, 1.0}, {-9007199254740994.0, 1.0}, {10, nan}, {10, -inf}};
  for (const auto& r : rows) {
    auto res = h->place_order("X", "BUY", "LIMIT", r.qty, r.price, "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), Error::Kind::Config);
  }
  // No request of either kind went out for any refused row, so the check comes before the
  // pre-check.
  EXPECT_TRUE(sent("POST", "/api/orders/single").empty());
  EXPECT_TRUE(sent("POST", "/api/prospectiveMetrics/orders/single").empty());
  // 2^53 itself is accepted and written as an integer with no fractional part. The accepted bound
  // therefore lies between 2^53 and 2^53 + 2.
  EXPECT_TRUE(h->place_order("X", "BUY", "LIMIT", 9007199254740992.0, 1.0, "DAY", std::nullopt, std::nullopt));
  EXPECT_NE(sent("POST", "/api/orders/single").back().body.find(R"("quantity":9007199254740992,)"), std::string::npos);
}

TEST_F(DxRestTest, CancelCloseAndErrors) {
  tk::PlatformOptions o;
  // Replies for one route are handed out in turn: the first close gets 200 "closed" and the second
  // gets 409.
  o.replies["POST /api/positions/close"] = {tk::Reply{200, {}, "closed", "text/plain"},
                                            tk::Reply{409, {}, "no position", "text/plain"}};
  auto h = handle_for(o);
  auto c = h->cancel_order("A&B 1", "chain/7");
  ASSERT_TRUE(c);
  const auto del = sent("DELETE", "/api/orders/cancel");
  ASSERT_EQ(del.size(), 1u);
  // Account and chain id are percent-encoded into the query: '&' as %26, space as %20 and '/' as
  // %2F. The DELETE carries no body.
  EXPECT_EQ(del[0].query, "accountId=A%26B%201&orderChainId=chain%2F7");
  EXPECT_TRUE(del[0].body.empty());

  auto closed = h->close_position("POS-1", "AAPL");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, "closed");
  const std::string body = sent("POST", "/api/positions/close")[0].body;
  const std::string close_id = request_id_of(body);
  EXPECT_TRUE(is_request_id(close_id)) << body;
  // The close goes to the stored account 4711. Cancelling with "A&B 1" did not change the stored
  // account.
  EXPECT_EQ(body, R"({"positionKey":{"accountId":"4711","positionCode":"POS-1","symbol":"AAPL"},"requestId":")" +
                      close_id + R"("})");
  auto refused = h->close_position("POS-1", "AAPL");
  ASSERT_FALSE(refused);
  // A non-2xx reply becomes an HTTP error of the form "HTTP <status> from <url>: <body>".
  EXPECT_EQ(refused.error().to_string(),
            "HTTP error: HTTP 409 from " + platform->base_url() + "/api/positions/close: no position");
}

TEST_F(DxRestTest, LookupsAndGzip) {
  tk::PlatformOptions o;
  tk::Reply suggest{
      200,
      {},
      R"({"suggests":[{"id":123,"name":"AAPL","description":"","type":"STOCK"},{"id":"A1"},{"id":null}],"more":1})"};
  // The first suggest reply is gzip-encoded, so the search must decode it before parsing.
  suggest.gzip = true;
  // Three suggest replies are served in turn: the gzipped list, an object without suggests, and
  // one whose name is a number.
  o.replies["GET /api/suggest"] = {suggest, tk::Reply{200, {}, "{}"},
                                   tk::Reply{200, {}, R"({"suggests":[{"name":5}]})"}};
  o.replies["GET /api/instruments/info"] = {tk::Reply{200, {}, R"({"id":1,"symbol":"AAPL","precision":2})"}};
  auto h = handle_for(o);
  auto s = h->search_symbol("é &x");
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->size(), 3u);
  // The numeric id 123 comes back as the string "123". A string id is kept as it is, and a null id
  // leaves id empty.
  EXPECT_EQ((*s)[0], (tessiv_core::SymbolSuggest{"123", "AAPL", "", "STOCK"}));
  EXPECT_EQ((*s)[1].id, std::optional<std::string>("A1"));
  EXPECT_FALSE((*s)[2].id);
  // The search text is sent as UTF-8 and percent-encoded, including the space and the '&'.
  EXPECT_EQ(sent("GET", "/api/suggest")[0].query, "text=%C3%A9%20%26x");
  // "{}" parses as an empty result, not as an error.
  EXPECT_TRUE(h->search_symbol("a")->empty());
  auto bad = h->search_symbol("a");
  ASSERT_FALSE(bad);
  // A name that is not a string fails the whole search as an Io error whose text starts with
  // "Failed to read JSON: ".
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
  EXPECT_EQ(bad.error().text().rfind("Failed to read JSON: ", 0), 0u);

  auto info = h->get_instrument_info("BRK.B");
  ASSERT_TRUE(info) << info.error().to_string();
  // The returned symbol is whatever the reply holds, here AAPL for a request about BRK.B.
  EXPECT_EQ(info->symbol, std::optional<std::string>("AAPL"));
  // The '.' is not encoded, and two fixed parameters follow the symbol.
  EXPECT_EQ(sent("GET", "/api/instruments/info")[0].query, "symbol=BRK.B&timezoneOffset=-300&withExDividends=true");
  EXPECT_EQ(h->broker_name(), "dxtrade");
}

TEST_F(DxRestTest, SubscriptionsAndHistoryNeverFail) {
  tk::PlatformOptions o;
  o.replies["PUT /api/instruments/subscribeInstrumentSymbols"] = {tk::Reply{500, {}, "x"}};
  o.replies["POST /api/orders/historyToOrders"] = {tk::Reply{500, {}, "x"}};
  auto h = handle_for(o);
  tessiv_core::DebugCapture lines(dx::session_debug());
  // An empty list still sends both subscription requests, each with empty arrays.
  EXPECT_TRUE(h->subscribe_quotes({}));
  EXPECT_TRUE(h->subscribe_quotes({"AAPL", "MSFT"}));
  // Each subscribe_quotes call sends one PUT to subscribeInstrumentSymbols and one to marketdata,
  // so two calls give two of each.
  const auto first = sent("PUT", "/api/instruments/subscribeInstrumentSymbols");
  const auto second = sent("PUT", "/api/marketdata");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].body, R"({"instruments":[]})");
  EXPECT_EQ(second[0].body, R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
  EXPECT_EQ(first[1].body, R"({"instruments":["AAPL","MSFT"]})");
  EXPECT_EQ(second[1].body, R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})");
  // A negative from value is passed on unchanged, and the 500 reply still yields success.
  EXPECT_TRUE(h->request_order_history(-5, 1700000000000));
  EXPECT_EQ(sent("POST", "/api/orders/historyToOrders")[0].query, "from=-5&to=1700000000000");
  const auto got = lines.lines();
  // The debug lines checked here are: index 1, the first subscribe's failure; index 3, the
  // marketdata reply; index 9, the history failure.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[1].rfind("[instruments] subscribe failed: HTTP status 500", 0), 0u) << got[1];
  EXPECT_EQ(got[3], "[quotes] marketdata subscribe response: {}");
  EXPECT_EQ(got[9].rfind("[orders] historyToOrders failed: ", 0), 0u);
}

TEST_F(DxRestTest, ShortLocates) {
  tk::PlatformOptions o;
  // The first issue reply is 600 characters, longer than the debug line keeps. The second reply is
  // a 403.
  o.replies["POST /api/shortlocate/issue"] = {tk::Reply{200, {}, std::string(600, 'q')}, tk::Reply{403, {}, "no"}};
  auto h = handle_for(o);
  tessiv_core::DebugCapture lines(dx::session_debug());
  // A quantity of 0 is sent unchanged, and a 200 reply counts as success.
  EXPECT_TRUE(h->request_short_locate("GME", 0, "DEST-A"));
  auto refused = h->request_short_locate("GME", 0, "DEST-B");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("HTTP error: Short locate issue failed: HTTP status 403", 0), 0u)
      << refused.error().to_string();
  const auto issues = sent("POST", "/api/shortlocate/issue");
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].query, "accountId=4711&symbol=GME&quantity=0");
  EXPECT_EQ(issues[0].target, issues[1].target);  // the destination goes nowhere
  EXPECT_TRUE(h->accept_short_locate("L 1"));
  EXPECT_TRUE(h->decline_short_locate("L/2"));
  // accept names the id shortLocateOrderId and decline names it locateId. Both are percent-encoded
  // and both use the stored account.
  EXPECT_EQ(sent("POST", "/api/shortlocate/accept")[0].query, "accountId=4711&shortLocateOrderId=L%201");
  EXPECT_EQ(sent("POST", "/api/shortlocate/decline")[0].query, "accountId=4711&locateId=L%2F2");
  const auto got = lines.lines();
  ASSERT_EQ(got.size(), 6u);
  // The logged response is cut to its first 500 characters.
  EXPECT_EQ(got[1], "[sls] issue response: " + std::string(500, 'q'));
  EXPECT_EQ(got[3].rfind("[sls] issue failed: HTTP status 403", 0), 0u);
  // The accept line logs the full URL, query included, followed by "(accept)".
  EXPECT_EQ(got[4], "[sls] POST " + platform->base_url() +
                        "/api/shortlocate/accept?accountId=4711&shortLocateOrderId=L%201 (accept)");
}

// A refused switch is an error and leaves the stored account; a switch holds the jar, and the
// requests after it carry the cookies it set.
TEST_F(DxRestTest, AccountSwitch) {
  auto h = handle_for();
  // account_id() and cookies() belong to the DXtrade handle type, hence the downcast. For a handle
  // of any other type dynamic_cast gives a null pointer.
  auto* dxh = dynamic_cast<dx::DxTradeHandle*>(h.get());
  // The platform only knows its three accounts, so "nope" is refused with an HTTP error.
  auto refused = h->switch_account("nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Http);
  EXPECT_EQ(dxh->account_id(), std::optional<std::string>("4711"));
  ASSERT_TRUE(h->switch_account("A&B 1"));
  EXPECT_EQ(dxh->account_id(), std::optional<std::string>("A&B 1"));
  EXPECT_EQ(sent("POST", "/api/accounts/switch").back().query, "accountId=A%26B%201");
  // The DXTACCOUNT cookie holds the raw account id, not its percent-encoded form.
  EXPECT_EQ(dxh->cookies().cookies().at("DXTACCOUNT"), "A&B 1");
  ASSERT_TRUE(h->request_short_locate("X", 1, ""));
  // The short locate sent after the switch carries the new account.
  EXPECT_EQ(sent("POST", "/api/shortlocate/issue")[0].query_value("accountId"), std::optional<std::string>("A&B 1"));
}

// Commands run requests on several worker threads at once over one session: every request gets
// its own answer, the session's cookies go with each, and the connections are pooled (far fewer
// than the requests). Run under the sanitizer build too.
TEST_F(DxRestTest, ConcurrentCommandsShareOneSession) {
  // 8 threads × 20 rounds make 160 lookups. Each thread asks only for its own symbol, so an answer
  // delivered to the wrong thread shows up as a mismatch.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  tk::Market market;
  // One account, plus one instrument per thread: SYM0 with id 1000 up to SYM7 with id 1007.
  market.accounts.emplace_back().id = "4711";
  for (int i = 0; i < kThreads; ++i) {
    auto& instrument = market.instruments.emplace_back();
    instrument.id = 1000 + i;
    instrument.symbol = "SYM" + std::to_string(i);
    instrument.price = 10.0 + i;
  }
  tk::PlatformOptions o;
  o.market = std::move(market);
  o.push_scripts = {tk::PushScript{true, {}}};
  auto h = handle_for(o);
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string symbol = "SYM" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        std::string got;
        // Even rounds use instrument info and odd rounds use the search, so both routes run at the
        // same time.
        if (round % 2 == 0) {
          auto info = h->get_instrument_info(symbol);
          // On failure the error text is recorded instead, and it never equals the symbol.
          got = info ? info->symbol.value_or("<none>") : info.error().to_string();
        } else {
          auto found = h->search_symbol(symbol);
          got = !found ? found.error().to_string() : found->empty() ? "<none>" : found->front().symbol.value_or("<none>");
        }
        if (got != symbol) {
          // All workers share wrong, so every append is serialised by mu.
          std::lock_guard lock(mu);
          wrong.push_back(symbol + ": " + got);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // gtest only evaluates the streamed message when the check fails, so front() is reached only
  // when wrong is non-empty.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  std::set<std::size_t> connections;
  std::size_t lookups = 0;
  for (const auto& r : platform->requests()) {
    // Only the two lookup routes are counted; the requests made while connecting are skipped.
    if (r.path != "/api/instruments/info" && r.path != "/api/suggest") continue;
    ++lookups;
    connections.insert(r.connection);
    EXPECT_NE(jar_cookie_of(r).find("DXTSESSION="), std::string::npos);
  }
  EXPECT_EQ(lookups, std::size_t{kThreads * kRounds});
  // With 160 lookups the bound is 80 connections, so connections must be reused.
  EXPECT_LT(connections.size(), lookups / 2);
}

// A stalled platform ends in our own timeout instead of holding the caller.
TEST_F(DxRestTest, StalledReplyTimesOut) {
  tk::PlatformOptions o;
  tk::Reply stall;
  // A stalled reply never answers, so only the client-side total timeout can end the call.
  stall.stall = true;
  o.replies["GET /api/suggest"] = {stall};
  // Set on the fixture's options before handle_for builds the session.
  options.http_total_timeout = 400ms;
  auto h = handle_for(o);
  const auto t0 = std::chrono::steady_clock::now();
  auto s = h->search_symbol("x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::Http);
  EXPECT_NE(s.error().text().find("timed out"), std::string::npos) << s.error().text();
  // A loose bound far above the 400 ms limit. It proves the call returned, not how fast it did.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(DxRestTest, OversizedReplyIsRefused) {
  tk::PlatformOptions o;
  // The body is over 8192 bytes, more than twice the 4096-byte limit set below.
  o.replies["GET /api/suggest"] = {tk::Reply{200, {}, "{\"suggests\":[],\"pad\":\"" + std::string(8192, 'p') + "\"}"}};
  options.http_max_body_bytes = 4096;
  auto h = handle_for(o);
  auto s = h->search_symbol("x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Error::Kind::Http);
  EXPECT_NE(s.error().text().find("reply body exceeds the limit of 4096 bytes"), std::string::npos) << s.error().text();
}
