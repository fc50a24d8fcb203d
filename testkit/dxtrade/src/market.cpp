#include "testkit/dxtrade/market.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace testkit::dxtrade {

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

std::string text(const json& o, const char* key, const std::string& where, std::optional<std::string> fallback) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (!fallback) refuse(where, std::string("missing \"") + key + "\"");
    return *fallback;
  }
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    refuse(where, std::string("\"") + key + "\" must be a non-empty string");
  }
  return it->get<std::string>();
}

double number(const json& o, const char* key, const std::string& where, std::optional<double> fallback) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (!fallback) refuse(where, std::string("missing \"") + key + "\"");
    return *fallback;
  }
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    refuse(where, std::string("\"") + key + "\" must be a finite number");
  }
  return it->get<double>();
}

constexpr std::string_view kMetricNames[] = {
    "availableFunds",  "openPl",           "equity",       "initialMargin", "maintenanceMargin", "netLiquidation",
    "cashWithoutLoan", "stockBuyingPower", "settledFunds", "dayClosedPl",   "dayNetPl",          "dayOpenPl"};

MarketInstrument read_instrument(const json& o, const std::string& where) {
  only_keys(o, where,
            {"id", "symbol", "description", "type", "currency", "precision", "priceIncrement", "quantityIncrement",
             "lotSize", "price"});
  MarketInstrument i;
  auto id = o.find("id");
  if (id == o.end() || !id->is_number_integer()) refuse(where, "\"id\" must be an integer");
  i.id = id->get<std::int64_t>();
  i.symbol = text(o, "symbol", where, std::nullopt);
  i.description = text(o, "description", where, i.symbol);
  i.type = text(o, "type", where, i.type);
  i.currency = text(o, "currency", where, i.currency);
  i.precision = static_cast<int>(number(o, "precision", where, i.precision));
  i.price_increment = number(o, "priceIncrement", where, i.price_increment);
  i.quantity_increment = number(o, "quantityIncrement", where, i.quantity_increment);
  i.lot_size = number(o, "lotSize", where, i.lot_size);
  i.price = number(o, "price", where, std::nullopt);
  if (i.price <= 0) refuse(where, "\"price\" must be above zero");
  return i;
}

std::string side_of(const json& o, const std::string& where) {
  std::string side = text(o, "side", where, "BUY");
  if (side != "BUY" && side != "SELL") refuse(where, "\"side\" must be \"BUY\" or \"SELL\"");
  return side;
}

