/*
 * Implements the strict readers: each member accessor looks up a key on a JSON object and either
 * returns its value or throws Refused carrying "<where>: <fault>", so a reader can walk a whole
 * document without checking results step by step. parse is the only place that catches. It turns a
 * syntax fault into "not valid JSON: ...", a Refused into its message, and any other nlohmann
 * exception raised inside `read` into its what() text. read_file supplies the file text for the
 * header's load.
 */
#include "testkit/json_file.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace testkit::json_file {

namespace {

// Wraps the key in double quotes for messages such as "\"price\" must be a number".
std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

// Integers count as numbers too; NaN and infinite values are refused.
bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

}  // namespace

void refuse(const std::string& where, const std::string& what) { throw Refused{where + ": " + what}; }

// Each key of the object is compared with every allowed name, and the first unknown key found ends
// the reading with its refusal.
void only_keys(const json& o, const std::string& where, std::initializer_list<std::string_view> keys) {
  if (!o.is_object()) refuse(where, "expected an object");
  for (const auto& [k, v] : o.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    if (!known) refuse(where, "unknown key \"" + k + "\"");
  }
}

// An absent key and a value of another kind get the same message.
std::string text(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) refuse(where, quoted(key) + " must be a string");
  return it->get<std::string>();
}

double number(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || !finite_number(*it)) refuse(where, quoted(key) + " must be a number");
  return it->get<double>();
}

// A written 1.0 is refused because it is held as a floating number, while 1 passes.
std::int64_t integer(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) refuse(where, quoted(key) + " must be an integer");
  return it->get<std::int64_t>();
}

// Only absence gives nullopt; a present null or number is refused through text.
std::optional<std::string> optional_text(const json& o, const char* key, const std::string& where) {
  if (!o.contains(key)) return std::nullopt;
  return text(o, key, where);
}

// The fallback is taken by value so it can be moved out as the result.
std::string text_or(const json& o, const char* key, const std::string& where, std::optional<std::string> fallback) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (!fallback) refuse(where, "missing " + quoted(key));
    return std::move(*fallback);
  }
  if (!it->is_string()) refuse(where, quoted(key) + " must be a string");
  return it->get<std::string>();
}

std::string non_empty_text_or(const json& o, const char* key, const std::string& where,
                              std::optional<std::string> fallback) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (!fallback) refuse(where, "missing " + quoted(key));
    return std::move(*fallback);
  }
  // A present but empty string is refused even when a fallback exists; only absence falls back.
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    refuse(where, quoted(key) + " must be a non-empty string");
  }
  return it->get<std::string>();
}

double number_or(const json& o, const char* key, const std::string& where, std::optional<double> fallback) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (!fallback) refuse(where, "missing " + quoted(key));
    return *fallback;
  }
  if (!finite_number(*it)) refuse(where, quoted(key) + " must be a finite number");
  return it->get<double>();
}

// The empty array is static so the returned reference stays valid after the call, and `at` names
// the place in a refusal.
const json& array(const json& o, const char* key, const std::string& at) {
  static const json empty = json::array();
  auto it = o.find(key);
  if (it == o.end()) return empty;
  if (!it->is_array()) refuse(at, "expected an array");
  return *it;
}

// Two try blocks keep the "not valid JSON" prefix on syntax faults only; refusals from `read` pass
// through with their own place and fault.
tl::expected<void, std::string> parse(std::string_view json_text, const std::function<void(const json&)>& read) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    return tl::unexpected(std::string("not valid JSON: ") + e.what());
  }
  try {
    read(root);
    return {};
  } catch (const Refused& r) {
    return tl::unexpected(r.message);
  } catch (const json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<std::string, std::string> read_file(const std::string& path) {
  // Binary mode keeps the bytes as they are, and the whole file is copied through rdbuf in one
  // step.
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testkit::json_file
