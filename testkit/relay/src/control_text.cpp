/*
 * Reads the client's JSON control lines without throwing. parse turns invalid JSON or a non-object
 * into an empty object, and text_of gives a string field or an empty string, so each reader only
 * compares the "action" field.
 */
#include "control_text.hpp"

#include <nlohmann/json.hpp>

namespace testkit::relay::control {

namespace {

nlohmann::json parse(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  return v.is_object() ? v : nlohmann::json::object();
}

std::string text_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Subscribe> subscription(std::string_view text) {
  const auto v = parse(text);
  const auto action = text_of(v, "action");
  if (action != "subscribe" && action != "subscribe_l1") return std::nullopt;
  // level1 is set only for "subscribe_l1". A missing or non-string symbol comes out empty and is
  // refused below.
  Subscribe s{text_of(v, "symbol"), action == "subscribe_l1"};
  if (s.symbol.empty()) return std::nullopt;
  return s;
}

bool asks_for_bands(std::string_view text) { return text_of(parse(text), "action") == "subscribe_luld"; }

std::optional<std::string> api_key(std::string_view text) {
  const auto v = parse(text);
  if (text_of(v, "action") != "auth") return std::nullopt;
  return text_of(v, "api_key");
}

}  // namespace testkit::relay::control