MarketAccount read_account(const json& o, const std::string& where, const std::set<std::string>& symbols) {
  only_keys(o, where, {"id", "accountCode", "paperMoney", "cashType", "currency", "metrics", "positions", "orders"});
  MarketAccount a;
  a.id = text(o, "id", where, std::nullopt);
  a.account_code = text(o, "accountCode", where, a.id);
  if (auto it = o.find("paperMoney"); it != o.end()) {
    if (!it->is_boolean()) refuse(where, "\"paperMoney\" must be true or false");
    a.paper_money = it->get<bool>();
  }
  a.cash_type = text(o, "cashType", where, a.cash_type);
  a.currency = text(o, "currency", where, a.currency);
  if (auto it = o.find("metrics"); it != o.end()) {
    if (!it->is_object()) refuse(where + ".metrics", "expected an object");
    for (const auto& [k, v] : it->items()) {
      bool known = false;
      for (auto name : kMetricNames) known = known || name == k;
      if (!known) refuse(where + ".metrics", "unknown figure \"" + k + "\"");
      a.metrics.emplace_back(k, number(*it, k.c_str(), where + ".metrics", std::nullopt));
    }
  }
  auto symbol_of = [&](const json& e, const std::string& at) {
    std::string s = text(e, "symbol", at, std::nullopt);
    if (!symbols.count(s)) refuse(at, "symbol \"" + s + "\" is not among the instruments");
    return s;
  };
  if (auto it = o.find("positions"); it != o.end()) {
    if (!it->is_array()) refuse(where + ".positions", "expected an array");
    for (std::size_t n = 0; n < it->size(); ++n) {
      const std::string at = where + ".positions[" + std::to_string(n) + "]";
      const json& e = (*it)[n];
      only_keys(e, at, {"symbol", "quantity", "price"});
      MarketPosition p;
      p.symbol = symbol_of(e, at);
      p.quantity = number(e, "quantity", at, std::nullopt);
      p.price = number(e, "price", at, std::nullopt);
      if (p.quantity == 0) refuse(at, "\"quantity\" must not be zero");
      a.positions.push_back(std::move(p));
    }
  }
  if (auto it = o.find("orders"); it != o.end()) {
    if (!it->is_array()) refuse(where + ".orders", "expected an array");
    for (std::size_t n = 0; n < it->size(); ++n) {
      const std::string at = where + ".orders[" + std::to_string(n) + "]";
      const json& e = (*it)[n];
      only_keys(e, at, {"symbol", "side", "type", "quantity", "limitPrice", "tif"});
      MarketOrder ord;
      ord.symbol = symbol_of(e, at);
      ord.side = side_of(e, at);
      ord.type = text(e, "type", at, ord.type);
      if (ord.type != "LIMIT" && ord.type != "STOP") refuse(at, "a resting order is \"LIMIT\" or \"STOP\"");
      ord.quantity = number(e, "quantity", at, std::nullopt);
      if (ord.quantity <= 0) refuse(at, "\"quantity\" must be above zero");
      if (e.contains("limitPrice")) ord.limit_price = number(e, "limitPrice", at, std::nullopt);
      if (!ord.limit_price) refuse(at, "a resting order needs \"limitPrice\"");
      ord.tif = text(e, "tif", at, ord.tif);
      a.orders.push_back(std::move(ord));
    }
  }
  return a;
}

}  // namespace

tl::expected<Market, std::string> parse_market(std::string_view json_text) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    return tl::unexpected(std::string("not valid JSON: ") + e.what());
  }
  try {
    only_keys(root, "market", {"currentAccount", "instruments", "accounts"});
    Market m;
    std::set<std::string> symbols;
    std::set<std::int64_t> ids;
    if (auto it = root.find("instruments"); it != root.end()) {
      if (!it->is_array()) refuse("instruments", "expected an array");
      for (std::size_t n = 0; n < it->size(); ++n) {
        const std::string at = "instruments[" + std::to_string(n) + "]";
        auto i = read_instrument((*it)[n], at);
        if (!symbols.insert(i.symbol).second) refuse(at, "symbol \"" + i.symbol + "\" given twice");
        if (!ids.insert(i.id).second) refuse(at, "id " + std::to_string(i.id) + " given twice");
        m.instruments.push_back(std::move(i));
      }
    }
    auto accounts = root.find("accounts");
    if (accounts == root.end() || !accounts->is_array() || accounts->empty()) {
      refuse("accounts", "at least one account is needed");
    }
    std::set<std::string> account_ids;
    for (std::size_t n = 0; n < accounts->size(); ++n) {
      const std::string at = "accounts[" + std::to_string(n) + "]";
      auto a = read_account((*accounts)[n], at, symbols);
      if (!account_ids.insert(a.id).second) refuse(at, "account \"" + a.id + "\" given twice");
      m.accounts.push_back(std::move(a));
    }
    if (root.contains("currentAccount")) {
      m.current_account = text(root, "currentAccount", "market", std::nullopt);
      if (!account_ids.count(*m.current_account)) refuse("currentAccount", "not among the accounts");
    }
    return m;
  } catch (const Refused& r) {
    return tl::unexpected(r.message);
  } catch (const json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<Market, std::string> load_market(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto m = parse_market(text.str());
  if (!m) return tl::unexpected(path + ": " + m.error());
  return m;
}

}  // namespace testkit::dxtrade
