/*
 * Turns a JSON array of step objects into a Script for a relay to play. Each object becomes one
 * kind of step, chosen by the first of its keys found in a fixed order. Record steps are encoded
 * to their binary envelope form while parsing. Error messages name the failing place, such as
 * "step 3.bids[0]", and parse_script returns that text in place of a script when the read fails.
 * Hold steps register a named gate with the caller, which must open it later.
 */
#include "testkit/relay/script_file.hpp"

#include <nlohmann/json.hpp>

#include "testkit/json_file.hpp"
#include "testkit/relay/envelopes.hpp"

namespace testkit::relay {

namespace {

using json = nlohmann::json;
namespace jf = testkit::json_file;
using jf::integer;
using jf::number;
using jf::optional_text;
using jf::refuse;
using jf::text;

std::int32_t small(const json& o, const char* key, const std::string& where) {
  const auto v = integer(o, key, where);
  // The value is range-checked before narrowing, so a number wider than 32 bits is refused instead
  // of wrapping.
  if (v < INT32_MIN || v > INT32_MAX) refuse(where, std::string("\"") + key + "\" is out of range");
  return static_cast<std::int32_t>(v);
}

std::vector<env::Row> rows(const json& o, const char* key, const std::string& where) {
  std::vector<env::Row> out;
  const json& list = jf::array(o, key, where + "." + key);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& r = list[i];
    // The label carries the row index, so a bad second ask row in step 4 is reported as "step
    // 4.asks[1]".
    const std::string at = where + "." + key + "[" + std::to_string(i) + "]";
    if (!r.is_object()) refuse(at, "expected an object");
    out.push_back({small(r, "position", at), text(r, "side", at), number(r, "price", at), integer(r, "size", at),
                   optional_text(r, "exchange", at)});
  }
  return out;
}

std::string record(const json& r, std::uint64_t& seq, const std::string& where) {
  if (!r.is_object()) refuse(where, "a record is an object");
  // A record without "seq" takes the previous seq plus 1, and an explicit seq resets the count.
  // Records with no seq, then seq 10, then no seq get 1, 10 and 11.
  const std::uint64_t s = r.contains("seq") ? static_cast<std::uint64_t>(integer(r, "seq", where)) : seq + 1;
  seq = s;
  const std::string type = text(r, "type", where);
  const std::string symbol = text(r, "symbol", where);
  // Each type reads only its own fields; fields read with optional_text may be absent, and every
  // other named field is required.
  if (type == "depth") {
    return env::encode(env::Depth{s, symbol, small(r, "position", where), small(r, "operation", where),
                                  text(r, "side", where), number(r, "price", where), integer(r, "size", where),
                                  optional_text(r, "exchange", where)});
  }
  if (type == "trade") {
    return env::encode(env::Trade{s, symbol, text(r, "time", where), number(r, "price", where),
                                  integer(r, "size", where), optional_text(r, "exchange", where)});
  }
  if (type == "rt_volume") {
    return env::encode(env::RtVolume{s, symbol, number(r, "total_volume", where), number(r, "vwap", where)});
  }
  if (type == "contract_info") {
    return env::encode(env::ContractInfo{s, symbol, text(r, "long_name", where), text(r, "industry", where),
                                         text(r, "category", where)});
  }
  if (type == "snapshot") return env::encode(env::Snapshot{s, symbol, rows(r, "bids", where), rows(r, "asks", where)});
  if (type == "depth_status") return env::encode(env::DepthStatus{s, symbol, text(r, "message", where)});
  if (type == "luld") {
    return env::encode(env::Luld{s, symbol, number(r, "limit_up", where), number(r, "limit_down", where),
                                 optional_text(r, "indicator", where)});
  }
  refuse(where, "unknown record type \"" + type + "\"");
}

int count_of(const json& o, const char* key, const std::string& where) {
  const auto n = integer(o, key, where);
  // Used for repeat counts, expect counts and feed rates alike, so 0 or 2000000 is refused.
  if (n < 1 || n > 1'000'000) refuse(where, std::string("\"") + key + "\" must be 1 to 1000000");
  return static_cast<int>(n);
}

}  // namespace

tl::expected<Script, std::string> parse_script(std::string_view json_text, Gates* gates) {
  Script out;
  auto read = jf::parse(json_text, [&](const json& root) {
    if (!root.is_array()) refuse("script", "expected an array of steps");
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < root.size(); ++i) {
      const json& st = root[i];
      const std::string at = "step " + std::to_string(i + 1);
      if (!st.is_object()) refuse(at, "expected an object");
      // Only the first key found in this order counts, so an object holding both "record" and
      // "text" is a binary record step.
      if (st.contains("record")) {
        // "count" is read only for record steps; it sets how many times the same encoded bytes
        // repeat.
        const int n = st.contains("count") ? count_of(st, "count", at) : 1;
        out.push_back(binary(record(st["record"], seq, at), n));
      } else if (st.contains("expect")) {
        out.push_back(expect(count_of(st, "expect", at)));
      } else if (st.contains("text")) {
        out.push_back(text(text(st, "text", at)));
      } else if (st.contains("pause_ms")) {
        const auto ms = integer(st, "pause_ms", at);
        if (ms < 0 || ms > 86'400'000) refuse(at, "\"pause_ms\" must be 0 to 86400000");
        out.push_back(pause(std::chrono::milliseconds(ms)));
      } else if (st.contains("hold")) {
        // With no Gates list, nothing could open the gate, so the step is refused.
        if (!gates) refuse(at, "\"hold\" needs a program that opens its gate");
        // The gate starts closed. The caller receives the shared flag paired with the hold's name,
        // and setting it lets the relay go on.
        auto gate = std::make_shared<std::atomic<bool>>(false);
        gates->push_back({text(st, "hold", at), gate});
        out.push_back(hold(std::move(gate)));
      } else if (st.contains("auth")) {
        out.push_back(auth());
      } else if (st.contains("feed")) {
        out.push_back(feed(count_of(st, "feed", at)));
      } else if (st.contains("close")) {
        out.push_back(close(text(st, "close", at)));
      } else if (st.contains("drop")) {
        out.push_back(drop());
      } else {
        refuse(at, "no known step key");
      }
    }
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return out;
}

tl::expected<Script, std::string> load_script(const std::string& path, Gates* gates) {
  return jf::load(path, [gates](std::string_view text) { return parse_script(text, gates); });
}

}  // namespace testkit::relay
