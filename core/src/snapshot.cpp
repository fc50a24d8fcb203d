/*
 * Renders the whole application state as one JSON object, either streamed as text through
 * JsonWriter or built as an nlohmann::json value. Both paths emit the same keys, with null for a
 * missing current account or metrics and a symbol-keyed object for prices. The value path passes
 * symbols and the status text through sanitize_utf8 before storing them.
 */
#include "tessiv_core/snapshot.hpp"

#include <nlohmann/json.hpp>

#include "tessiv_core/types/json.hpp"
#include <platform/text/utf8.hpp>

namespace tessiv_core {
namespace {

template <class T>
void write_list(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& v : list) write_json(w, v);
  w.end_array();
}

template <class T>
nlohmann::json value_list(const std::vector<T>& list) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& v : list) a.push_back(to_json_value(v));
  return a;
}

}  // namespace

void write_snapshot(JsonWriter& w, const AppState& s) {
  w.begin_object();
  w.key("current_account");
  // The conditional is used only for its effect: it writes either the account or JSON null after
  // the key.
  s.current_account() ? write_json(w, *s.current_account()) : w.null();
  w.key("accounts");
  write_list(w, s.accounts());
  w.key("metrics");
  s.metrics() ? write_json(w, *s.metrics()) : w.null();
  w.key("positions");
  write_list(w, s.positions());
  w.key("orders");
  write_list(w, s.orders());
  w.key("instruments");
  write_list(w, s.instruments());
  w.key("prices");
  w.begin_object();
  // Each quote is written as its symbol key followed by the quote, inside the object opened just
  // above.
  for (const auto& [symbol, quote] : s.prices()) {
    w.key(symbol);
    write_json(w, quote);
  }
  w.end_object();
  w.key("connected");
  w.boolean(s.connected());
  w.key("status");
  w.string(s.status());
  w.key("short_locate_requests");
  write_list(w, s.short_locate_requests());
  w.end_object();
}

std::string snapshot_text(const AppState& state) {
  std::string out;
  JsonWriter w(out);
  write_snapshot(w, state);
  return out;
}

nlohmann::json snapshot_value(const AppState& s) {
  using nlohmann::json;
  json v = json::object();
  // Absent values become explicit JSON nulls, so every key is present just as in the streamed
  // form.
  v["current_account"] = s.current_account() ? to_json_value(*s.current_account()) : json(nullptr);
  v["accounts"] = value_list(s.accounts());
  v["metrics"] = s.metrics() ? to_json_value(*s.metrics()) : json(nullptr);
  v["positions"] = value_list(s.positions());
  v["orders"] = value_list(s.orders());
  v["instruments"] = value_list(s.instruments());
  json prices = json::object();
  // Symbols become object keys after sanitizing. Two symbols that sanitize to the same text leave
  // only the quote assigned last.
  for (const auto& [symbol, quote] : s.prices()) prices[platform::text::sanitize_utf8(symbol)] = to_json_value(quote);
  v["prices"] = std::move(prices);
  v["connected"] = s.connected();
  v["status"] = platform::text::sanitize_utf8(s.status());
  v["short_locate_requests"] = value_list(s.short_locate_requests());
  return v;
}

}  // namespace tessiv_core
