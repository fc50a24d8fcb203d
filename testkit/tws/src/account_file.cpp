/*
 * Turns the account JSON into the test TWS Options, layered on a caller-supplied base. The root
 * and each row allow only their listed keys. Accounts become the comma-joined managed-accounts
 * text, and position and summary rows must name one of those accounts. Contracts are grouped by
 * symbol. Any error found inside the jf::parse callback comes back as the error string instead of
 * Options. load_account_file reads a path and hands its text to the same parser.
 */
#include "testkit/tws/account_file.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "testkit/json_file.hpp"

namespace testkit::tws {

namespace {

using json = nlohmann::json;
namespace jf = testkit::json_file;
using jf::only_keys;
using jf::refuse;

// A null fallback makes the key required; any fallback, even "", makes it optional with that
// default.
std::string text(const json& o, const char* key, const std::string& where, const char* fallback = nullptr) {
  return jf::text_or(o, key, where, fallback ? std::optional<std::string>(fallback) : std::nullopt);
}

// Read as int64 before narrowing, so that 3000000000 is refused rather than wrapped; 0 and
// negatives are refused as well.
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
  const double value = jf::number(o, key, where);
  // Integers are printed exactly from int64 ("100"). Other numbers use %.10g, so 185.5 gives
  // "185.5" and 0.1 gives "0.1", without trailing binary digits.
  if (o.at(key).is_number_integer()) return std::to_string(o.at(key).get<std::int64_t>());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", value);
  return buf;
}

}  // namespace

tl::expected<Options, std::string> parse_account_file(std::string_view json_text, Options base) {
  auto read = jf::parse(json_text, [&](const json& root) {
    only_keys(root, "account file", {"accounts", "nextValidId", "positions", "summary", "contracts"});
    const json& accounts = jf::array(root, "accounts", "accounts");
    if (accounts.empty()) refuse("accounts", "at least one account is needed");
    std::set<std::string> known;
    // The base's default accounts are replaced, not extended; ["DU111", "DU222"] becomes
    // "DU111,DU222".
    base.accounts.clear();
    for (const auto& a : accounts) {
      // A comma inside a name would split it in the joined text.
      if (!a.is_string() || a.get<std::string>().empty() || a.get<std::string>().find(',') != std::string::npos) {
        refuse("accounts", "each account is a non-empty text without a comma");
      }
      known.insert(a.get<std::string>());
      base.accounts += (base.accounts.empty() ? "" : ",") + a.get<std::string>();
    }
    if (auto it = root.find("nextValidId"); it != root.end()) {
      // The accepted range is 1 to INT32_MAX/2. An absent key leaves the base's next_valid_id
      // unchanged.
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
    const json& positions = jf::array(root, "positions", "positions");
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const std::string at = "positions[" + std::to_string(i) + "]";
      const json& p = positions[i];
      only_keys(p, at, {"account", "conId", "symbol", "position", "averageCost"});
      // The security type is always "STK". Position and average cost become wire text through
      // decimal.
      base.positions.push_back({account_of(p, at), contract_id(p, at), text(p, "symbol", at), "STK",
                                decimal(p, "position", at), decimal(p, "averageCost", at)});
    }
    const json& summary = jf::array(root, "summary", "summary");
    for (std::size_t i = 0; i < summary.size(); ++i) {
      const std::string at = "summary[" + std::to_string(i) + "]";
      const json& s = summary[i];
      only_keys(s, at, {"account", "tag", "value", "currency"});
      base.summary.push_back(
          {account_of(s, at), text(s, "tag", at), text(s, "value", at), text(s, "currency", at, "USD")});
    }
    const json& contracts = jf::array(root, "contracts", "contracts");
    for (std::size_t i = 0; i < contracts.size(); ++i) {
      const std::string at = "contracts[" + std::to_string(i) + "]";
      const json& c = contracts[i];
      only_keys(c, at, {"conId", "symbol", "longName", "industry", "category", "minTick"});
      ContractRow row;
      row.contract_id = contract_id(c, at);
      row.symbol = text(c, "symbol", at);
      // longName, industry and category default to empty text, and minTick to "0.01".
      row.long_name = text(c, "longName", at, "");
      row.industry = text(c, "industry", at, "");
      row.category = text(c, "category", at, "");
      row.min_tick = text(c, "minTick", at, "0.01");
      // Rows sharing a symbol collect in one vector, giving that symbol several contract details.
      base.contracts[row.symbol].push_back(std::move(row));
    }
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return base;
}

tl::expected<Options, std::string> load_account_file(const std::string& path, Options base) {
  // base is moved into the callback, which passes it on to parse_account_file.
  return jf::load(path, [&](std::string_view t) { return parse_account_file(t, std::move(base)); });
}

}  // namespace testkit::tws
