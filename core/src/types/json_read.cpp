// Reading the broker records from JSON text and from parsed value trees.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "fields.hpp"
#include "tessiv_core/types/convert.hpp"
#include "tessiv_core/types/json.hpp"

namespace tessiv_core {
namespace {

using nlohmann::json;

// Deepest nesting of arrays and objects accepted.
constexpr int kMaxDepth = 128;

// Parsing text marks every object that repeated a key with this member: a list of the repeated
// keys. The name holds a byte that is never valid UTF-8, so no parsed key can collide with it.
const std::string kRepeatedKeys =
    "\xff"
    "repeated-keys";

// Thrown from the parser callback to abort an over-deep parse. read_text catches it separately
// from the library's own exceptions.
struct TooDeep {};

// Keeps a stack with one key set and one repeat list per open object, so nested objects track
// their keys apart. When an object ends, its repeats are stored inside it under kRepeatedKeys. For
// `{"a":1,"a":2}` the result holds a single `a` plus the mark ["a"].
json parse_marking_repeats(std::string_view text) {
  std::vector<std::unordered_set<std::string>> seen;
  std::vector<std::vector<std::string>> repeated;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        // Refuses to open a container at or beyond kMaxDepth as the parser counts depth. Deep text
        // therefore fails before the tree is built.
        if (depth >= kMaxDepth) throw TooDeep{};
        seen.emplace_back();
        repeated.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        // insert reports false for the second and later occurrences. A key seen three times is
        // listed twice.
        if (!seen.back().insert(k).second) repeated.back().push_back(k);
        break;
      }
      case json::parse_event_t::object_end:
        // The mark is written into the parsed tree itself. Only a Reader with from_text set knows
        // to skip it.
        if (!repeated.back().empty()) parsed[kRepeatedKeys] = repeated.back();
        seen.pop_back();
        repeated.pop_back();
        break;
      default:
        break;
    }
    // Returning true keeps every value; the callback only observes and marks.
    return true;
  };
  return json::parse(text.begin(), text.end(), cb);
}

// Words a value for error messages. Strings are dumped with invalid UTF-8 replaced, so the dump
// cannot throw on them.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// True when v nests at most `left` levels of containers. Scalars always pass. For [[1]] with left
// 1, the inner array is reached with 0 and fails.
bool depth_within(const json& v, int left) {
  if (!v.is_structured()) return true;
  if (left == 0) return false;
  for (const auto& e : v) {
    if (!depth_within(e, left - 1)) return false;
  }
  return true;
}

// A copy of `v` without the repeated-key marks.
json unmarked(const json& v) {
  if (v.is_object()) {
    json o = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Recurses, so marks are removed at every level, not just at the top.
      if (it.key() != kRepeatedKeys) o[it.key()] = unmarked(it.value());
    }
    return o;
  }
  if (v.is_array()) {
    json a = json::array();
    for (const auto& e : v) a.push_back(unmarked(e));
    return a;
  }
  return v;
}

// Each read overload records the failure through fail and returns false. record stops at the first
// failing field, so `error` holds one message.
struct Reader {
  bool from_text;  // the tree carries repeated-key marks
  std::string error;

  bool fail(const std::string& path, const std::string& what) {
    // An empty path is the top-level value, so the message carries no prefix.
    error = path.empty() ? what : path + ": " + what;
    return false;
  }
  bool wrong_type(const std::string& path, const json& v, const char* expected) {
    return fail(path, "invalid type: " + describe(v) + ", expected " + expected);
  }

