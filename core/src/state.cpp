/*
 * Holds the application's view of the broker: the current account and its metrics, positions,
 * orders, instruments, prices and short-locate requests. apply() dispatches each BrokerEvent to
 * the matching on() overload. The returned bool is false for events that leave the snapshot
 * untouched, such as buffered or other-account updates. Positions and orders that arrive before
 * any current account is known are buffered per account and adopted when an accounts update names
 * that account. Metrics are cached per account so that switching back shows them at once.
 */
#include "tessiv_core/state.hpp"

#include "tessiv_core/debug.hpp"

namespace tessiv_core {
namespace {

DebugSwitch g_state_debug;

bool debug_on() { return g_state_debug.enabled(); }

}  // namespace

// An empty account id, or no current account yet, counts as a match, so unattributed events are
// applied.
bool AppState::is_current_account(const std::string& account_id) const {
  return account_id.empty() || !current_account_ || current_account_->id == account_id;
}

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account_) return std::nullopt;
  return current_account_->id;
}

// std::visit picks the on() overload by the alternative the event holds. The event is taken by
// value so handlers may move its payload out.
bool AppState::apply(BrokerEvent event) {
  return std::visit([this](auto& e) { return on(e); }, event.value);
}

bool AppState::on(BrokerEvent::AccountsUpdated& e) {
  const std::optional<std::string> old_id = current_account_id();
  const std::optional<std::string> new_id = e.current ? std::optional<std::string>(e.current->id) : std::nullopt;
  if (debug_on()) {
    debug_line("[state] ACCOUNTS: old_current=" + debug_repr(old_id) + " new_current=" + debug_repr(new_id) +
               " available=" + std::to_string(e.accounts.size()));
  }
  // Only a real change of account drops the shown positions and orders. Metrics come back from the
  // per-account cache if any were seen for the new account.
  if (old_id != new_id) {
    metrics_.reset();
    if (new_id) {
      auto it = metrics_cache_.find(*new_id);
      if (it != metrics_cache_.end()) metrics_ = it->second;
    }
    positions_.clear();
    orders_.clear();
    if (debug_on()) {
      debug_line(std::string("[state] Account changed \xE2\x80\x94 metrics_cached=") + (metrics_ ? "true" : "false"));
    }
  }
  current_account_ = std::move(e.current);
  accounts_ = std::move(e.accounts);
  if (current_account_) {
    const std::string& id = current_account_->id;
    // A buffered list for the new current account replaces the shown one. Positions first get
    // symbols filled from the known instruments.
    if (auto it = buffered_positions_.find(id); it != buffered_positions_.end()) {
      std::vector<Position> list = std::move(it->second);
      buffered_positions_.erase(it);
      fill_symbols(list);
      if (debug_on()) {
        debug_line("[state] Applying " + std::to_string(list.size()) + " buffered positions for account " + id);
      }
      positions_ = std::move(list);
    }
    if (auto it = buffered_orders_.find(id); it != buffered_orders_.end()) {
      std::vector<Order> list = std::move(it->second);
      buffered_orders_.erase(it);
      if (debug_on()) {
        debug_line("[state] Applying " + std::to_string(list.size()) + " buffered orders for account " + id);
      }
      orders_ = std::move(list);
    }
  }
  // Buffers for every other account are discarded, so lists held for an account that did not
  // become current are lost.
  buffered_positions_.clear();
  buffered_orders_.clear();
  return true;
}

bool AppState::on(BrokerEvent::AccountSwitched& e) {
  if (debug_on()) {
    debug_line("[state] ACCOUNT_SWITCHED: old=" + debug_repr(current_account_id()) + " new=" + e.account_id);
  }
  const Account* found = nullptr;
  for (const auto& a : accounts_) {
    if (a.id == e.account_id) {
      found = &a;
      break;
    }
  }
  // Switching to an account missing from the list is refused and changes nothing.
  if (!found) {
    if (debug_on()) debug_line("[state] ACCOUNT_SWITCHED: account " + e.account_id + " not found in accounts list");
    return false;
  }
  // same is computed before current_account_ is overwritten. Re-selecting the current account
  // keeps its positions and orders but still reloads metrics from the cache.
  const bool same = current_account_ && current_account_->id == e.account_id;
  current_account_ = *found;
  metrics_.reset();
  if (auto it = metrics_cache_.find(e.account_id); it != metrics_cache_.end()) metrics_ = it->second;
  if (!same) {
    positions_.clear();
    orders_.clear();
  }
  if (debug_on()) {
    debug_line("[state] Switched to account " + e.account_id + ", same=" + (same ? "true" : "false") +
               ", metrics_cached=" + (metrics_ ? "true" : "false"));
  }
  return true;
}

bool AppState::on(BrokerEvent::MetricsUpdated& e) {
  const bool matches = is_current_account(e.account_id);
  if (debug_on()) {
    debug_line("[state] ACCOUNT_METRICS accountId=" + debug_repr(std::string_view(e.account_id)) +
               " current=" + debug_repr(current_account_id()) + " matches=" + (matches ? "true" : "false"));
  }
  // Metrics for any named account are cached even when not shown, so a later switch can display
  // them. Unnamed metrics are never cached.
  if (!e.account_id.empty()) metrics_cache_[e.account_id] = e.metrics;
  if (matches) {
    if (debug_on()) {
      const auto& m = e.metrics;
      debug_line("[state] Metrics values: equity=" + debug_repr(m.equity) + " bp=" + debug_repr(m.stock_buying_power) +
                 " openPl=" + debug_repr(m.open_pl) + " dayRpl=" + debug_repr(m.day_closed_pl));
    }
    metrics_ = std::move(e.metrics);
  }
  return matches;
}

