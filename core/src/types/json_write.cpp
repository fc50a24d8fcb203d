// Writing the broker records: JSON text in one pass, and key-sorted value trees.
#include <cmath>

#include <nlohmann/json.hpp>

#include "fields.hpp"
#include "tessiv_core/types/json.hpp"
#include <platform/text/utf8.hpp>

namespace tessiv_core {
namespace {

using nlohmann::json;

// ---- text form ----

template <class T>
void write_record(JsonWriter& w, const T& r);

// Streams each field as key then value into the JsonWriter, so output follows table order. The
// overload is chosen by the member's C++ type; the kind only matters for Nested.
struct TextField {
  JsonWriter& w;

  void value(const std::string& s, auto) { w.string(s); }
  // An empty optional still writes its key, with null as the value.
  void value(const std::optional<std::string>& s, auto) { s ? w.string(*s) : w.null(); }
  void value(const std::optional<std::int64_t>& v, auto) { v ? w.integer(*v) : w.null(); }
  void value(std::int64_t v, auto) { w.integer(v); }
  void value(const std::optional<std::int32_t>& v, auto) { v ? w.integer(*v) : w.null(); }
  void value(const std::optional<double>& v, auto) { v ? w.number(*v) : w.null(); }
  void value(double v, auto) { w.number(v); }
  void value(const std::optional<bool>& v, auto) { v ? w.boolean(*v) : w.null(); }
  // The stored text is inserted as is, without reparsing.
  void value(const std::optional<RawJson>& v, auto) { v ? w.raw(v->json) : w.null(); }
  void value(ShortLocateStatus s, auto) { w.string(to_json_name(s)); }
  void value(const std::optional<std::vector<std::string>>& v, auto) {
    if (!v) return w.null();
    w.begin_array();
    for (const auto& s : *v) w.string(s);
    w.end_array();
  }
  void value(const std::optional<std::map<std::string, std::string>>& v, auto) {
    if (!v) return w.null();
    w.begin_object();
    for (const auto& [k, s] : *v) {
      w.key(k);
      w.string(s);
    }
    w.end_object();
  }
  // Recurses through write_record with the nested type's own table.
  template <class R>
  void value(const std::optional<R>& v, fields::Nested) {
    v ? write_record(w, *v) : w.null();
  }
  template <class R>
  void value(const std::optional<std::vector<R>>& v, fields::Nested) {
    if (!v) return w.null();
    w.begin_array();
    for (const auto& r : *v) write_record(w, r);
    w.end_array();
  }

  template <class M, class K>
  void operator()(const char* key, const M& m, K kind, bool written = true) {
    // Read-only fields produce neither a key nor a value.
    if (!written) return;
    w.key(key);
    value(m, kind);
  }
};

template <class T>
void write_record(JsonWriter& w, const T& r) {
  w.begin_object();
  fields::Table<T>::visit(r, TextField{w});
  w.end_object();
}

// ---- value form ----

template <class T>
json value_record(const T& r);

// Invalid UTF-8 is sanitized before it goes into a json string, because the library's default dump
// throws on such a string.
json text_value(const std::string& s) {
  return platform::text::is_valid_utf8(s) ? json(s) : json(platform::text::sanitize_utf8(s));
}

// JSON has no NaN or infinity, so they become null.
json float_value(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// allow_exceptions false makes a parse failure return a discarded value instead of throwing; that
// value is replaced by null.
json raw_value(const RawJson& raw) {
  json v = json::parse(raw.json, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? json(nullptr) : v;
}

// Builds a json object, whose keys come out sorted regardless of table order. Read-only fields are
// omitted here too.
struct ValueField {
  json& obj;

  static json value(const std::string& s, auto) { return text_value(s); }
  static json value(const std::optional<std::string>& s, auto) { return s ? text_value(*s) : json(nullptr); }
  static json value(const std::optional<std::int64_t>& v, auto) { return v ? json(*v) : json(nullptr); }
  static json value(std::int64_t v, auto) { return json(v); }
  static json value(const std::optional<std::int32_t>& v, auto) { return v ? json(*v) : json(nullptr); }
  static json value(const std::optional<double>& v, auto) { return v ? float_value(*v) : json(nullptr); }
  static json value(double v, auto) { return float_value(v); }
  static json value(const std::optional<bool>& v, auto) { return v ? json(*v) : json(nullptr); }
  static json value(const std::optional<RawJson>& v, auto) { return v ? raw_value(*v) : json(nullptr); }
  static json value(ShortLocateStatus s, auto) { return json(std::string(to_json_name(s))); }
  static json value(const std::optional<std::vector<std::string>>& v, auto) {
    if (!v) return json(nullptr);
    json a = json::array();
    for (const auto& s : *v) a.push_back(text_value(s));
    return a;
  }
  static json value(const std::optional<std::map<std::string, std::string>>& v, auto) {
    if (!v) return json(nullptr);
    json o = json::object();
    // Keys are sanitized as well. Two keys that differ only in invalid bytes can become one, and
    // the later value wins.
    for (const auto& [k, s] : *v) o[platform::text::sanitize_utf8(k)] = text_value(s);
    return o;
  }
  template <class R>
  static json value(const std::optional<R>& v, fields::Nested) {
    return v ? value_record(*v) : json(nullptr);
  }
  template <class R>
  static json value(const std::optional<std::vector<R>>& v, fields::Nested) {
    if (!v) return json(nullptr);
    json a = json::array();
    for (const auto& r : *v) a.push_back(value_record(r));
    return a;
  }

  template <class M, class K>
  void operator()(const char* key, const M& m, K kind, bool written = true) {
    if (!written) return;
    obj[key] = value(m, kind);
  }
};

template <class T>
json value_record(const T& r) {
  json obj = json::object();
  fields::Table<T>::visit(r, ValueField{obj});
  return obj;
}

}  // namespace

// Defines the public write_json and to_json_value for each of the ten record types below.
#define TESSIV_RECORD_WRITERS(T)                                     \
  void write_json(JsonWriter& w, const T& v) { write_record(w, v); } \
  nlohmann::json to_json_value(const T& v) { return value_record(v); }

TESSIV_RECORD_WRITERS(Order)
TESSIV_RECORD_WRITERS(OrderLeg)
TESSIV_RECORD_WRITERS(Position)
TESSIV_RECORD_WRITERS(PositionKey)
TESSIV_RECORD_WRITERS(Instrument)
TESSIV_RECORD_WRITERS(Account)
TESSIV_RECORD_WRITERS(AccountMetrics)
TESSIV_RECORD_WRITERS(PriceQuote)
TESSIV_RECORD_WRITERS(ShortLocateRequest)
TESSIV_RECORD_WRITERS(ShortLocateQuote)

#undef TESSIV_RECORD_WRITERS

}  // namespace tessiv_core
