// ACCOUNTS, ACCOUNT_SWITCHED, ACCOUNT_METRICS, ORDERS and POSITIONS bodies.
#include "decoders.hpp"
#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/types/convert.hpp"
#include "tessiv_core/types/json.hpp"
#include "wire_read.hpp"

namespace tessiv_core::dxtrade::decode {

namespace {

// `id` is the only required field and is kept as raw JSON of any type. The other fields are
// optional, but a present field of the wrong type fails the read.
DxTradeAccount read_account(const json& value) {
  const auto& o = wire::as_object(value, "struct DxTradeAccount");
  const json* id = wire::find(o, "id");
  if (id == nullptr) wire::fail("missing field `id`");
  DxTradeAccount a;
  a.id = *id;
  a.accountCode = wire::opt_text(o, "accountCode");
  a.paperMoney = wire::opt_flag(o, "paperMoney");
  a.cashType = wire::opt_text(o, "cashType");
  a.tradeAssetTypes = wire::opt_text_list(o, "tradeAssetTypes");
  a.currency = wire::opt_text(o, "currency");
  return a;
}

// Turns a conversion error into a wire failure, so the dispatch logs it and makes the message
// Unknown.
template <class T>
T or_fail(Result<T> r) {
  if (!r) wire::fail(r.error().text());
  return std::move(*r);
}

// The order's first instrument key, in ascending byte order, when its "instruments" is a
// non-empty object.
std::optional<std::string> first_instrument_key(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("instruments");
  if (it == element.end() || !it->is_object() || it->empty()) return std::nullopt;
  return it->items().begin().key();
}

// Fills fields the order left empty from other fields it carries. For example, a quantity of -5
// with no side gives "SELL", and a quantity of 3 or 0 gives "BUY". An empty envelope account id
// leaves `account` unset.
void complete(Order& order, const json& element, const std::string& account_id) {
  if (!order.account && !account_id.empty()) order.account = account_id;
  if (!order.instrument) order.instrument = first_instrument_key(element);
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif) order.tif = order.time_in_force;
  // The epoch-millisecond times become ISO text, and an existing issue time is never replaced.
  if (!order.issue_time && order.created_time) order.issue_time = epoch_ms_to_iso(*order.created_time);
  if (!order.transaction_time) {
    // The last fill time is preferred over the modified time; with neither, transaction_time stays
    // empty.
    if (order.last_fill_time) {
      order.transaction_time = epoch_ms_to_iso(*order.last_fill_time);
    } else if (order.modified_time) {
      order.transaction_time = epoch_ms_to_iso(*order.modified_time);
    }
  }
}

}  // namespace

Decoded accounts(const json& body) {
  const auto& o = wire::as_object(body, "struct AccountsBody");
  DxTradeMessage::Accounts out;
  // A null currentAccount is treated the same as an absent one.
  if (const json* current = wire::find(o, "currentAccount"); current != nullptr && !current->is_null()) {
    out.current = read_account(*current);
  }
  // An absent list leaves `accounts` empty, and a list that is not an array fails the whole body.
  if (const json* list = wire::find(o, "availableAccounts"); list != nullptr) {
    const auto& items = wire::as_array(*list, "a sequence at field `availableAccounts`");
    out.accounts.reserve(items.size());
    for (const auto& item : items) out.accounts.push_back(read_account(item));
  }
  return DxTradeMessage(std::move(out));
}

// Never fails: a non-object body, or an accountId that is missing or not a string, gives an empty
// id.
DxTradeMessage account_switched(const json& body) {
  std::string id;
  if (body.is_object()) {
    auto it = body.find("accountId");
    if (it != body.end() && it->is_string()) id = it->get<std::string>();
  }
  if (push_debug_enabled()) push_debug_line("[ws] ACCOUNT_SWITCHED to " + id);
  return DxTradeMessage::AccountSwitched{std::move(id)};
}

Decoded account_metrics(const json& body, const std::string& account_id) {
  const auto& o = wire::as_object(body, "struct AccountMetricsBody");
  const json* metrics = wire::find(o, "allMetrics");
  if (metrics == nullptr || metrics->is_null()) return std::nullopt;  // Unknown, without a line
  return DxTradeMessage::AccountMetrics{or_fail(from_json_value<AccountMetrics>(*metrics)), account_id};
}

Decoded orders(const json& body, const std::string& account_id) {
  // The raw body is logged before its shape is checked, so a body that fails still appears in the
  // log.
  if (push_debug_enabled()) push_debug_line("[ws] ORDERS raw body: " + compact_json(body));
  const auto& elements = wire::as_array(body, "a sequence of Order");
  auto list = or_fail(list_from_json_value<Order>(body));
  // Each decoded order is paired by index with its source element, so that `complete` can read
  // fields such as "instruments" that the order type does not keep.
  for (std::size_t i = 0; i < list.size(); ++i) complete(list[i], elements[i], account_id);
  return DxTradeMessage::Orders{account_id, std::move(list)};
}

Decoded positions(const json& body, const std::string& account_id) {
  if (push_debug_enabled()) push_debug_line("[ws] POSITIONS raw body: " + compact_json(body));
  // The array check runs first so that a non-array body fails with this type's own message. Its
  // result is not needed.
  wire::as_array(body, "a sequence of Position");
  return DxTradeMessage::Positions{account_id, or_fail(list_from_json_value<Position>(body))};
}

}  // namespace tessiv_core::dxtrade::decode
