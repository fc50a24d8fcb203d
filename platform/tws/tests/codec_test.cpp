// The codec on its own: frames, refused fields, and every message kind decoded from frames the
// test TWS writes from the protocol's field lists.

#include <platform/tws/codec.hpp>
#include <testkit/tws/fake_tws.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace tws = platform::tws;
namespace wire = platform::tws::wire;
using testkit::tws::frame;

namespace {

// frame() puts a four-byte length in front of the fields, as the huge-length case below shows, so
// dropping those four bytes leaves the bare payload that wire::decode takes.
std::string payload_of(const testkit::tws::Fields& f) { return frame(f).substr(4); }

// Records a failure both when decoding errs and when it succeeds with no message, as an unknown
// kind does. It then returns a default Message, so a caller's std::get for another alternative
// throws instead of reading a value that was never decoded.
tws::Message decode_one(const testkit::tws::Fields& f) {
  auto d = wire::decode(payload_of(f));
  // error() is only formed when d holds no value; the ternary keeps the stream from touching
  // error() on success.
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
  EXPECT_TRUE(d && d->message.has_value());
  return d && d->message ? *d->message : tws::Message{};
}

}  // namespace

TEST(TwsFrames, CutterJoinsPiecesAndRefusesHugeLengths) {
  std::string two = frame({"9", "1", "42"}) + frame({"15", "1", "DU1"});
  wire::FrameCutter cut;
  std::vector<std::string> seen;
  // Feeding single bytes makes the cutter hold partial lengths and partial bodies, and join them
  // across many feed() calls.
  for (char c : two) {  // one byte at a time
    cut.feed(&c, 1);
    // next() gives an error, an empty optional meaning "need more bytes", or a whole frame. The
    // empty case breaks out so the next byte can be fed.
    while (auto f = cut.next()) {
      ASSERT_TRUE(f.has_value());
      if (!*f) break;
      seen.emplace_back(**f);
    }
  }
  // Both frames come out whole even though no call ever delivered more than one byte.
  ASSERT_EQ(seen.size(), 2u);
  // The cut frame has no length prefix left, and its fields come back in order with none dropped.
  EXPECT_EQ(wire::split_fields(seen[1]), (std::vector<std::string_view>{"15", "1", "DU1"}));

  wire::FrameCutter huge;
  // With no body bytes fed at all, the cutter must refuse on the length alone rather than wait for
  // 2^31 bytes.
  const char len[4] = {'\x80', 0, 0, 0};  // 2^31
  huge.feed(len, 4);
  auto r = huge.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, tws::ErrorKind::Protocol);
}

