/*
 * Keeps the simulated market's state and produces the platform's trading answers. An Exchange is
 * built once from a Market: it holds the instruments and, for each account, its positions and
 * orders, and numbers new positions and orders from its own counters. The request handlers check
 * their input, change that state while holding mu_, and return an Answer whose body is the HTTP
 * reply and whose pushes are account-tagged stream messages. The *_frame methods assemble stream
 * openings and updates from the *_message builders. Those builders take no lock and run only
 * inside callers that already hold mu_.
 */
#include "exchange.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "testkit/dxtrade/platform.hpp"

namespace testkit::dxtrade {

namespace {

using json = nlohmann::json;

// Wall-clock milliseconds since the Unix epoch, used for order and position times and for quote
// dates.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The replace handler substitutes invalid UTF-8 in strings instead of throwing, so dumping a
// request's odd bytes cannot fail.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The envelope has body, type and, only when one is given, accountId. The whole envelope is then
// framed with the length prefix by atmosphere_message.
std::string message(const std::string& type, const std::optional<std::string>& account, json body) {
  json envelope = json::object();
  if (account) envelope["accountId"] = *account;
  envelope["body"] = std::move(body);
  envelope["type"] = type;
  return atmosphere_message(dump(envelope));
}

// Sets only status and a JSON body of errorCode and description; it carries no pushes.
Answer refusal(int status, const std::string& code, const std::string& text) {
  Answer a;
  a.status = status;
  a.body = dump(json{{"errorCode", code}, {"description", text}});
  return a;
}

// A number as the platform writes it: whole numbers without a fraction.
json amount(double v) {
  // Below 2^53 every whole double is exact, so the cast loses nothing: 100.0 is written as 100 and
  // 0.5 stays 0.5. NaN fails the first test and infinity fails the bound, so both stay doubles.
  if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) return static_cast<std::int64_t>(v);
  return v;
}

// ASCII-only lowercasing; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

json instrument_json(const MarketInstrument& i) {
  int quantity_precision = 0;
  // Counts decimal places by multiplying by ten until the increment is whole, capped at 8: 0.5
  // gives 1 and 1 gives 0.
  for (double inc = i.quantity_increment; quantity_precision < 8 && std::trunc(inc) != inc; inc *= 10) {
    ++quantity_precision;
  }
  // currencyPrecision and multiplier are fixed at 2 and 1 for every instrument.
  return json{{"id", i.id},
              {"symbol", i.symbol},
              {"description", i.description},
              {"type", i.type},
              {"currency", i.currency},
              {"currencyPrecision", 2},
              {"precision", i.precision},
              {"priceIncrement", i.price_increment},
              {"quantityIncrement", amount(i.quantity_increment)},
              {"quantityPrecision", quantity_precision},
              {"lotSize", amount(i.lot_size)},
              {"multiplier", 1},
              {"open", i.open}};
}

json instrument_with_fields(const MarketInstrument& i) {
  json j = instrument_json(i);
  // additionalFields appears only when the data set easy_to_borrow, and its value is the string
  // "true" or "false".
  if (i.easy_to_borrow) j["additionalFields"] = json{{"EASY_TO_BORROW", *i.easy_to_borrow ? "true" : "false"}};
  return j;
}

}  // namespace

// Seed positions get codes "P-" plus the position counter. Seed orders take ids from the order
// counter and client ids "seed-<id>". Everything is stamped with one shared time.
Exchange::Exchange(Market market) : instruments_(std::move(market.instruments)) {
  const std::int64_t now = now_ms();
  for (auto& a : market.accounts) {
    AccountState acc;
    for (const auto& p : a.positions) {
      acc.positions.push_back({"P-" + std::to_string(next_position_++), p.symbol, p.quantity, p.price, now, now});
    }
    for (const auto& o : a.orders) {
      OrderState s;
      s.id = next_order_id_++;
      s.client_order_id = "seed-" + std::to_string(s.id);
      s.symbol = o.symbol;
      s.side = o.side;
      s.type = o.type;
      s.tif = o.tif;
      s.quantity = o.quantity;
      s.limit_price = o.limit_price;
      s.created_ms = s.modified_ms = now;
      acc.orders.push_back(std::move(s));
    }
    // The seed lists are cleared after copying, so AccountState's own positions and orders are the
    // only lists that change from here on.
    acc.info = std::move(a);
    acc.info.positions.clear();
    acc.info.orders.clear();
    accounts_.push_back(std::move(acc));
  }
  // Uses the market's current_account when given, whether or not it is a known id. Otherwise it
  // takes the first account, or an empty string when there are none.
  first_account_ = market.current_account.value_or(accounts_.empty() ? std::string() : accounts_.front().info.id);
}

