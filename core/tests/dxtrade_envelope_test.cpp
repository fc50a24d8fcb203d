/*
 * Checks read_envelope, which turns one JSON text into an envelope of type, accountId and body or
 * into a non-empty error, and value_to_string, which renders a JSON value as plain text. Each test
 * runs a table of inputs and compares every field of the result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessiv_core/dxtrade/envelope.hpp"

namespace dx = tessiv_core::dxtrade;
using nlohmann::json;

TEST(DxEnvelope, ReadingRules) {
  // One case: when reads is false the other fields go unused; otherwise account and body are the
  // expected JSON values, nullptr standing for a missing or null member.
  struct Row {
    const char* text;
    bool reads;
    const char* type;
    json account;
    json body;
  };
  // Surrounding white space and repeated unknown top-level keys are accepted, and a duplicate key
  // inside body keeps the last value. A repeated type, body or accountId is refused even with
  // equal values, as are a non-string or missing type, trailing text, a non-object top level,
  // invalid UTF-8 and empty input.
  const Row rows[] = {
      {R"({"type":"QUOTE","accountId":"A-7","body":[1]})", true, "QUOTE", "A-7", json::array({1})},
      {R"({"type":"QUOTE"})", true, "QUOTE", nullptr, nullptr},
      {R"({"type":"accounts","accountId":null,"body":null})", true, "accounts", nullptr, nullptr},
      {R"( {"extra":{"deep":[1]},"type":"X","extra":2} )", true, "X", nullptr, nullptr},
      {R"({"type":"X","body":{"bid":1,"bid":2}})", true, "X", nullptr, json{{"bid", 2}}},
      {R"({"type":"X","type":"Y"})", false, "", nullptr, nullptr},
      {R"({"type":"X","body":1,"body":2})", false, "", nullptr, nullptr},
      {R"({"type":"X","accountId":1,"accountId":1})", false, "", nullptr, nullptr},
      {R"({"type":7})", false, "", nullptr, nullptr},
      {R"({"body":{}})", false, "", nullptr, nullptr},
      {R"({"type":"X"} {"type":"Y"})", false, "", nullptr, nullptr},
      {R"({"type":"X"}x)", false, "", nullptr, nullptr},
      {R"(["type","X"])", false, "", nullptr, nullptr},
      {R"("X")", false, "", nullptr, nullptr},
      {"{\"type\":\"\xff\"}", false, "", nullptr, nullptr},
      {"", false, "", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto e = dx::read_envelope(r.text);
    ASSERT_EQ(e.has_value(), r.reads) << (e ? "" : e.error());
    if (!e) {
      EXPECT_FALSE(e.error().empty());
      continue;
    }
    EXPECT_EQ(e->type, r.type);
    EXPECT_EQ(e->accountId, r.account);
    EXPECT_EQ(e->body, r.body);
  }
}

TEST(DxEnvelope, DeepNestingIsRefused) {
  auto nested = [](int depth) {
    // Opens and closes depth arrays inside body; with the outer object the text nests depth + 1
    // levels, so kMaxEnvelopeDepth - 1 gives kMaxEnvelopeDepth levels.
    return R"({"type":"X","body":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(dx::read_envelope(nested(dx::kMaxEnvelopeDepth - 1)).has_value());
  auto refused = dx::read_envelope(nested(100000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("nesting"), std::string::npos);
}

TEST(DxEnvelope, ValueToString) {
  struct Row {
    const char* json_text;
    const char* text;
  };
  // Strings lose their quotes and null becomes empty; floating values keep a fraction, so 1.5e3
  // prints 1500.0; arrays and objects print compact with keys sorted; the largest unsigned 64-bit
  // value survives.
  const Row rows[] = {
      {"12345", "12345"},
      {"-7", "-7"},
      {R"("A-7")", "A-7"},
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {"1.5", "1.5"},
      {"2.0", "2.0"},
      {"1.5e3", "1500.0"},
      {"[1, 2]", "[1,2]"},
      {R"({"b":1, "a":[true]})", R"({"a":[true],"b":1})"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("é|x")", "é|x"},
  };
  for (const auto& r : rows) EXPECT_EQ(dx::value_to_string(json::parse(r.json_text)), r.text) << r.json_text;
}