  bool read(const json* v, std::optional<std::string>& out, fields::Text, const std::string& path) {
    // Absent and null are treated alike: the member is reset.
    if (!v || v->is_null()) return out.reset(), true;
    if (!v->is_string()) return wrong_type(path, *v, "a string");
    out = v->get_ref<const std::string&>();
    return true;
  }
  // Never fails; string_or_number decides what absence or any JSON type becomes.
  bool read(const json* v, std::optional<std::string>& out, fields::StrOrNum, const std::string&) {
    out = string_or_number(v);
    return true;
  }
  bool read(const json* v, std::optional<double>& out, fields::Lenient, const std::string&) {
    out = nan_as_none(v);
    return true;
  }
  bool read(const json* v, std::optional<std::int64_t>& out, fields::Int, const std::string& path) {
    if (!v || v->is_null()) return out.reset(), true;
    // A non-negative integer may be held as unsigned. Values above INT64_MAX, such as
    // 9223372036854775808, are refused as "invalid value" instead of wrapping.
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(path, "invalid value: " + describe(*v) + ", expected i64");
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
      return true;
    }
    // Floats such as 1.5 are not integers and fall through to the type error.
    if (v->is_number_integer()) return out = v->get<std::int64_t>(), true;
    return wrong_type(path, *v, "i64");
  }
  bool read(const json* v, std::optional<std::int32_t>& out, fields::SmallInt, const std::string& path) {
    if (!v || v->is_null()) return out.reset(), true;
    if (!v->is_number_integer()) return wrong_type(path, *v, "i32");
    // is_number_integer also holds for unsigned values, so both kinds reach this check. Unsigned
    // values are compared as unsigned so a huge one is not converted to a negative number.
    // 2147483648 fails; -2147483648 fits.
    const bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <=
                                                    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                              : (v->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                                 v->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) return fail(path, "invalid value: " + describe(*v) + ", expected i32");
    // The range was checked above, so this conversion is exact.
    out = static_cast<std::int32_t>(v->get<std::int64_t>());
    return true;
  }
  bool read(const json* v, std::optional<double>& out, fields::Num, const std::string& path) {
    if (!v || v->is_null()) return out.reset(), true;
    // Integer JSON values are accepted too and converted to double.
    if (!v->is_number()) return wrong_type(path, *v, "f64");
    out = v->get<double>();
    return true;
  }
  bool read(const json* v, std::optional<bool>& out, fields::Flag, const std::string& path) {
    if (!v || v->is_null()) return out.reset(), true;
    if (!v->is_boolean()) return wrong_type(path, *v, "a boolean");
    out = v->get<bool>();
    return true;
  }
  bool read(const json* v, std::optional<RawJson>& out, fields::Any, const std::string& path) {
    if (!v || v->is_null()) return out.reset(), true;
    // A tree passed in directly never went through the parse-time depth limit, so it is checked
    // here.
    if (!depth_within(*v, kMaxDepth)) return fail(path, "recursion limit exceeded");
    // The copy is made only in text mode, so marks never reach the stored text.
    const json& value = from_text ? unmarked(*v) : *v;
    out = RawJson{value.dump(-1, ' ', false, json::error_handler_t::replace)};
    return true;
  }
  bool read(const json* v, std::optional<std::map<std::string, std::string>>& out, fields::TextMap,
            const std::string& path) {
    if (!v || v->is_null()) return out.reset(), true;
    if (!v->is_object()) return wrong_type(path, *v, "a map");
    std::map<std::string, std::string> m;
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A map keeps one value per key; its repeated keys are not reported, only the mark is
      // skipped.
      if (from_text && it.key() == kRepeatedKeys) continue;
      if (!it.value().is_string()) return wrong_type(path + "." + it.key(), it.value(), "a string");
      m[it.key()] = it.value().get_ref<const std::string&>();
    }
    out = std::move(m);
    return true;
  }
  template <class R>
  bool read(const json* v, std::optional<R>& out, fields::Nested, const std::string& path) {
    if (!v || v->is_null()) return out.reset(), true;
    R r;
    if (!record(*v, r, path)) return false;
    out = std::move(r);
    return true;
  }
  template <class R>
  bool read(const json* v, std::optional<std::vector<R>>& out, fields::Nested, const std::string& path) {
    if (!v || v->is_null()) return out.reset(), true;
    std::vector<R> list;
    if (!records(*v, list, path)) return false;
    out = std::move(list);
    return true;
  }

  template <class T>
  bool record(const json& v, T& out, const std::string& path) {
    using Table = fields::Table<T>;
    // Names the record in the message, for example "expected struct Order".
    if (!v.is_object()) return wrong_type(path, v, (std::string("struct ") + Table::name).c_str());
    // Only repeats of keys the table lists are errors; a repeated unknown key passes. Two "status"
    // keys in an order fail with duplicate field `status`.
    if (from_text) {
      auto marks = v.find(kRepeatedKeys);
      if (marks != v.end()) {
        for (const auto& k : *marks) {
          bool listed = false;
          // Visits only to test whether the repeated key is listed. The defaulted bool absorbs
          // kReadOnly.
          Table::visit(out, [&](const char* key, auto&, auto, bool = true) { listed = listed || k == key; });
          if (listed) return fail(path, "duplicate field `" + k.get<std::string>() + "`");
        }
      }
    }
    // Fields are looked up in table order. Keys the table does not list are ignored.
    bool ok = true;
    Table::visit(out, [&](const char* key, auto& member, auto kind, bool = true) {
      // Once a field has failed, later fields are skipped so the first error is kept.
      if (!ok) return;
      auto it = v.find(key);
      const json* field = it == v.end() ? nullptr : &*it;
      // The path grows by dotted keys, for example `legs[0].instrument`.
      ok = read(field, member, kind, path.empty() ? std::string(key) : path + "." + key);
    });
    return ok;
  }

  template <class T>
  bool records(const json& v, std::vector<T>& out, const std::string& path) {
    if (!v.is_array()) return wrong_type(path, v, "a sequence");
    // Cleared so the result holds only this array's records.
    out.clear();
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      T r;
      // The path for element 2 of a top-level list is "[2]", and a field inside it becomes
      // "[2].orderId".
      if (!record(e, r, path + "[" + std::to_string(i++) + "]")) return false;
      out.push_back(std::move(r));
    }
    return true;
  }
};

