#include "testkit/tws/account_file.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace testkit::tws {

namespace {

using json = nlohmann::json;

struct Refused {
  std::string message;
};

[[noreturn]] void refuse(const std::string& where, const std::string& what) { throw Refused{where + ": " + what}; }

void only_keys(const json& o, const std::string& where, std::initializer_list<std::string_view> keys) {
  if (!o.is_object()) refuse(where, "expected an object");
  for (const auto& [k, v] : o.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    if (!known) refuse(where, "unknown key \"" + k + "\"");
  }
}

std::string text(const json& o, const char* key, const std::string& where, const char* fallback = nullptr) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (!fallback) refuse(where, std::string("missing \"") + key + "\"");
    return fallback;
  }
  if (!it->is_string()) refuse(where, std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

std::int32_t contract_id(const json& o, const std::string& where) {
  auto it = o.find("conId");
  if (it == o.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
      it->get<std::int64_t>() > INT32_MAX) {
    refuse(where, "\"conId\" must be a positive integer");
  }
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

// A number as TWS writes it in a text field.
std::string decimal(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
    refuse(where, std::string("\"") + key + "\" must be a number");
  }
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", it->get<double>());
  return buf;
}

const json& array(const json& root, const char* key) {
  static const json empty = json::array();
  auto it = root.find(key);
  if (it == root.end()) return empty;
  if (!it->is_array()) refuse(key, "expected an array");
  return *it;
}

}  // namespace

tl::expected<Options, std::string> parse_account_file(std::string_view json_text, Options base) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    return tl::unexpected(std::string("not valid JSON: ") + e.what());
  }
  try {
    only_keys(root, "account file", {"accounts", "nextValidId", "positions", "summary", "contracts"});
    const json& accounts = array(root, "accounts");
    if (accounts.empty()) refuse("accounts", "at least one account is needed");
    std::set<std::string> known;
    base.accounts.clear();
    for (const auto& a : accounts) {
      if (!a.is_string() || a.get<std::string>().empty() || a.get<std::string>().find(',') != std::string::npos) {
        refuse("accounts", "each account is a non-empty text without a comma");
      }
      known.insert(a.get<std::string>());
      base.accounts += (base.accounts.empty() ? "" : ",") + a.get<std::string>();
    }
    if (auto it = root.find("nextValidId"); it != root.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > INT32_MAX / 2) {
        refuse("nextValidId", "must be a positive integer");
      }
      base.next_valid_id = static_cast<std::int32_t>(it->get<std::int64_t>());
    }
    const auto account_of = [&](const json& o, const std::string& at) {
      std::string a = text(o, "account", at);
      if (!known.count(a)) refuse(at, "account \"" + a + "\" is not among the accounts");
      return a;
    };
    const json& positions = array(root, "positions");
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const std::string at = "positions[" + std::to_string(i) + "]";
      const json& p = positions[i];
      only_keys(p, at, {"account", "conId", "symbol", "position", "averageCost"});
      base.positions.push_back({account_of(p, at), contract_id(p, at), text(p, "symbol", at), "STK",
                                decimal(p, "position", at), decimal(p, "averageCost", at)});
    }
    const json& summary = array(root, "summary");
    for (std::size_t i = 0; i < summary.size(); ++i) {
      const std::string at = "summary[" + std::to_string(i) + "]";
      const json& s = summary[i];
      only_keys(s, at, {"account", "tag", "value", "currency"});
      base.summary.push_back(
          {account_of(s, at), text(s, "tag", at), text(s, "value", at), text(s, "currency", at, "USD")});
    }
    const json& contracts = array(root, "contracts");
    for (std::size_t i = 0; i < contracts.size(); ++i) {
      const std::string at = "contracts[" + std::to_string(i) + "]";
      const json& c = contracts[i];
      only_keys(c, at, {"conId", "symbol", "longName", "industry", "category", "minTick"});
      ContractRow row;
      row.contract_id = contract_id(c, at);
      row.symbol = text(c, "symbol", at);
      row.long_name = text(c, "longName", at, "");
      row.industry = text(c, "industry", at, "");
      row.category = text(c, "category", at, "");
      row.min_tick = text(c, "minTick", at, "0.01");
      base.contracts[row.symbol].push_back(std::move(row));
    }
    return base;
  } catch (const Refused& r) {
    return tl::unexpected(r.message);
  } catch (const json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<Options, std::string> load_account_file(const std::string& path, Options base) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected("cannot read " + path);
  std::ostringstream t;
  t << in.rdbuf();
  auto o = parse_account_file(t.str(), std::move(base));
  if (!o) return tl::unexpected(path + ": " + o.error());
  return o;
}

}  // namespace testkit::tws
