/*
 * Table tests for the JSON converters string_or_number, nan_as_none and epoch_ms_to_iso, and for
 * JsonWriter's number and string output. Each row pairs an input with the exact expected text or
 * optional value, and null pointers and JSON null map to nullopt.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tessiv_core/json_writer.hpp"
#include "tessiv_core/types/convert.hpp"

using nlohmann::json;

TEST(Converters, StringOrNumber) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  };
  // Integers keep their digits, floats always show a decimal point, 2^64 no longer fits an integer
  // and is written as a float, strings lose their quotes, and objects come back with their keys
  // sorted.
  const Row rows[] = {
      {R"("12345")", "12345"},
      {"12345", "12345"},
      {"-7", "-7"},
      {"12345.0", "12345.0"},
      {"1.5e3", "1500.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"true", "true"},
      {"[1,2]", "[1,2]"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {"null", std::nullopt},
  };
  for (const auto& r : rows) {
    const json v = json::parse(r.in);
    EXPECT_EQ(tessiv_core::string_or_number(&v), r.out) << r.in;
  }
  EXPECT_EQ(tessiv_core::string_or_number(nullptr), std::nullopt);
}

TEST(Converters, NanAsNone) {
  struct Row {
    const char* in;
    std::optional<double> out;
  };
  // Only a JSON number gives a value; strings, even numeric ones, and every other type give
  // nullopt.
  const Row rows[] = {
      {"12", 12.0},           {"-0.5", -0.5},         {R"("NaN")", std::nullopt}, {R"("12")", std::nullopt},
      {"true", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt},      {"{}", std::nullopt},
  };
  for (const auto& r : rows) {
    const json v = json::parse(r.in);
    EXPECT_EQ(tessiv_core::nan_as_none(&v), r.out) << r.in;
  }
  EXPECT_EQ(tessiv_core::nan_as_none(nullptr), std::nullopt);
}

TEST(Converters, EpochMsToIso) {
  struct Row {
    std::int64_t ms;
    const char* text;
  };
  // Sub-second parts are dropped (999 ms is still second 0), a negative value that is not a whole
  // second gives empty text, years past 9999 get a plus sign and years before 1 a minus sign, and
  // both int64 limits give empty text.
  const Row rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {1700000000000, "2023-11-14T22:13:20Z"},
      {1700000000999, "2023-11-14T22:13:20Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1500, ""},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
      {253402300800000, "+10000-01-01T00:00:00Z"},
      {-62135596800000, "0001-01-01T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {-62198755200000, "-0001-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& r : rows) EXPECT_EQ(tessiv_core::epoch_ms_to_iso(r.ms), r.text) << r.ms;
}

TEST(JsonWriter, FloatsAndStrings) {
  struct Row {
    double v;
    const char* text;
  };
  // Finite values always carry a decimal point or an exponent, switching to exponent form at 1e16;
  // NaN and infinity become null, since JSON has no number text for them.
  const Row rows[] = {
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {123456.789, "123456.789"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& r : rows) {
    std::string out;
    tessiv_core::JsonWriter w(out);
    w.number(r.v);
    EXPECT_EQ(out, r.text);
    // Each finite text must also parse back to exactly the same double.
    if (std::isfinite(r.v)) {
      EXPECT_EQ(json::parse(out).get<double>(), r.v) << out;
    }
  }
  std::string out;
  tessiv_core::JsonWriter w(out);
  w.begin_array();
  w.string("q\"\\\n\x01 \xc3\xa9");
  // The explicit length keeps the \xff byte, which is written as U+FFFD, the UTF-8 bytes EF BF BD.
  w.string(std::string("bad\xff", 4));
  w.end_array();
  EXPECT_EQ(out, "[\"q\\\"\\\\\\n\\u0001 \xc3\xa9\",\"bad\xef\xbf\xbd\"]");
}