// Parse failures and over-deep input both become Error::json. Parsing from text always leaves
// marks, so the Reader runs with from_text set.
template <class Out, class Fn>
Result<Out> read_text(std::string_view text, Fn&& fn) {
  json tree;
  try {
    tree = parse_marking_repeats(text);
  } catch (const json::exception& e) {
    return fail(Error::json(e.what()));
  } catch (const TooDeep&) {
    return fail(Error::json("recursion limit exceeded"));
  }
  Reader r{true, {}};
  Out out{};
  if (!fn(r, tree, out)) return fail(Error::json(r.error));
  return out;
}

template <class Out, class Fn>
Result<Out> read_value(const json& tree, Fn&& fn) {
  // A caller's tree has no marks, so from_text is false and no repeated-key checks run.
  Reader r{false, {}};
  Out out{};
  if (!fn(r, tree, out)) return fail(Error::json(r.error));
  return out;
}

}  // namespace

template <class T>
Result<T> from_json_text(std::string_view text) {
  return read_text<T>(text, [](Reader& r, const json& v, T& out) { return r.record(v, out, ""); });
}
template <class T>
Result<T> from_json_value(const nlohmann::json& value) {
  return read_value<T>(value, [](Reader& r, const json& v, T& out) { return r.record(v, out, ""); });
}
template <class T>
Result<std::vector<T>> list_from_json_text(std::string_view text) {
  return read_text<std::vector<T>>(text,
                                   [](Reader& r, const json& v, std::vector<T>& out) { return r.records(v, out, ""); });
}
template <class T>
Result<std::vector<T>> list_from_json_value(const nlohmann::json& value) {
  return read_value<std::vector<T>>(
      value, [](Reader& r, const json& v, std::vector<T>& out) { return r.records(v, out, ""); });
}

// Explicit instantiations. Only these six record types have reader definitions available outside
// this file.
#define TESSIV_RECORD_READERS(T)                                            \
  template Result<T> from_json_text<T>(std::string_view);                   \
  template Result<T> from_json_value<T>(const nlohmann::json&);             \
  template Result<std::vector<T>> list_from_json_text<T>(std::string_view); \
  template Result<std::vector<T>> list_from_json_value<T>(const nlohmann::json&);

TESSIV_RECORD_READERS(Order)
TESSIV_RECORD_READERS(OrderLeg)
TESSIV_RECORD_READERS(Position)
TESSIV_RECORD_READERS(PositionKey)
TESSIV_RECORD_READERS(Instrument)
TESSIV_RECORD_READERS(AccountMetrics)

#undef TESSIV_RECORD_READERS

}  // namespace tessiv_core
