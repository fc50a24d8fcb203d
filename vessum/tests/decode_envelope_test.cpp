/*
 * Checks decode_envelope, which turns one MessagePack payload into an L2Envelope or an error, case
 * by case. Each case writes a top-level map from a list of Entry key and value builders. Most
 * lists come from one valid depth or luld message through with, without and plus, so a case
 * differs from the valid form in one place. check decodes every payload and either compares it
 * with the expected envelope or requires an error with a non-empty message. The tests cover
 * payload shape, seq and type, key forms, field ranges and texts, other message kinds, snapshot
 * rows and every truncation.
 */
#include "mp.hpp"

#include "vessum/l2_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

using namespace vessum::l2_types;
using vessum_test::Mp;

namespace {

using Build = std::function<void(Mp&)>;

// Keys are builders too, so a case can write a key as bin, as a number or as raw bytes. Such keys
// have an empty name, so with and without never match them.
struct Entry {
  std::string name;  // for with()/without(); empty for keys that are not names
  Build key;
  Build value;
};

// Each builder captures its argument by value, so the returned function can run after this call
// has returned.
Build S(std::string s) {
  return [s](Mp& m) { m.str(s); };
}
Build B(std::string s) {
  return [s](Mp& m) { m.bin(s); };
}
Build Fix(std::uint8_t v) {
  return [v](Mp& m) { m.fix(v); };
}
Build U8(std::uint8_t v) {
  return [v](Mp& m) { m.u8(v); };
}
Build U16(std::uint16_t v) {
  return [v](Mp& m) { m.u16(v); };
}
Build U32(std::uint32_t v) {
  return [v](Mp& m) { m.u32(v); };
}
Build U64(std::uint64_t v) {
  return [v](Mp& m) { m.u64(v); };
}
Build I8(std::int8_t v) {
  return [v](Mp& m) { m.i8(v); };
}
Build I16(std::int16_t v) {
  return [v](Mp& m) { m.i16(v); };
}
Build I64(std::int64_t v) {
  return [v](Mp& m) { m.i64(v); };
}
Build F32(float v) {
  return [v](Mp& m) { m.f32(v); };
}
Build F64(double v) {
  return [v](Mp& m) { m.f64(v); };
}
Build Nil() {
  return [](Mp& m) { m.nil(); };
}
Build True() {
  return [](Mp& m) { m.boolean(true); };
}
// Writes bytes exactly as given, for forms the typed builders cannot write, such as 0xc1 or 0xff.
Build Raw(std::vector<std::uint8_t> b) {
  return [b](Mp& m) { m.b.insert(m.b.end(), b.begin(), b.end()); };
}
// A map holding an array that holds another map. Skipping an unknown key must step over this whole
// value, not just its first byte.
Build NestedMap() {
  return [](Mp& m) { m.map(2).str("a").arr(2).fix(1).map(1).str("x").nil().str("b").f64(1.5); };
}

// kv writes the name as a text key and records it for with and without; key_as records no name.
Entry kv(std::string name, Build v) { return {name, S(name), std::move(v)}; }
Entry key_as(Build key, Build v) { return {"", std::move(key), std::move(v)}; }

using Entries = std::vector<Entry>;

// Replaces the value of every entry with that name and keeps its place; an absent name leaves the
// list unchanged.
Entries with(Entries e, const std::string& name, Build v) {
  for (auto& x : e)
    if (x.name == name) x.value = std::move(v);
  return e;
}
Entries without(Entries e, const std::string& name) {
  std::erase_if(e, [&](const Entry& x) { return x.name == name; });
  return e;
}
// Appends at the end, so plus with a name already present yields a map holding that key twice.
Entries plus(Entries e, Entry x) {
  e.push_back(std::move(x));
  return e;
}

// The map header counts the entries exactly; each entry's key is followed by its value, in list
// order.
std::vector<std::uint8_t> encode(const Entries& e) {
  Mp m;
  m.map(static_cast<std::uint32_t>(e.size()));
  for (const auto& x : e) {
    x.key(m);
    x.value(m);
  }
  return m.b;
}

// The eight keys of a depth message without exchange, in the order the first PayloadShape case
// indexes them (5 is side, 7 is size).
Entries depth() {
  return {kv("seq", Fix(7)),       kv("type", S("depth")), kv("symbol", S("AAPL")), kv("position", Fix(3)),
          kv("operation", Fix(1)), kv("side", S("bid")),   kv("price", F64(10.5)),  kv("size", Fix(100))};
}
// What depth() decodes to: seq 7 unless given, and an empty exchange since depth() has none.
L2Envelope depth_env(std::uint64_t seq = 7) { return {seq, {L2Message::Depth{"AAPL", 3, 1, "bid", 10.5, 100, ""}}}; }
// Lets a case state only the Depth field it expects to differ.
L2Envelope depth_env_with(std::function<void(L2Message::Depth&)> f) {
  auto e = depth_env();
  f(std::get<L2Message::Depth>(e.message.kind));
  return e;
}

// limit_down is written as the integer 9 while luld_env expects 9.0, so integers are accepted
// there.
Entries luld() {
  return {kv("seq", Fix(1)), kv("type", S("luld")), kv("symbol", S("X")), kv("limit_up", F64(11.0)),
          kv("limit_down", Fix(9))};
}
// No indicator key decodes to nullopt.
L2Envelope luld_env(std::optional<std::string> indicator = std::nullopt) {
  return {1, {L2Message::Luld{"X", 11.0, 9.0, std::move(indicator)}}};
}

// A snapshot row as a map of its four named keys.
Build row_map(std::int32_t pos, std::string side, double price, std::int64_t size) {
  return [=](Mp& m) {
    m.map(4).str("position").i64(pos).str("side").str(side).str("price").f64(price).str("size").i64(size);
  };
}
Entries snapshot(Build bids, Build asks) {
  return {kv("seq", Fix(2)), kv("type", S("snapshot")), kv("symbol", S("X")), kv("bids", std::move(bids)),
          kv("asks", std::move(asks))};
}
L2Envelope snapshot_env(std::vector<SnapshotEntry> bids, std::vector<SnapshotEntry> asks) {
  return {2, {L2Message::Snapshot{"X", std::move(bids), std::move(asks)}}};
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> payload;
  std::optional<L2Envelope> expected;  // nullopt: a decode error
};

// ASSERT returns from check, so a case that fails it ends the loop. EXPECT lets the later cases
// run. r.error() is read only when r holds no value.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_envelope(c.payload);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

// Marks a case that must fail to decode.
constexpr auto none = std::nullopt;

TEST(DecodeEnvelope, PayloadShape) {
  auto good = encode(depth());
  // A complete map followed by three more bytes.
  auto trailing = good;
  trailing.insert(trailing.end(), {0xc1, 0xff, 0x00});
  Mp as_map16;
  as_map16.map16(8);
  // begin() + 1 skips the one-byte fixmap header of good, so the same eight entries follow a map
  // 16 header; likewise for map 32 below.
  as_map16.b.insert(as_map16.b.end(), good.begin() + 1, good.end());
  Mp as_map32;
  as_map32.map32(8);
  as_map32.b.insert(as_map32.b.end(), good.begin() + 1, good.end());
  Mp as_array;
  as_array.arr(3).fix(7).str("depth").str("AAPL");
  // The map 32 case holds one entry and then ends, so its count can never be met. The reserved
  // byte case puts 0xc1 as the value of an unknown key.
  check({
      {"all depth keys but exchange", good, depth_env()},
      {"keys in another order",
       encode({depth()[5], depth()[7], depth()[1], depth()[0], depth()[2], depth()[3], depth()[4], depth()[6]}),
       depth_env()},
      {"map 16", as_map16.b, depth_env()},
      {"map 32", as_map32.b, depth_env()},
      {"bytes after the map are ignored", trailing, depth_env()},
      {"array instead of map", as_array.b, none},
      {"string first", Mp{}.str("depth").b, none},
      {"number first", Mp{}.fix(1).b, none},
      {"nil first", Mp{}.nil().b, none},
      {"empty payload", {}, none},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 3), none},
      {"map 32 claiming 4 billion entries", Mp{}.map32(0xffffffff).str("seq").fix(1).b, none},
      {"reserved byte as a value", encode(plus(depth(), kv("junk", Raw({0xc1})))), none},
  });
}

