/*
 * Reads positions, open orders and the account summary from TWS, each by opening a subscription
 * and taking items until its end marker. Every read goes through next_item, which waits at most
 * wait.silence per item when a limit is given. early_end_text explains an answer that stopped
 * short: silence first, then the subscription's error, else a plain text. Positions and open
 * orders fail as a broker error, logged, when the end marker never came, while the summary returns
 * whatever values arrived.
 */
#include "tessiv_core/ibkr/fetch.hpp"

#include <map>
#include <variant>

#include "tessiv_core/ibkr/summary.hpp"
#include "tessiv_core/ibkr/types.hpp"
#include "tws_convert.hpp"

namespace tessiv_core::ibkr {

namespace tws = platform::tws;

namespace {

// Why an answer stopped before its end marker.
template <class Item>
std::string early_end_text(const tws::Subscription<Item>& sub, const FetchWait& wait, bool silent) {
  // The silence count is divided by 1000, so a count of 2500 shows as 2.5 s.
  if (silent) return "TWS sent nothing within " + display_float(wait.silence->count() / 1000.0) + " s";
  if (auto e = sub.error()) return e->text();
  return "the answer ended before its end marker";
}

// The next item of an answer, waiting at most wait.silence when one is given; `silent` tells
// a wait that ran out.
template <class Item>
std::optional<Item> next_item(tws::Subscription<Item>& sub, const FetchWait& wait, bool& silent) {
  if (!wait.silence) return sub.next();
  auto item = sub.next_for(*wait.silence);
  // No item on a subscription that has not ended means the timed wait ran out; an ended one leaves
  // silent false, so its own error is reported instead.
  if (!item && !sub.ended()) {
    silent = true;
    if (wait.went_silent) *wait.went_silent = true;
  }
  return item;
}

}  // namespace

Result<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account_id,
                                              const FetchWait& wait) {
  auto sub = client.positions();
  std::string failure;
  std::vector<Position> out;
  if (!sub) {
    failure = sub.error().text();
  } else {
    bool complete = false;
    bool silent = false;
    while (auto item = next_item(*sub, wait, silent)) {
      // Items other than a record or the end marker are skipped, and a record that
      // position_from_ibkr turns down is dropped.
      if (const auto* p = std::get_if<tws::PositionRecord>(&*item)) {
        if (auto pos = types::position_from_ibkr(from_tws(*p), account_id)) out.push_back(std::move(*pos));
      } else if (std::holds_alternative<tws::PositionsEnd>(*item)) {
        complete = true;
        break;
      }
    }
    // Leaving the loop without the marker means the answer ended or went silent.
    if (!complete) failure = early_end_text(*sub, wait, silent);
    sub->release();  // cancels the positions request
  }
  if (!failure.empty()) {
    ibkr_line("failed to fetch positions: " + failure);
    return fail(Error::broker("Failed to fetch positions: " + failure));
  }
  return out;
}

Result<std::vector<OpenOrderEntry>> fetch_open_order_records(tws::Client& client, const FetchWait& wait) {
  auto sub = client.all_open_orders();
  std::string failure;
  std::vector<OpenOrderEntry> out;
  if (!sub) {
    failure = sub.error().text();
  } else {
    // A status is matched only if it came before its order in this answer; a later status for the
    // same id replaces an earlier one.
    std::map<std::int32_t, OrderStatusRecord> statuses;  // of this answer only
    bool complete = false;
    bool silent = false;
    while (auto item = next_item(*sub, wait, silent)) {
      if (const auto* s = std::get_if<tws::OrderStatusRecord>(&*item)) {
        statuses.insert_or_assign(s->order_id, from_tws(*s));
      } else if (const auto* o = std::get_if<tws::OpenOrderRecord>(&*item)) {
        OpenOrderEntry e{from_tws(*o), std::nullopt};
        if (auto it = statuses.find(o->order_id); it != statuses.end()) e.status = it->second;
        out.push_back(std::move(e));
      } else if (std::holds_alternative<tws::OpenOrdersEnd>(*item)) {
        complete = true;
        break;
      }
    }
    if (!complete) failure = early_end_text(*sub, wait, silent);
  }
  if (!failure.empty()) {
    ibkr_line("failed to fetch open orders: " + failure);
    return fail(Error::broker("Failed to fetch open orders: " + failure));
  }
  return out;
}

Result<std::vector<Order>> fetch_open_orders(tws::Client& client) {
  auto records = fetch_open_order_records(client);
  if (!records) return fail(records.error());
  std::vector<Order> out;
  out.reserve(records->size());
  // A null pointer stands for an order that had no status in the answer.
  for (const auto& e : *records) out.push_back(types::order_from_ibkr(e.order, e.status ? &*e.status : nullptr));
  return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account_id,
                                                    const FetchWait& wait) {
  auto sub = client.account_summary(ACCOUNT_SUMMARY_GROUP, account_summary_tags_text());
  // A refused request gives no metrics and logs nothing.
  if (!sub) return std::nullopt;
  SummaryCollector values(account_id);
  bool silent = false;
  while (auto item = next_item(*sub, wait, silent)) {
    if (const auto* v = std::get_if<tws::AccountValue>(&*item)) {
      values.add(v->account, v->tag, v->value);
    } else if (std::holds_alternative<tws::AccountSummaryEnd>(*item)) {
      // A missing end marker or a silence is not an error here: the metrics hold whatever values
      // came before the loop stopped.
      break;
    }
  }
  sub->release();  // cancels the summary request: no updates pile up at TWS
  return values.metrics();
}

}  // namespace tessiv_core::ibkr