bool Exchange::knows_account(const std::string& id) const { return account(id) != nullptr; }

// Only a known and locked account is refused; unknown ids give nullopt here and are left to the
// caller.
std::optional<Answer> Exchange::switch_refusal(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto* acc = account(id);
  if (!acc || !acc->info.locked) return std::nullopt;
  return refusal(403, "ACCOUNT_LOCKED", "account " + id + " is locked");
}

// A null or open instrument gives nullopt. A closed one gives a 400 that carries the instrument's
// answer delay, so a slow route also slows the refusal.
std::optional<Answer> Exchange::closed_market(const MarketInstrument* i) {
  if (!i || i->open) return std::nullopt;
  return routed(i, refusal(400, "MARKET_CLOSED", "the market of " + i->symbol + " is closed"));
}

// Copies the instrument's answer_delay onto the answer; with no instrument the answer's own delay
// is kept.
Answer Exchange::routed(const MarketInstrument* i, Answer a) {
  if (i) a.delay = i->answer_delay;
  return a;
}

std::vector<std::string> Exchange::account_ids() const {
  std::vector<std::string> out;
  for (const auto& a : accounts_) out.push_back(a.info.id);
  return out;
}

std::string Exchange::first_account() const { return first_account_; }

// Linear search by exact symbol; with duplicates the first wins. The pointer refers into
// instruments_.
const MarketInstrument* Exchange::instrument(const std::string& symbol) const {
  for (const auto& i : instruments_) {
    if (i.symbol == symbol) return &i;
  }
  return nullptr;
}

// Linear search by id; with duplicate ids the first account wins.
Exchange::AccountState* Exchange::account(const std::string& id) {
  for (auto& a : accounts_) {
    if (a.info.id == id) return &a;
  }
  return nullptr;
}

// Reuses the non-const lookup; it reads the account without changing it.
const Exchange::AccountState* Exchange::account(const std::string& id) const {
  return const_cast<Exchange*>(this)->account(id);
}

// currentAccount is set only when `current` matches a known account and is left out otherwise.
std::string Exchange::accounts_message(const std::string& current) const {
  auto one = [](const MarketAccount& a) {
    return json{{"id", a.id},
                {"accountCode", a.account_code},
                {"paperMoney", a.paper_money},
                {"cashType", a.cash_type},
                {"currency", a.currency}};
  };
  json body = json::object();
  json list = json::array();
  for (const auto& a : accounts_) {
    list.push_back(one(a.info));
    if (a.info.id == current) body["currentAccount"] = one(a.info);
  }
  body["availableAccounts"] = std::move(list);
  return message("ACCOUNTS", std::nullopt, std::move(body));
}

std::string Exchange::metrics_message(const AccountState& acc) const {
  json metrics = json::object();
  // Metrics from the data file are copied as given. openPl is computed only when the file has
  // none: 10 held at 100 with the price now 105 gives 50, and -10 gives -50. The result is rounded
  // to cents, and positions in unknown symbols add nothing.
  for (const auto& [k, v] : acc.info.metrics) metrics[k] = v;
  double open_pl = 0;
  for (const auto& p : acc.positions) {
    if (const auto* i = instrument(p.symbol)) open_pl += (i->price - p.price) * p.quantity;
  }
  if (!metrics.contains("openPl")) metrics["openPl"] = std::round(open_pl * 100) / 100;
  return message("ACCOUNT_METRICS", acc.info.id, json{{"allMetrics", std::move(metrics)}});
}

std::string Exchange::instruments_message() const {
  json list = json::array();
  for (const auto& i : instruments_) {
    // Unlisted instruments are left out of the stream's list but stay usable for orders and
    // instrument info.
    if (i.listed) list.push_back(instrument_with_fields(i));
  }
  return message("INSTRUMENTS", std::nullopt, std::move(list));
}