bool AppState::on(BrokerEvent::OrdersUpdated& e) {
  // With no current account, a list for a named account is held back, and the latest list per
  // account wins.
  if (!current_account_ && !e.account_id.empty()) {
    buffered_orders_[e.account_id] = std::move(e.orders);
    return false;
  }
  if (!is_current_account(e.account_id)) return false;
  orders_ = std::move(e.orders);
  return true;
}

bool AppState::on(BrokerEvent::PositionsUpdated& e) {
  if (!current_account_ && !e.account_id.empty()) {
    buffered_positions_[e.account_id] = std::move(e.positions);
    return false;
  }
  if (!is_current_account(e.account_id)) return false;
  fill_symbols(e.positions);
  positions_ = std::move(e.positions);
  return true;
}

bool AppState::on(BrokerEvent::InstrumentsUpdated& e) {
  for (auto& inst : e.instruments) {
    if (debug_on()) {
      debug_line("[state] INSTRUMENT sym=" + debug_repr(inst.symbol) +
                 " additionalFields=" + debug_repr(inst.additional_fields));
    }
    // Instruments without a symbol share one slot. The first takes a new index, and later ones
    // overwrite it.
    std::optional<std::size_t>* slot_none = inst.symbol ? nullptr : &instrument_without_symbol_;
    if (slot_none) {
      if (*slot_none) {
        instruments_[**slot_none] = std::move(inst);
      } else {
        *slot_none = instruments_.size();
        instruments_.push_back(std::move(inst));
      }
      continue;
    }
    // try_emplace records the index a new instrument will take. A known symbol keeps its position
    // in the list and only its contents are replaced.
    auto [it, inserted] = instrument_by_symbol_.try_emplace(*inst.symbol, instruments_.size());
    if (inserted) {
      instruments_.push_back(std::move(inst));
    } else {
      instruments_[it->second] = std::move(inst);
    }
  }
  return true;
}

bool AppState::on(BrokerEvent::PriceUpdated& e) {
  PriceQuote& q = e.quote;
  if (debug_on()) {
    debug_line("[state] PRICE_UPDATE symbol=" + q.symbol + " bid=" + debug_repr(q.bid) + " ask=" + debug_repr(q.ask) +
               " last=" + debug_repr(q.last));
  }
  auto it = prices_.find(q.symbol);
  // A quote for an unseen symbol starts empty, then only the fields present in the update are
  // copied. A bid-only update therefore keeps the previous ask, last and timestamp.
  if (it == prices_.end()) it = prices_.emplace(q.symbol, PriceQuote{q.symbol, {}, {}, {}, {}}).first;
  PriceQuote& entry = it->second;
  if (q.bid) entry.bid = q.bid;
  if (q.ask) entry.ask = q.ask;
  if (q.last) entry.last = q.last;
  if (q.timestamp) entry.timestamp = q.timestamp;
  return true;
}

bool AppState::on(BrokerEvent::ShortLocateDestinations& e) {
  if (debug_on()) debug_line("[state] SHORT_LOCATE_DESTINATIONS: " + debug_repr(e.destinations));
  short_locate_destinations_ = std::move(e.destinations);
  // Destinations are stored but are not part of the snapshot, so no change is reported.
  return false;
}

bool AppState::on(BrokerEvent::ShortLocateUpdated& e) {
  ShortLocateRequest& r = e.request;
  if (debug_on()) {
    debug_line("[state] SHORT_LOCATE_UPDATE: id=" + r.id + " symbol=" + r.symbol +
               " status=" + std::string(to_debug_name(r.status)));
  }
  // Requests are matched by id. A known id is replaced in place, keeping list order, and a new id
  // is appended.
  for (auto& existing : short_locate_requests_) {
    if (existing.id == r.id) {
      existing = std::move(r);
      return true;
    }
  }
  short_locate_requests_.push_back(std::move(r));
  return true;
}

bool AppState::on(BrokerEvent::Idle&) { return false; }
// The trading service ends the session on a lost link; the state itself keeps what it showed.
bool AppState::on(BrokerEvent::ConnectionLost&) { return false; }

// Gives each position lacking a symbol the symbol of the instrument whose id equals its
// instrument_id. Positions with no matching instrument stay without a symbol.
void AppState::fill_symbols(std::vector<Position>& positions) const {
  // Index the instruments by id (first entry wins) only when there is more than a handful to fill.
  std::size_t missing = 0;
  for (const auto& p : positions) {
    if (!p.symbol && p.position_key && p.position_key->instrument_id) ++missing;
  }
  if (missing == 0) return;
  std::unordered_map<std::string, const Instrument*> by_id;
  // A one-off map avoids rescanning the instruments for each position. try_emplace keeps the first
  // instrument for a duplicate id, matching the linear scan below, which stops at the first match.
  if (missing > 4) {
    by_id.reserve(instruments_.size());
    for (const auto& inst : instruments_) {
      if (inst.id) by_id.try_emplace(*inst.id, &inst);
    }
  }
  for (auto& p : positions) {
    if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
    const std::string& want = *p.position_key->instrument_id;
    const Instrument* found = nullptr;
    if (missing > 4) {
      if (auto it = by_id.find(want); it != by_id.end()) found = it->second;
    } else {
      for (const auto& inst : instruments_) {
        if (inst.id && *inst.id == want) {
          found = &inst;
          break;
        }
      }
    }
    // The symbol is copied as is, so a matched instrument without a symbol leaves the position
    // without one.
    if (found) p.symbol = found->symbol;
  }
}

}  // namespace tessiv_core