// seq must appear exactly once as a non-negative integer; int 8 5 is taken but -1, floats and text
// are refused. Key names are case-sensitive, so "SEQ" is an unknown key and skipped.
TEST(DecodeEnvelope, SeqAndType) {
  // type is text or bin, matched case-sensitively. As a number it is taken only as fixint, uint 8
  // or uint 64: 0 selects depth and 6 luld, while 7 is refused. uint 16 and int 8 forms are
  // refused even for 0.
  check({
      {"missing seq", encode(without(depth(), "seq")), none},
      {"two seq", encode(plus(depth(), kv("seq", Fix(8)))), none},
      {"seq uint 64 max", encode(with(depth(), "seq", U64(std::numeric_limits<std::uint64_t>::max()))),
       depth_env(std::numeric_limits<std::uint64_t>::max())},
      {"seq uint 16", encode(with(depth(), "seq", U16(700))), depth_env(700)},
      {"seq int 8 positive", encode(with(depth(), "seq", I8(5))), depth_env(5)},
      {"seq int 8 -1", encode(with(depth(), "seq", I8(-1))), none},
      {"seq negative fixint", encode(with(depth(), "seq", Raw({0xff}))), none},
      {"seq float", encode(with(depth(), "seq", F64(7.0))), none},
      {"seq string", encode(with(depth(), "seq", S("7"))), none},
      {"seq key as bin", encode(plus(without(depth(), "seq"), key_as(B("seq"), Fix(7)))), depth_env()},
      {"seq key in capitals is just unknown", encode(plus(depth(), kv("SEQ", S("x")))), depth_env()},
      {"missing type", encode(without(depth(), "type")), none},
      {"two type", encode(plus(depth(), kv("type", S("depth")))), none},
      {"type in capitals", encode(with(depth(), "type", S("DEPTH"))), none},
      {"unknown type", encode(with(depth(), "type", S("quote"))), none},
      {"type as bin", encode(with(depth(), "type", B("depth"))), depth_env()},
      {"type key as bin", encode(plus(without(depth(), "type"), key_as(B("type"), S("depth")))), depth_env()},
      {"type as fixint 0", encode(with(depth(), "type", Fix(0))), depth_env()},
      {"type as uint 8 0", encode(with(depth(), "type", U8(0))), depth_env()},
      {"type as uint 64 0", encode(with(depth(), "type", U64(0))), depth_env()},
      {"type as uint 16 0", encode(with(depth(), "type", U16(0))), none},
      {"type as int 8 0", encode(with(depth(), "type", I8(0))), none},
      {"type number 7", encode(with(depth(), "type", Fix(7))), none},
      {"type number 6 selects luld", encode(with(luld(), "type", Fix(6))), luld_env()},
  });
}