std::string Exchange::positions_message(const AccountState& acc) const {
  json list = json::array();
  for (const auto& p : acc.positions) {
    const auto* i = instrument(p.symbol);
    // uid is "<account>:<code>" and instrumentId is 0 for a symbol with no instrument. cost is
    // quantity times price rounded to cents: -5 at 20.125 gives -100.63. marginRate is fixed at
    // 0.25.
    list.push_back(json{{"uid", acc.info.id + ":" + p.code},
                        {"accountId", acc.info.id},
                        {"positionKey", {{"instrumentId", i ? i->id : 0}, {"positionCode", p.code}}},
                        {"quantity", amount(p.quantity)},
                        {"cost", std::round(p.quantity * p.price * 100) / 100},
                        {"costBasis", p.price},
                        {"openCost", std::round(p.quantity * p.price * 100) / 100},
                        {"marginRate", 0.25},
                        {"time", p.opened_ms},
                        {"modifiedTime", p.modified_ms},
                        {"symbol", p.symbol}});
  }
  return message("POSITIONS", acc.info.id, std::move(list));
}

std::string Exchange::orders_message(const AccountState& acc) const {
  json list = json::array();
  for (const auto& o : acc.orders) {
    // Quantities are signed by side, so a working SELL of 10 shows quantity -10, filled 0 and
    // remaining 10. Once final, remaining is 0.
    const double sign = o.side == "SELL" ? -1 : 1;
    json leg{{"instrument", o.symbol},
             {"positionEffect", o.position_effect},
             {"legRatio", 1},
             {"quantity", amount(sign * o.quantity)},
             {"filledQuantity", amount(o.filled)},
             {"remainingQuantity", amount(o.final ? 0 : o.quantity - o.filled)}};
    json order{{"account", acc.info.id},
               {"orderId", o.id},
               {"orderCode", "TK" + std::to_string(o.id)},
               {"version", o.version},
               {"clientOrderId", o.client_order_id},
               {"legCount", 1},
               {"type", o.type},
               {"instrument", o.symbol},
               {"status", o.status},
               {"finalStatus", o.final},
               {"side", o.side},
               {"tif", o.tif},
               {"orderChainId", o.id},
               {"quantity", amount(sign * o.quantity)},
               {"filledQuantity", amount(o.filled)},
               {"remainingQuantity", amount(o.final ? 0 : o.quantity - o.filled)},
               {"timeInForce", o.tif},
               {"createdTime", o.created_ms},
               {"modifiedTime", o.modified_ms}};
    // limitPrice and averagePrice are written only when set, on both the order and its leg.
    if (o.limit_price) {
      order["limitPrice"] = *o.limit_price;
      leg["price"] = *o.limit_price;
    }
    if (o.average_price) {
      order["averagePrice"] = *o.average_price;
      leg["averagePrice"] = *o.average_price;
    }
    if (o.last_fill_ms) order["lastFillTime"] = *o.last_fill_ms;
    order["legs"] = json::array({std::move(leg)});
    list.push_back(std::move(order));
  }
  return message("ORDERS", acc.info.id, std::move(list));
}

// The opening is one frame of messages in this order: accounts, metrics, instruments, positions,
// orders, then destinations. For an unknown account only accounts, instruments and destinations
// remain.
std::string Exchange::opening_frame(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  const auto* acc = account(account_id);
  std::string frame = accounts_message(account_id);
  if (acc) frame += metrics_message(*acc);
  frame += instruments_message();
  if (acc) frame += positions_message(*acc) + orders_message(*acc);
  return frame + destinations_message();
}

// The switch notice comes first, then the account list with the new current account. Then come
// that account's metrics, positions and orders; instruments are not repeated.
std::string Exchange::switched_frame(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  const auto* acc = account(account_id);
  std::string frame = message("ACCOUNT_SWITCHED", std::nullopt, json{{"accountId", account_id}});
  frame += accounts_message(account_id);
  if (acc) frame += metrics_message(*acc) + positions_message(*acc) + orders_message(*acc);
  return frame;
}

// Empty string for an unknown account.
std::string Exchange::metrics_frame(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  const auto* acc = account(account_id);
  return acc ? metrics_message(*acc) : std::string();
}

