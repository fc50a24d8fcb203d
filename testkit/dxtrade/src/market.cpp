/*
 * Reads a JSON description of a simulated market into a Market: first the instruments, then the
 * accounts, whose positions and resting orders may only name symbols among those instruments, then
 * an optional current account that must be one of the accounts read. Each object is checked
 * against a fixed set of keys. A value out of range is refused with a path such as
 * "accounts[1].orders[0]" that says where it sits. A key left out takes the default that the fresh
 * MarketInstrument, MarketAccount or MarketOrder already holds, passed in as the fallback.
 * parse_market works on text; load_market reads a file and hands its text to parse_market.
 */
#include "testkit/dxtrade/market.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "testkit/json_file.hpp"

namespace testkit::dxtrade {

namespace {

using json = nlohmann::json;
namespace jf = testkit::json_file;
using jf::only_keys;
using jf::refuse;

// A std::nullopt fallback marks a key with no default; the callers pass it for fields such as id,
// symbol and the account id.
std::string text(const json& o, const char* key, const std::string& where, std::optional<std::string> fallback) {
  return jf::non_empty_text_or(o, key, where, std::move(fallback));
}

double number(const json& o, const char* key, const std::string& where, std::optional<double> fallback) {
  return jf::number_or(o, key, where, fallback);
}

// An absent key gives the fallback; a present key must be a JSON boolean, so the string "true" or
// the number 1 is refused rather than converted.
bool flag(const json& o, const char* key, const std::string& where, bool fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_boolean()) refuse(where, std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

// The only figure names an account's "metrics" object may carry; read_account checks each key
// against this list with a linear scan.
constexpr std::string_view kMetricNames[] = {
    "availableFunds",  "openPl",           "equity",       "initialMargin", "maintenanceMargin", "netLiquidation",
    "cashWithoutLoan", "stockBuyingPower", "settledFunds", "dayClosedPl",   "dayNetPl",          "dayOpenPl"};

MarketInstrument read_instrument(const json& o, const std::string& where) {
  only_keys(o, where,
            {"id", "symbol", "description", "type", "currency", "precision", "priceIncrement", "quantityIncrement",
             "lotSize", "price", "open", "listed", "easyToBorrow", "answerDelayMs"});
  MarketInstrument i;
  i.id = jf::integer(o, "id", where);
  i.symbol = text(o, "symbol", where, std::nullopt);
  // The description falls back to the symbol just read, so an instrument given without one shows
  // its symbol.
  i.description = text(o, "description", where, i.symbol);
  i.type = text(o, "type", where, i.type);
  i.currency = text(o, "currency", where, i.currency);
  i.precision = static_cast<int>(number(o, "precision", where, i.precision));
  i.price_increment = number(o, "priceIncrement", where, i.price_increment);
  i.quantity_increment = number(o, "quantityIncrement", where, i.quantity_increment);
  i.lot_size = number(o, "lotSize", where, i.lot_size);
  // The price has no fallback, and the next line also refuses zero or a negative price.
  i.price = number(o, "price", where, std::nullopt);
  if (i.price <= 0) refuse(where, "\"price\" must be above zero");
  i.open = flag(o, "open", where, i.open);
  i.listed = flag(o, "listed", where, i.listed);
  // Only a present key changes easy_to_borrow; the false passed here is never used, because the
  // key is known to exist.
  if (o.contains("easyToBorrow")) i.easy_to_borrow = flag(o, "easyToBorrow", where, false);
  const double delay = number(o, "answerDelayMs", where, 0);
  // The delay is read as a double and truncated on the next line, so 12.7 gives 12 ms; the upper
  // bound of 600000 ms is ten minutes.
  if (delay < 0 || delay > 600000) refuse(where, "\"answerDelayMs\" must be 0 to 600000");
  i.answer_delay = std::chrono::milliseconds(static_cast<std::int64_t>(delay));
  return i;
}

std::string side_of(const json& o, const std::string& where) {
  // The side defaults to "BUY"; only the two exact upper-case words pass, so "buy" is refused.
  std::string side = text(o, "side", where, "BUY");
  if (side != "BUY" && side != "SELL") refuse(where, "\"side\" must be \"BUY\" or \"SELL\"");
  return side;
}

MarketAccount read_account(const json& o, const std::string& where, const std::set<std::string>& symbols) {
  only_keys(o, where,
            {"id", "accountCode", "paperMoney", "cashType", "currency", "locked", "metrics", "positions", "orders"});
  MarketAccount a;
  a.id = text(o, "id", where, std::nullopt);
  // The account code falls back to the id just read.
  a.account_code = text(o, "accountCode", where, a.id);
  a.paper_money = flag(o, "paperMoney", where, a.paper_money);
  a.locked = flag(o, "locked", where, a.locked);
  a.cash_type = text(o, "cashType", where, a.cash_type);
  a.currency = text(o, "currency", where, a.currency);
  if (auto it = o.find("metrics"); it != o.end()) {
    if (!it->is_object()) refuse(where + ".metrics", "expected an object");
    // nlohmann::json keeps object keys sorted, so a.metrics lists the figures in alphabetical
    // order, not in file order.
    for (const auto& [k, v] : it->items()) {
      bool known = false;
      for (auto name : kMetricNames) known = known || name == k;
      if (!known) refuse(where + ".metrics", "unknown figure \"" + k + "\"");
      a.metrics.emplace_back(k, number(*it, k.c_str(), where + ".metrics", std::nullopt));
    }
  }
  // Requires a symbol and checks it against the instruments already read, which is why
  // parse_market reads the instruments before any account.
  auto symbol_of = [&](const json& e, const std::string& at) {
    std::string s = text(e, "symbol", at, std::nullopt);
    if (!symbols.count(s)) refuse(at, "symbol \"" + s + "\" is not among the instruments");
    return s;
  };
  const json& positions = jf::array(o, "positions", where + ".positions");
  for (std::size_t n = 0; n < positions.size(); ++n) {
    const std::string at = where + ".positions[" + std::to_string(n) + "]";
    const json& e = positions[n];
    only_keys(e, at, {"symbol", "quantity", "price"});
    MarketPosition p;
    p.symbol = symbol_of(e, at);
    p.quantity = number(e, "quantity", at, std::nullopt);
    p.price = number(e, "price", at, std::nullopt);
    // Only zero is refused; the sign of a position's quantity is kept as given.
    if (p.quantity == 0) refuse(at, "\"quantity\" must not be zero");
    a.positions.push_back(std::move(p));
  }
  const json& orders = jf::array(o, "orders", where + ".orders");
  for (std::size_t n = 0; n < orders.size(); ++n) {
    const std::string at = where + ".orders[" + std::to_string(n) + "]";
    const json& e = orders[n];
    only_keys(e, at, {"symbol", "side", "type", "quantity", "limitPrice", "tif"});
    MarketOrder ord;
    ord.symbol = symbol_of(e, at);
    ord.side = side_of(e, at);
    ord.type = text(e, "type", at, ord.type);
    // The type falls back to the MarketOrder default, and only "LIMIT" or "STOP" may rest.
    if (ord.type != "LIMIT" && ord.type != "STOP") refuse(at, "a resting order is \"LIMIT\" or \"STOP\"");
    ord.quantity = number(e, "quantity", at, std::nullopt);
    if (ord.quantity <= 0) refuse(at, "\"quantity\" must be above zero");
    if (e.contains("limitPrice")) ord.limit_price = number(e, "limitPrice", at, std::nullopt);
    // The limit price is required for both types, STOP included; an absent key leaves the optional
    // empty and is refused here.
    if (!ord.limit_price) refuse(at, "a resting order needs \"limitPrice\"");
    ord.tif = text(e, "tif", at, ord.tif);
    a.orders.push_back(std::move(ord));
  }
  return a;
}

}  // namespace

// The lambda runs inside jf::parse and fills m by reference; a refusal inside it comes back as
// read's error text, which is passed on unchanged.
tl::expected<Market, std::string> parse_market(std::string_view json_text) {
  Market m;
  auto read = jf::parse(json_text, [&](const json& root) {
    only_keys(root, "market", {"currentAccount", "instruments", "accounts"});
    std::set<std::string> symbols;
    std::set<std::int64_t> ids;
    const json& instruments = jf::array(root, "instruments", "instruments");
    for (std::size_t n = 0; n < instruments.size(); ++n) {
      const std::string at = "instruments[" + std::to_string(n) + "]";
      auto i = read_instrument(instruments[n], at);
      // Symbols and ids are checked for duplicates separately, so two instruments may not share
      // either one.
      if (!symbols.insert(i.symbol).second) refuse(at, "symbol \"" + i.symbol + "\" given twice");
      if (!ids.insert(i.id).second) refuse(at, "id " + std::to_string(i.id) + " given twice");
      m.instruments.push_back(std::move(i));
    }
    auto accounts = root.find("accounts");
    // The accounts are checked by hand here, so a missing key, a non-array and an empty array all
    // get the same refusal.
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
    // The current account is read after every account, so it may name any of them; without the
    // key, m.current_account stays empty.
    if (root.contains("currentAccount")) {
      m.current_account = text(root, "currentAccount", "market", std::nullopt);
      if (!account_ids.count(*m.current_account)) refuse("currentAccount", "not among the accounts");
    }
  });
  if (!read) return tl::unexpected(std::move(read.error()));
  return m;
}

// Reads the file at path through jf::load, which hands its text to parse_market.
tl::expected<Market, std::string> load_market(const std::string& path) { return jf::load(path, parse_market); }

}  // namespace testkit::dxtrade