// A key may be text, bin or a number in fixint, uint 8 or uint 64 form. Index 0 stands for symbol
// and 6 for exchange. An index past the last key is skipped with its value. An index naming a key
// already given counts as a repeat and is refused. Other key types are refused.
TEST(DecodeEnvelope, KeysOfTheMessage) {
  // Swaps the named symbol key for the given key form and keeps the value "AAPL".
  auto symbol_key = [](Build key) { return plus(without(depth(), "symbol"), key_as(std::move(key), S("AAPL"))); };
  check({
      {"unknown key with a nested map is skipped", encode(plus(depth(), kv("extra", NestedMap()))), depth_env()},
      {"unknown key with an array key", encode(plus(depth(), key_as(Raw({0x91, 0x01}), Nil()))), none},
      {"key given as bin", encode(symbol_key(B("symbol"))), depth_env()},
      {"key as fixint 0 (symbol)", encode(symbol_key(Fix(0))), depth_env()},
      {"key as uint 8 0", encode(symbol_key(U8(0))), depth_env()},
      {"key as uint 64 0", encode(symbol_key(U64(0))), depth_env()},
      {"key as uint 16 0", encode(symbol_key(U16(0))), none},
      {"key as uint 32 0", encode(symbol_key(U32(0))), none},
      {"key as int 8 0", encode(symbol_key(I8(0))), none},
      {"key as negative fixint", encode(plus(depth(), key_as(Raw({0xff}), Nil()))), none},
      {"key as float", encode(plus(depth(), key_as(F64(0), Nil()))), none},
      {"key as nil", encode(plus(depth(), key_as(Nil(), Nil()))), none},
      {"key as boolean", encode(plus(depth(), key_as(True(), Nil()))), none},
      {"index 6 is exchange", encode(plus(depth(), key_as(Fix(6), S("ARCA")))),
       depth_env_with([](auto& d) { d.exchange = "ARCA"; })},
      {"index past the last key is skipped", encode(plus(depth(), key_as(Fix(7), NestedMap()))), depth_env()},
      {"index key repeating a named key", encode(plus(depth(), key_as(Fix(1), Fix(4)))), none},
      {"repeated named key", encode(plus(depth(), kv("price", F64(1)))), none},
      {"missing required key", encode(without(depth(), "size")), none},
  });
}