// Fills the whole quantity at one price; the remaining quantity then shows 0 because the order is
// final.
void Exchange::fill(AccountState& acc, OrderState& order, double price, std::int64_t now) {
  const double signed_qty = order.side == "SELL" ? -order.quantity : order.quantity;
  order.filled = order.quantity;
  order.average_price = price;
  order.status = "COMPLETED";
  order.final = true;
  order.last_fill_ms = now;
  order.modified_ms = now;
  ++order.version;
  // Nets the fill into the first position in the same symbol. With none, a new position opens at
  // the fill price.
  auto it = std::find_if(acc.positions.begin(), acc.positions.end(),
                         [&](const PositionState& p) { return p.symbol == order.symbol; });
  if (it == acc.positions.end()) {
    acc.positions.push_back({"P-" + std::to_string(next_position_++), order.symbol, signed_qty, price, now, now});
    return;
  }
  const double before = it->quantity;
  const double after = before + signed_qty;
  // Adding to a position averages the price: 10 at 100 plus a buy of 10 at 110 gives 20 at 105.
  // Reducing keeps the price: 10 at 100 less a sale of 4 gives 6 at 100.
  if ((before > 0) == (signed_qty > 0)) {
    it->price = (it->price * std::fabs(before) + price * std::fabs(signed_qty)) / std::fabs(after);
  } else if (after != 0 && (after > 0) != (before > 0)) {
    // Selling 15 against 10 long leaves -5 at the fill price. A flat position is removed just
    // below.
    it->price = price;  // turned over: the rest opens at the fill price
  }
  it->quantity = after;
  it->modified_ms = now;
  if (after == 0) acc.positions.erase(it);
}

// Precondition: the symbol must be a known instrument, because its price is read unchecked. MARKET
// orders fill, and so do LIMIT orders that cross the last price. A buy limit at 101 with last 100
// fills at 100, not at 101. STOP and STOP_LIMIT orders are never filled here and stay unfilled.
Answer Exchange::enter(AccountState& acc, OrderState order) {
  const std::int64_t now = now_ms();
  order.id = next_order_id_++;
  order.created_ms = order.modified_ms = now;
  const double last = instrument(order.symbol)->price;
  const bool marketable =
      order.type == "MARKET" || (order.type == "LIMIT" && order.limit_price &&
                                 (order.side == "BUY" ? *order.limit_price >= last : *order.limit_price <= last));
  Answer a;
  // The reply body is the new orderId and the client's requestId.
  a.body = dump(json{{"orderId", order.id}, {"requestId", order.client_order_id}});
  // Looked up before the order is moved into the account's list, because order.symbol is not read
  // after the move.
  const MarketInstrument* inst = instrument(order.symbol);
  acc.orders.push_back(std::move(order));
  if (!marketable) {
    // A resting order pushes only the orders list. A fill pushes orders, positions and metrics
    // together as one push.
    a.pushes.push_back({acc.info.id, orders_message(acc)});
    return routed(inst, std::move(a));
  }
  // back() is the order just appended.
  fill(acc, acc.orders.back(), last, now);
  a.pushes.push_back({acc.info.id, orders_message(acc) + positions_message(acc) + metrics_message(acc)});
  return routed(inst, std::move(a));
}

