// The short locates of the test platform's simulated market: the destinations announced when a
// stream opens, a request quoted at once, and the trader's accept or decline.
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "exchange.hpp"
#include "testkit/dxtrade/platform.hpp"

namespace testkit::dxtrade {

namespace {

using json = nlohmann::json;

// Offer price per share; the total is quantity times this, so 500 shares price at 5.0.
constexpr double kRatePerShare = 0.01;
// Sixty seconds, added to the creation stamp to give the absolute expiry stamp stored on each
// locate.
constexpr std::int64_t kOfferLifeMs = 60000;

// Wall-clock milliseconds since the epoch, used for both the creation and expiry stamps.
std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wraps the body with the account and message type, then hands the compact text to
// atmosphere_message; the replace handler substitutes invalid UTF-8 in strings such as the symbol
// instead of throwing.
std::string push_message(const std::string& type, const std::string& account, json body) {
  json envelope = json::object();
  envelope["accountId"] = account;
  envelope["body"] = std::move(body);
  envelope["type"] = type;
  return atmosphere_message(envelope.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Error answers carry no pushes, only the status and a JSON body with errorCode and description.
Answer refused(int status, const std::string& code, const std::string& text) {
  Answer a;
  a.status = status;
  a.body = json{{"errorCode", code}, {"description", text}}.dump();
  return a;
}

}  // namespace

// A fixed announcement that names no account; locates themselves always report provider LOCA.
std::string Exchange::destinations_message() {
  return atmosphere_message(R"({"body":{"destinationCodes":["LOCA","LOCB"]},"type":"SHORT_LOCATE_DESTINATIONS"})");
}

// Every open (not declined) locate of the account, as the platform lists them.
std::string Exchange::locates_message(const AccountState& acc) const {
  // The full list is rebuilt on every change rather than sent as a delta; declined locates are
  // left out, and the offer always matches the requested quantity.
  json list = json::array();
  for (const auto& l : acc.locates) {
    if (l.declined) continue;
    list.push_back(json{{"orderId", l.id},
                        {"accountId", acc.info.id},
                        {"state", l.state},
                        {"symbol", l.symbol},
                        {"provider", "LOCA"},
                        {"requestedQuantity", l.quantity},
                        {"offerQuantity", l.quantity},
                        {"offerPrice", kRatePerShare},
                        {"totalPrice", static_cast<double>(l.quantity) * kRatePerShare},
                        {"expiresIn", l.expires_ms},
                        {"createdTime", l.created_ms},
                        {"rejectReason", nullptr}});
  }
  // Sent even when the list is empty, for instance after every locate was declined.
  return push_message("SHORT_LOCATE_ORDER", acc.info.id, std::move(list));
}

Answer Exchange::issue_locate(const std::string& account_id, const std::string& symbol, const std::string& quantity) {
  // The lock is held for the whole call, including building the push.
  std::lock_guard lock(mu_);
  AccountState* acc = account(account_id);
  if (!acc) return refused(400, "UNKNOWN_ACCOUNT", "unknown account \"" + account_id + "\"");
  char* end = nullptr;
  const long long qty = std::strtoll(quantity.c_str(), &end, 10);
  // Rejects empty text, trailing characters such as "12abc", and zero or negative values; leading
  // whitespace is accepted by strtoll.
  if (quantity.empty() || *end != '\0' || qty <= 0) return refused(400, "BAD_REQUEST", "quantity must be positive");
  if (symbol.empty()) return refused(400, "BAD_REQUEST", "symbol is missing");
  LocateState l;
  // The counter belongs to the exchange, so ids are unique across all accounts.
  l.id = next_locate_id_++;
  l.symbol = symbol;
  l.quantity = qty;
  l.created_ms = clock_ms();
  l.expires_ms = l.created_ms + kOfferLifeMs;
  acc->locates.push_back(l);
  Answer a;
  a.pushes.push_back({acc->info.id, locates_message(*acc)});
  return a;
}

Answer Exchange::accept_locate(const std::string& account_id, const std::string& locate_id) {
  std::lock_guard lock(mu_);
  AccountState* acc = account(account_id);
  if (!acc) return refused(400, "UNKNOWN_ACCOUNT", "unknown account \"" + account_id + "\"");
  for (auto& l : acc->locates) {
    // Ids are compared as decimal text, so "07" does not match locate 7; declined locates are
    // skipped, so a declined id ends in the 404 below.
    if (std::to_string(l.id) != locate_id || l.declined) continue;
    // Only an offer still in the received state can change, so accepting twice returns
    // LOCATE_FINAL.
    if (l.state != "LOCATE_OFFER_RECEIVED")
      return refused(400, "LOCATE_FINAL", "locate " + locate_id + " is " + l.state);
    l.state = "LOCATE_OFFER_ACCEPTED";
    Answer a;
    a.pushes.push_back({acc->info.id, locates_message(*acc)});
    return a;
  }
  return refused(404, "UNKNOWN_LOCATE", "no locate " + locate_id);
}

Answer Exchange::decline_locate(const std::string& account_id, const std::string& locate_id) {
  std::lock_guard lock(mu_);
  AccountState* acc = account(account_id);
  if (!acc) return refused(400, "UNKNOWN_ACCOUNT", "unknown account \"" + account_id + "\"");
  for (auto& l : acc->locates) {
    if (std::to_string(l.id) != locate_id || l.declined) continue;
    if (l.state != "LOCATE_OFFER_RECEIVED")
      return refused(400, "LOCATE_FINAL", "locate " + locate_id + " is " + l.state);
    // The locate is flagged rather than erased, which hides it from later lists and lookups.
    l.declined = true;
    Answer a;
    // A decline pushes a single DECLINED update instead of the refreshed list.
    a.pushes.push_back({acc->info.id, push_message("SHORT_LOCATE_UPDATE", acc->info.id,
                                                   json{{"id", locate_id},
                                                        {"symbol", l.symbol},
                                                        {"requestedQuantity", l.quantity},
                                                        {"destination", "LOCA"},
                                                        {"status", "DECLINED"},
                                                        {"createdTime", l.created_ms}})});
    return a;
  }
  return refused(404, "UNKNOWN_LOCATE", "no locate " + locate_id);
}

}  // namespace testkit::dxtrade