// Price accepts integers and float 32. size must be an integer that fits int64, so 2^63 is refused
// while 2^63-1 and negatives pass. operation and position must fit int32. Text may be bin but must
// be valid UTF-8; nil is refused except for indicator, where nil means absent.
TEST(DecodeEnvelope, FieldValues) {
  check({
      {"price as integer 101", encode(with(depth(), "price", Fix(101))),
       depth_env_with([](auto& d) { d.price = 101.0; })},
      {"price as int 64 -5", encode(with(depth(), "price", I64(-5))), depth_env_with([](auto& d) { d.price = -5.0; })},
      {"price as float 32", encode(with(depth(), "price", F32(10.5f))), depth_env()},
      {"price nil", encode(with(depth(), "price", Nil())), none},
      {"price string", encode(with(depth(), "price", S("10.5"))), none},
      {"size as float 100.0", encode(with(depth(), "size", F64(100.0))), none},
      {"size uint 64 2^63", encode(with(depth(), "size", U64(1ull << 63))), none},
      {"size uint 64 2^63-1", encode(with(depth(), "size", U64((1ull << 63) - 1))),
       depth_env_with([](auto& d) { d.size = std::numeric_limits<std::int64_t>::max(); })},
      {"size negative", encode(with(depth(), "size", I16(-3))), depth_env_with([](auto& d) { d.size = -3; })},
      {"operation uint 32 2^31", encode(with(depth(), "operation", U32(1u << 31))), none},
      {"operation uint 32 2^31-1", encode(with(depth(), "operation", U32((1u << 31) - 1))),
       depth_env_with([](auto& d) { d.operation = std::numeric_limits<std::int32_t>::max(); })},
      {"position int 64 below int 32", encode(with(depth(), "position", I64(-(1ll << 31) - 1))), none},
      {"operation -1 kept as given", encode(with(depth(), "operation", Raw({0xff}))),
       depth_env_with([](auto& d) { d.operation = -1; })},
      {"text as bin", encode(with(depth(), "side", B("ask"))), depth_env_with([](auto& d) { d.side = "ask"; })},
      {"text with invalid UTF-8", encode(with(depth(), "symbol", S("\xff\xfe"))), none},
      {"text with an overlong form", encode(with(depth(), "symbol", S("\xc0\xaf"))), none},
      {"text with UTF-8", encode(with(depth(), "symbol", S("\xc3\xa9"))),
       depth_env_with([](auto& d) { d.symbol = "\xc3\xa9"; })},
      {"text nil", encode(with(depth(), "side", Nil())), none},
      {"exchange nil", encode(plus(depth(), kv("exchange", Nil()))), none},
      {"indicator absent", encode(luld()), luld_env()},
      {"indicator nil", encode(plus(luld(), kv("indicator", Nil()))), luld_env()},
      {"indicator text", encode(plus(luld(), kv("indicator", S("A")))), luld_env("A")},
      {"indicator number", encode(plus(luld(), kv("indicator", Fix(1)))), none},
  });
}

// Type may come before seq. total_volume written as uint 32 100000 decodes to 100000.0.
// contract_info without category is refused.
TEST(DecodeEnvelope, OtherKinds) {
  check({
      {"trade",
       encode({kv("type", S("trade")), kv("seq", Fix(3)), kv("symbol", S("X")), kv("time", S("09:30:00")),
               kv("price", F64(1.25)), kv("size", Fix(10)), kv("exchange", S("N"))}),
       L2Envelope{3, {L2Message::Trade{"X", "09:30:00", 1.25, 10, "N"}}}},
      {"rt_volume",
       encode({kv("seq", Fix(3)), kv("type", S("rt_volume")), kv("symbol", S("X")), kv("total_volume", U32(100000)),
               kv("vwap", F64(10.1))}),
       L2Envelope{3, {L2Message::RtVolume{"X", 100000.0, 10.1}}}},
      {"contract_info",
       encode({kv("seq", Fix(3)), kv("type", S("contract_info")), kv("symbol", S("X")), kv("long_name", S("X Corp")),
               kv("industry", S("Tech")), kv("category", S("SW"))}),
       L2Envelope{3, {L2Message::ContractInfo{"X", "X Corp", "Tech", "SW"}}}},
      {"depth_status",
       encode({kv("seq", Fix(3)), kv("type", S("depth_status")), kv("symbol", S("X")), kv("message", S("halted"))}),
       L2Envelope{3, {L2Message::DepthStatus{"X", "halted"}}}},
      {"contract_info missing category",
       encode({kv("seq", Fix(3)), kv("type", S("contract_info")), kv("symbol", S("X")), kv("long_name", S("X")),
               kv("industry", S("T"))}),
       none},
  });
}