// Checks run in a fixed order: JSON, object, account, one leg, symbol, instrumentId, closed
// market, side, type, timeInForce, quantity, limitPrice. So an order in a closed market is refused
// as MARKET_CLOSED even when its side is also bad.
Answer Exchange::place_order(const std::string& body) {
  json req;
  try {
    req = json::parse(body);
  } catch (const json::exception&) {
    return refusal(400, "BAD_REQUEST", "the order is not valid JSON");
  }
  if (!req.is_object()) return refusal(400, "BAD_REQUEST", "the order is not an object");
  // Taken after parsing, so mu_ is held only while state is read and changed.
  std::lock_guard lock(mu_);
  // Missing or non-string fields read as an empty string, which the checks below then refuse where
  // it matters.
  const auto text = [&](const char* key) {
    auto it = req.find(key);
    return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AccountState* acc = account(text("accountId"));
  if (!acc) return refusal(400, "UNKNOWN_ACCOUNT", "unknown account \"" + text("accountId") + "\"");
  auto legs = req.find("legs");
  if (legs == req.end() || !legs->is_array() || legs->size() != 1 || !(*legs)[0].is_object()) {
    return refusal(400, "BAD_REQUEST", "an order has exactly one leg");
  }
  const json& leg = (*legs)[0];
  const std::string symbol =
      leg.contains("symbol") && leg["symbol"].is_string() ? leg["symbol"].get<std::string>() : "";
  const auto* inst = instrument(symbol);
  if (!inst) return refusal(400, "UNKNOWN_INSTRUMENT", "unknown symbol \"" + symbol + "\"");
  // instrumentId is optional, but when present it must equal the symbol's id.
  if (leg.contains("instrumentId") && leg["instrumentId"] != json(inst->id)) {
    return refusal(400, "UNKNOWN_INSTRUMENT", "instrument id does not match " + symbol);
  }
  if (auto closed = closed_market(inst)) return *closed;
  OrderState o;
  o.symbol = symbol;
  o.side = text("orderSide");
  o.type = text("orderType");
  o.tif = text("timeInForce");
  o.client_order_id = text("requestId");
  if (leg.contains("positionEffect") && leg["positionEffect"].is_string()) o.position_effect = leg["positionEffect"];
  if (o.side != "BUY" && o.side != "SELL") return refusal(400, "BAD_REQUEST", "orderSide must be BUY or SELL");
  if (o.type != "MARKET" && o.type != "LIMIT" && o.type != "STOP" && o.type != "STOP_LIMIT") {
    return refusal(400, "BAD_REQUEST", "unsupported orderType \"" + o.type + "\"");
  }
  if (o.tif.empty()) return refusal(400, "BAD_REQUEST", "timeInForce is missing");
  auto qty = req.find("quantity");
  // The quantity carries the side: a SELL must be negative. -3 becomes 3, while a SELL of +3 is
  // refused.
  if (qty == req.end() || !qty->is_number() || qty->get<double>() == 0 || !std::isfinite(qty->get<double>())) {
    return refusal(400, "BAD_REQUEST", "quantity must be a number other than zero");
  }
  const double q = qty->get<double>();
  if ((q < 0) != (o.side == "SELL")) return refusal(400, "BAD_REQUEST", "the quantity's sign contradicts orderSide");
  o.quantity = std::fabs(q);
  // A positive limitPrice is kept for any order type. It is needed for LIMIT and STOP_LIMIT and
  // decides only whether a LIMIT order fills at once.
  if (auto lp = req.find("limitPrice"); lp != req.end()) {
    if (!lp->is_number() || !(lp->get<double>() > 0)) return refusal(400, "BAD_REQUEST", "limitPrice must be above 0");
    o.limit_price = lp->get<double>();
  }
  if ((o.type == "LIMIT" || o.type == "STOP_LIMIT") && !o.limit_price) {
    return refusal(400, "BAD_REQUEST", "a limit order needs limitPrice");
  }
  return enter(*acc, std::move(o));
}

// chain_id is compared with the decimal text of each order id, so "07" does not match order 7. A
// closed market is checked before finality, and a final order is refused with its status in the
// text.
Answer Exchange::cancel_order(const std::string& account_id, const std::string& chain_id) {
  std::lock_guard lock(mu_);
  AccountState* acc = account(account_id);
  if (!acc) return refusal(400, "UNKNOWN_ACCOUNT", "unknown account \"" + account_id + "\"");
  for (auto& o : acc->orders) {
    if (std::to_string(o.id) != chain_id) continue;
    const MarketInstrument* inst = instrument(o.symbol);
    if (auto closed = closed_market(inst)) return *closed;
    if (o.final) return routed(inst, refusal(400, "ORDER_FINAL", "order " + chain_id + " is " + o.status));
    o.status = "CANCELED";
    o.final = true;
    o.modified_ms = now_ms();
    ++o.version;
    Answer a;
    a.pushes.push_back({acc->info.id, orders_message(*acc)});
    return routed(inst, std::move(a));
  }
  // 404 when no order of that account has this id.
  return refusal(404, "UNKNOWN_ORDER", "no order " + chain_id);
}

// The account comes from positionKey.accountId, or else from the login's account. The close goes
// through enter as a market order for the whole quantity on the opposite side. It fills at the
// instrument's price, nets the position to zero and removes it.
Answer Exchange::close_position(const std::string& body, const std::string& login_account) {
  json req;
  try {
    req = json::parse(body);
  } catch (const json::exception&) {
    return refusal(400, "BAD_REQUEST", "the request is not valid JSON");
  }
  // A body that is not an object, or lacks positionKey, falls through to the missing-positionCode
  // refusal.
  const json key = req.is_object() && req.contains("positionKey") ? req["positionKey"] : json();
  if (!key.is_object() || !key.contains("positionCode") || !key["positionCode"].is_string()) {
    return refusal(400, "BAD_REQUEST", "positionKey.positionCode is missing");
  }
  const std::string account_id =
      key.contains("accountId") && key["accountId"].is_string() ? key["accountId"].get<std::string>() : login_account;
  const std::string code = key["positionCode"];
  std::lock_guard lock(mu_);
  AccountState* acc = account(account_id);
  if (!acc) return refusal(400, "UNKNOWN_ACCOUNT", "unknown account \"" + account_id + "\"");
  auto it = std::find_if(acc->positions.begin(), acc->positions.end(),
                         [&](const PositionState& p) { return p.code == code; });
  if (it == acc->positions.end()) return refusal(404, "UNKNOWN_POSITION", "no position " + code);
  if (auto closed = closed_market(instrument(it->symbol))) return *closed;
  OrderState o;
  o.symbol = it->symbol;
  o.side = it->quantity > 0 ? "SELL" : "BUY";
  o.type = "MARKET";
  o.tif = "DAY";
  o.position_effect = "CLOSING";
  o.quantity = std::fabs(it->quantity);
  o.client_order_id =
      req.contains("requestId") && req["requestId"].is_string() ? req["requestId"].get<std::string>() : std::string();
  return enter(*acc, std::move(o));
}

// Case-insensitive: "aa" matches symbol AAPL by prefix, and a description containing "apple"
// matches "app" anywhere. Empty text lists every listed instrument; unlisted ones never appear.
Answer Exchange::suggest(const std::string& text) const {
  const std::string needle = lower(text);
  json list = json::array();
  for (const auto& i : instruments_) {
    if (!i.listed) continue;
    if (needle.empty() || lower(i.symbol).starts_with(needle) ||
        lower(i.description).find(needle) != std::string::npos) {
      list.push_back(json{{"id", i.id}, {"name", i.symbol}, {"description", i.description}, {"type", i.type}});
    }
  }
  Answer a;
  a.body = dump(json{{"suggests", std::move(list)}});
  return a;
}

// Unlisted instruments are answered here too, with the instrument's answer delay.
Answer Exchange::instrument_info(const std::string& symbol) const {
  const auto* i = instrument(symbol);
  if (!i) return refusal(404, "UNKNOWN_INSTRUMENT", "unknown symbol \"" + symbol + "\"");
  Answer a;
  a.body = dump(instrument_with_fields(*i));
  return routed(i, std::move(a));
}

// Each known symbol gets a one-increment spread around its price: 100 with increment 0.01 quotes
// bid 99.99 and ask 100.01. Unknown and non-string symbols are skipped.
Answer Exchange::subscribe_quotes(const std::string& body) const {
  json req;
  try {
    req = json::parse(body);
  } catch (const json::exception&) {
    return refusal(400, "BAD_REQUEST", "the request is not valid JSON");
  }
  Answer a;
  // Without a symbolsToAdd array the answer is a plain default reply with no push.
  if (!req.is_object() || !req.contains("symbolsToAdd") || !req["symbolsToAdd"].is_array()) return a;
  json quotes = json::array();
  for (const auto& s : req["symbolsToAdd"]) {
    if (!s.is_string()) continue;
    const auto* i = instrument(s.get<std::string>());
    if (!i) continue;
    quotes.push_back(json{{"symbol", i->symbol},
                          {"bid", i->price - i->price_increment},
                          {"ask", i->price + i->price_increment},
                          {"markPrice", i->price},
                          {"date", now_ms()}});
  }
  // One QUOTE message carries all quotes; it is pushed with an empty account id, and only when at
  // least one symbol was known.
  if (!quotes.empty()) a.pushes.push_back({"", message("QUOTE", std::nullopt, std::move(quotes))});
  return a;
}

}  // namespace testkit::dxtrade