TEST(TwsFrames, WriterRefusesControlCharactersAndWritesUnsetAsEmpty) {
  // The (pointer, 5) constructor keeps the embedded NUL that a plain C-string constructor would
  // cut off. The other three carry a newline, 0x1f and 0x7f.
  for (std::string bad : {std::string("AA\0PL", 5), std::string("AAPL\n"), std::string("\x1f"), std::string("A\x7f")}) {
    auto f = wire::request_matching_symbols(1, bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_EQ(f.error().kind, tws::ErrorKind::InvalidArgument);
  }
  // The C-string argument stops at the NUL, so the symbol is set again below with all five bytes.
  // This checks that place_order refuses it as well.
  auto c = tws::stock_contract("AA\0PL");
  c.symbol = std::string("AA\0PL", 5);
  EXPECT_FALSE(wire::place_order(1, c, {}).has_value());

  wire::FrameWriter w;
  // An empty optional and NaN both become empty fields, true becomes "1", and non-ASCII UTF-8 text
  // is not taken for control characters.
  w.number(std::optional<double>{}).number(NAN).number(10.5).boolean(true).text("Ünïcode");
  auto out = std::move(w).finish();
  ASSERT_TRUE(out.has_value());
  // Each field ends in a NUL, so the two empty numbers leave just "\0\0".
  static const char expected[] =
      "\0\0"
      "10.5\0"
      "1\0"
      "Ünïcode";
  EXPECT_EQ(out->substr(4), std::string(expected, sizeof expected));  // the literal's own NUL ends the last field
}

TEST(TwsFrames, HandshakePrefix) {
  // "API\0", then a four-byte length of 9, then the 9 characters "v100..176": 4 + 4 + 9 = 17
  // bytes.
  EXPECT_EQ(wire::handshake_prefix(100, 176), std::string("API\0\0\0\0\x09v100..176", 17));
}

TEST(TwsDecode, ConnectionAndOrderMessages) {
  // Empty entries between commas and after the last comma are dropped, giving two accounts, not
  // four.
  auto accounts = std::get<tws::ManagedAccounts>(decode_one({"15", "1", "DU1,,DU2,"}));
  EXPECT_EQ(accounts.accounts, (std::vector<std::string>{"DU1", "DU2"}));
  EXPECT_EQ(std::get<tws::NextValidId>(decode_one({"9", "1", "77"})).order_id, 77);

  auto err = std::get<tws::Notice>(decode_one({"4", "2", "12", "202", "Order Canceled - reason:", ""}));
  EXPECT_EQ(err.id, 12);
  EXPECT_EQ(err.code, 202);
  EXPECT_EQ(err.message, "Order Canceled - reason:");

  auto st = std::get<tws::OrderStatusRecord>(
      decode_one({"3", "5", "Filled", "100", "0", "10.25", "99", "0", "10.25", "7", "", "1.7976931348623157E308"}));
  EXPECT_EQ(st.order_id, 5);
  EXPECT_EQ(st.status, "Filled");
  EXPECT_EQ(st.filled, 100);
  EXPECT_EQ(st.average_fill_price, 10.25);
  EXPECT_EQ(st.client_id, 7);
  EXPECT_EQ(st.market_cap_price, 0.0);

  testkit::tws::OpenOrderRow row{.order_id = 8,
                                 .contract_id = 265598,
                                 .symbol = "AAPL",
                                 .action = "SSHORT",
                                 .quantity = "12.5",
                                 .order_type = "STP LMT",
                                 .limit_price = "101.5",
                                 .time_in_force = "GTC",
                                 .account = "DU222",
                                 .status = "PreSubmitted",
                                 .client_id = 3,
                                 .perm_id = 1234567};
  auto oo = std::get<tws::OpenOrderRecord>(decode_one(testkit::tws::FakeTws::open_order_fields(row)));
  EXPECT_EQ(oo.order_id, 8);
  EXPECT_EQ(oo.contract.contract_id, 265598);
  EXPECT_EQ(oo.contract.symbol, "AAPL");
  EXPECT_EQ(oo.action, "SSHORT");
  EXPECT_EQ(oo.total_quantity, 12.5);
  EXPECT_EQ(oo.order_type, "STP LMT");
  EXPECT_EQ(oo.limit_price, 101.5);
  EXPECT_EQ(oo.time_in_force, "GTC");
  EXPECT_EQ(oo.account, "DU222");
  EXPECT_EQ(oo.status, "PreSubmitted");
  EXPECT_EQ(oo.client_id, 3);
  EXPECT_EQ(oo.perm_id, 1234567);
  EXPECT_FALSE(oo.commission.has_value());  // the largest double: unset

  // An empty limit-price field decodes to an unset optional rather than 0.
  row.limit_price.clear();
  EXPECT_FALSE(std::get<tws::OpenOrderRecord>(decode_one(testkit::tws::FakeTws::open_order_fields(row))).limit_price);

  auto pos = std::get<tws::PositionRecord>(decode_one(
      {"61", "3", "DU1", "42", "MSFT", "STK", "", "0", "", "", "NASDAQ", "USD", "MSFT", "NMS", "-100", "10.5"}));
  EXPECT_EQ(pos.account, "DU1");
  EXPECT_EQ(pos.contract.contract_id, 42);
  EXPECT_EQ(pos.position, -100);
  EXPECT_EQ(pos.average_cost, 10.5);
  // Version 1 carries neither trading class nor average cost.
  auto old = std::get<tws::PositionRecord>(
      decode_one({"61", "1", "DU1", "42", "MSFT", "STK", "", "0", "", "", "NASDAQ", "USD", "MSFT", "7"}));
  EXPECT_EQ(old.position, 7);
  EXPECT_EQ(old.average_cost, 0);
}

TEST(TwsDecode, MarketDataMessages) {
  auto d = std::get<tws::DepthRow>(decode_one({"12", "1", "5", "3", "1", "1", "10.5", "200"}));
  EXPECT_FALSE(d.level2);
  EXPECT_EQ(d.position, 3);
  EXPECT_EQ(d.side, 1);
  // The level-2 row adds a market maker, takes a fractional size of 12.9, and its final "1" sets
  // smart_depth.
  auto l2 = std::get<tws::DepthRow>(decode_one({"13", "1", "5", "0", "ARCA", "2", "0", "10.6", "12.9", "1"}));
  EXPECT_TRUE(l2.level2);
  EXPECT_EQ(l2.market_maker, "ARCA");
  EXPECT_EQ(l2.operation, 2);
  EXPECT_EQ(l2.size, 12.9);
  EXPECT_TRUE(l2.smart_depth);

  // Type 2 maps to "AllLast". The attribute mask 3 sets its two low bits, giving both past_limit
  // and unreported.
  auto t = std::get<tws::TradeTick>(decode_one({"99", "6", "2", "1700000000", "10.5", "300", "3", "NYSE", "@"}));
  EXPECT_EQ(t.kind, "AllLast");
  EXPECT_EQ(t.time, 1700000000);
  EXPECT_TRUE(t.past_limit);
  EXPECT_TRUE(t.unreported);
  EXPECT_EQ(t.exchange, "NYSE");
  EXPECT_EQ(t.special_conditions, "@");

  auto size = std::get<tws::MarketTick>(decode_one({"2", "6", "7", "8", "800"}));
  EXPECT_EQ(size.kind, tws::MarketTick::Kind::Size);
  EXPECT_EQ(size.tick_type, 8);
  EXPECT_EQ(size.size, 800);
  // The string tick's value stays one unsplit text, semicolons included.
  auto rt = std::get<tws::MarketTick>(decode_one({"46", "6", "7", "48", "12.5;100;123;800;12.47;true"}));
  EXPECT_EQ(rt.text, "12.5;100;123;800;12.47;true");

  // Both the largest double and an empty field leave the optional unset.
  auto pnl = std::get<tws::PnlUpdate>(decode_one({"94", "3", "-12.5", "1.7976931348623157E308", ""}));
  EXPECT_EQ(pnl.daily, -12.5);
  EXPECT_FALSE(pnl.unrealized);
  EXPECT_FALSE(pnl.realized);

  auto sym = std::get<tws::SymbolMatches>(
      decode_one({"79",        "4", "2", "1",    "AAPL", "STK",  "NASDAQ", "USD", "2", "OPT", "WAR",
                  "APPLE INC", "",  "2", "AAPX", "OPT",  "CBOE", "USD",    "0",   "",  "e1"}));
  ASSERT_EQ(sym.matches.size(), 2u);
  EXPECT_EQ(sym.matches[0].derivative_security_types, (std::vector<std::string>{"OPT", "WAR"}));
  EXPECT_EQ(sym.matches[0].description, "APPLE INC");
  EXPECT_EQ(sym.matches[1].issuer_id, "e1");
}

TEST(TwsDecode, UnknownKindsAreSkippedAndBadMessagesRefused) {
  // An unknown message id is not an error: decoding succeeds and holds no message.
  auto unknown = wire::decode(payload_of({"999", "1", "whatever"}));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->message.has_value());

  struct Case {
    const char* name;
    testkit::tws::Fields fields;
  };
  // 99999999999 exceeds a 32-bit int, and the counts 1000000 and -1 must be refused before any
  // fields are read for them.
  const Case bad[] = {
      {"letters in an integer", {"12", "1", "x", "0", "0", "0", "1", "1"}}, {"fields missing", {"12", "1", "5"}},
      {"count beyond the fields", {"79", "1", "1000000", "1", "AAPL"}},     {"negative count", {"79", "1", "-1"}},
      {"request id out of range", {"94", "99999999999", "1", "", ""}},      {"no message id", {"x"}},
  };
  for (const auto& c : bad) {
    auto r = wire::decode(payload_of(c.fields));
    EXPECT_FALSE(r.has_value()) << c.name;
  }
}

TEST(TwsRecords, SecurityKindNames) {
  // Unknown codes, the empty code included, map to Other with the code quoted.
  const std::pair<const char*, const char*> rows[] = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"},     {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"},     {"WAR", "Warrant"},
      {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},      {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},         {"X", "Other(\"X\")"}, {"", "Other(\"\")"}};
  for (auto [code, name] : rows) EXPECT_EQ(tws::security_kind_name(code), name) << code;
}