TEST(DecodeEnvelope, SnapshotRows) {
  // Writes an array header of n items and then the body.
  auto arr_row = [](Build body, std::uint32_t n) {
    return [=](Mp& m) {
      m.arr(n);
      body(m);
    };
  };
  // Array rows hold position, side, price, size and optionally exchange. Row lengths 4 and 5
  // decode; 3 and 6 are refused.
  auto row4 = arr_row([](Mp& m) { m.fix(3).str("bid").f64(10.5).u16(200); }, 4);
  auto row5 = arr_row([](Mp& m) { m.fix(4).str("ask").fix(11).fix(1).str("ARCA"); }, 5);
  auto row3 = arr_row([](Mp& m) { m.fix(3).str("bid").f64(10.5); }, 3);
  auto row6 = arr_row([](Mp& m) { m.fix(3).str("bid").f64(10.5).fix(1).str("A").nil(); }, 6);
  // An array header with one count per row, then the rows.
  auto list = [](std::vector<Build> rows) {
    return [rows](Mp& m) {
      m.arr(static_cast<std::uint32_t>(rows.size()));
      for (auto& r : rows) r(m);
    };
  };
  // Traced: side "ask", unknown "seq" skipped, key 0 gives position 5, price 2, size 1, and key 4
  // gives exchange "X". That yields {5, "ask", 2, 1, "X"}.
  auto row_with_extra_key = [](Mp& m) {
    m.map(6).str("side").str("ask").str("seq").fix(9).fix(0).fix(5).str("price").f64(2).str("size").fix(1).fix(4).str(
        "X");
  };
  // A row's side is kept as written, even "ask" in the bids list.
  check({
      {"empty lists", encode(snapshot(list({}), list({}))), snapshot_env({}, {})},
      {"map rows",
       encode(snapshot(list({row_map(0, "bid", 10, 5), row_map(1, "ask", 9, 6)}), list({row_map(2, "ask", 11, 7)}))),
       snapshot_env({{0, "bid", 10, 5, ""}, {1, "ask", 9, 6, ""}}, {{2, "ask", 11, 7, ""}})},
      {"array rows of 4 and 5", encode(snapshot(list({row4}), list({row5}))),
       snapshot_env({{3, "bid", 10.5, 200, ""}}, {{4, "ask", 11, 1, "ARCA"}})},
      {"map row keyed by numbers, unknown names skipped", encode(snapshot(list({row_with_extra_key}), list({}))),
       snapshot_env({{5, "ask", 2, 1, "X"}}, {})},
      {"array row of 3", encode(snapshot(list({row3}), list({}))), none},
      {"array row of 6", encode(snapshot(list({}), list({row6}))), none},
      {"row that is a string", encode(snapshot(list({S("row")}), list({}))), none},
      {"bids not an array", encode(snapshot(row_map(0, "bid", 1, 1), list({}))), none},
      {"row missing size",
       encode(snapshot(list({[](Mp& m) { m.map(2).str("position").fix(0).str("side").str("bid"); }}), list({}))), none},
      {"row with a bad price",
       encode(snapshot(list({arr_row([](Mp& m) { m.fix(3).str("bid").nil().fix(1); }, 4)}), list({}))), none},
  });
}

}  // namespace

namespace {

// A valid snapshot with type written last and one 5-item row.
TEST(DecodeEnvelope, EveryTruncationIsAnError) {
  Mp good;
  good.map(5)
      .str("seq")
      .u64(9)
      .str("symbol")
      .str("X")
      .str("bids")
      .arr(1)
      .arr(5)
      .fix(0)
      .str("bid")
      .f64(1.5)
      .u16(300)
      .str("ARCA");
  good.str("asks").arr(0).str("type").str("snapshot");
  // The full payload must decode, or the loop below would prove nothing.
  ASSERT_TRUE(decode_envelope(good.b).has_value());
  // Every prefix shorter than the whole, the empty one included, must fail.
  for (std::size_t n = 0; n < good.b.size(); ++n)
    EXPECT_FALSE(decode_envelope(std::span(good.b.data(), n)).has_value()) << n;
}

}  // namespace
