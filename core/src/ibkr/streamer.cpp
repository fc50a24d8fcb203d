#include <algorithm>
#include <map>
#include <system_error>
#include <thread>
#include <variant>

#include "tessiv_core/ibkr/session.hpp"
#include "tessiv_core/ibkr/types.hpp"
#include "tws_convert.hpp"

namespace tessiv_core::ibkr {

namespace tws = platform::tws;

namespace {

// Idle wait of the order stream between two looks at the shutdown signal.
constexpr std::chrono::milliseconds kOrderIdleWait{100};
// Longest wait of the P&L thread before it looks at the shutdown signal; closing the client
// wakes it at once, this only covers a client still held by a running operation.
constexpr std::chrono::milliseconds kPnlWait{200};

// Starts `fn` on its own detached thread; false when the system refuses one.
template <class Fn>
bool spawn_detached(const char* what, Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
    return true;
  } catch (const std::system_error& e) {
    ibkr_line(std::string("could not start the ") + what + " thread: " + e.what());
    return false;
  }
}

// TWS's messages about an order that leave it as it is: warnings (399, 404 held while the shares
// to sell short are located, and the informational 2100-2199) and the answers to a cancel (202
// confirmed, 161, 10147 and 10148 refused). Any other error about an order TWS has not reported
// means that TWS refused it.
bool leaves_order_as_is(std::int32_t code) {
  return tws::is_informational(code) || code == 399 || code == 404 || code == 202 || code == 161 || code == 10147 ||
         code == 10148;
}

// The words for a TWS connection that ended by itself, from the error that ended its streams.
std::string lost_reason(const std::optional<tws::Error>& e) {
  if (!e) return "TWS closed the connection";
  const std::string& text = e->text();
  constexpr std::string_view kLost = "connection to TWS lost: ";
  if (text.starts_with(kLost)) return "TWS connection failed: " + text.substr(kLost.size());
  if (e->kind == tws::ErrorKind::Protocol) return "TWS sent data that could not be read: " + text;
  return text;
}

// Serves the account in use: after an account switch it moves the P&L subscription to the new
// account.
void pnl_stream_thread(tws::Subscription<tws::PnlItem> updates, std::string account, std::shared_ptr<IbkrHandle> handle,
                       EventSender events) {
  const auto& shutdown = handle->shutdown();
  for (;;) {
    if (std::string in_use = handle->current_account(); in_use != account) {
      updates.release();  // cancels the old account's figures at TWS
      account = std::move(in_use);
      auto client = handle->client();
      if (!client) break;
      auto opened = (*client)->pnl(account, "");
      client->reset();
      if (!opened) {
        ibkr_line("could not follow account " + account + " with P&L: " + opened.error().text());
        break;
      }
      updates = std::move(*opened);
    }
    auto item = updates.next_for(kPnlWait);
    if (!item) {
      if (shutdown->is_set()) break;
      if (updates.ended()) {
        // The session is gone, or TWS refused this account's figures: then a later switch to
        // another account gets them again.
        auto client = handle->client();
        if (!client) break;
        if (!(*client)->is_connected()) {
          handle->connection_lost(lost_reason(updates.error()));
          break;
        }
        client->reset();
        if (shutdown->wait_for(kPnlWait)) break;
      }
      continue;
    }
    const auto* pnl = std::get_if<tws::PnlUpdate>(&*item);
    if (!pnl) continue;  // TWS's messages about the request
    auto client = handle->client();
    if (!client) break;
    const std::optional<AccountMetrics> summary = fetch_account_summary(**client, account);
    client->reset();
    AccountMetrics m;
    if (summary) {
      m.available_funds = summary->available_funds;
      m.equity = summary->equity;
      m.initial_margin = summary->initial_margin;
      m.maintenance_margin = summary->maintenance_margin;
      m.net_liquidation = summary->net_liquidation;
      m.cash_without_loan = summary->cash_without_loan;
      m.stock_buying_power = summary->stock_buying_power;
    }
    m.open_pl = pnl->unrealized;
    m.day_closed_pl = pnl->realized.value_or(0.0);
    m.day_net_pl = pnl->daily;
    if (!shutdown->send(events, BrokerEvent::MetricsUpdated{m, account})) break;
  }
  updates.release();
  ibkr_line("P&L stream thread exited");
}

void position_polling_thread(std::shared_ptr<IbkrHandle> handle, tws::Subscription<tws::OrderUpdate> order_updates,
                             tws::Subscription<tws::PnlItem> pnl_updates, std::string pnl_account, EventSender events,
                             std::vector<OpenOrderEntry> initial_orders, std::chrono::milliseconds period) {
  const std::shared_ptr<ShutdownSignal> shutdown = handle->shutdown();
  spawn_detached("order stream", [updates = std::move(order_updates), handle, events, shutdown,
                                  known = std::move(initial_orders)]() mutable {
    stream_order_updates(std::move(updates), *handle, events, *shutdown, std::move(known));
    ibkr_line("order stream thread exited");
  });
  spawn_detached("P&L stream",
                 [updates = std::move(pnl_updates), account = std::move(pnl_account), handle, events]() mutable {
                   pnl_stream_thread(std::move(updates), std::move(account), std::move(handle), std::move(events));
                 });

  // Woken at once by disconnect; otherwise one poll per period.
  while (!shutdown->wait_for(period)) {
    auto client = handle->client();
    if (!client) break;
    const std::string account = handle->current_account();
    auto positions = fetch_positions(**client, account);
    client->reset();
    // A failed fetch (already logged) sends nothing: an empty list would wipe the positions.
    if (!positions) continue;
    if (!shutdown->send(events, BrokerEvent::PositionsUpdated{account, std::move(*positions)})) break;
  }
  ibkr_line("position polling thread exited");
}

}  // namespace

void stream_order_updates(tws::Subscription<tws::OrderUpdate> updates, IbkrHandle& handle, const EventSender& events,
                          ShutdownSignal& shutdown, std::vector<OpenOrderEntry> known) {
  std::map<std::int32_t, OpenOrderRecord> orders;
  std::map<std::int32_t, OrderStatusRecord> statuses;
  for (auto& e : known) {
    if (e.status) statuses.insert_or_assign(e.order.order_id, std::move(*e.status));
    orders.insert_or_assign(e.order.order_id, std::move(e.order));
  }
  auto order_list = [&] {
    std::vector<Order> list;
    list.reserve(orders.size());
    for (const auto& [id, o] : orders) {
      const auto s = statuses.find(id);
      list.push_back(types::order_from_ibkr(o, s == statuses.end() ? nullptr : &s->second));
    }
    return list;
  };

  while (!shutdown.is_set()) {
    if (updates.ended()) {
      // The stream ends only with the connection: unless the session was stopped (then the
      // signal is already set), the connection ended by itself.
      handle.connection_lost(lost_reason(updates.error()));
      break;
    }
    auto item = updates.next_for(kOrderIdleWait);
    if (!item) continue;
    bool changed = false;
    if (const auto* o = std::get_if<tws::OpenOrderRecord>(&*item)) {
      handle.forget_placed(o->order_id);
      orders.insert_or_assign(o->order_id, from_tws(*o));
      changed = true;
    } else if (const auto* s = std::get_if<tws::OrderStatusRecord>(&*item)) {
      statuses.insert_or_assign(s->order_id, from_tws(*s));
      changed = orders.contains(s->order_id);
    } else if (const auto* n = std::get_if<tws::Notice>(&*item)) {
      if (!leaves_order_as_is(n->code) && !orders.contains(n->id)) {
        if (auto placed = handle.take_placed(n->id)) {
          ibkr_line("order " + std::to_string(n->id) + " rejected by TWS: " + n->message + " (TWS code " +
                    std::to_string(n->code) + ")");
          placed->state_status = std::string(types::REJECTED_STATUS);
          statuses.erase(n->id);  // a later open order or status of TWS replaces the refusal
          orders.insert_or_assign(n->id, std::move(*placed));
          changed = true;
        }
      }
    }
    if (!changed) continue;  // executions, commissions, other notices, statuses of unknown orders
    if (!shutdown.send(events, BrokerEvent::OrdersUpdated{handle.current_account(), order_list()})) break;
  }
  updates.release();
}

IbkrStreamer::IbkrStreamer(std::shared_ptr<IbkrHandle> handle, tws::Subscription<tws::OrderUpdate> order_updates,
                           tws::Subscription<tws::PnlItem> pnl_updates, EventSender sender, EventReceiver events,
                           std::string pnl_account, std::vector<OpenOrderEntry> initial_orders,
                           const IbkrOptions& options)
    : handle_(std::move(handle)),
      order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      sender_(std::move(sender)),
      events_(std::move(events)),
      pnl_account_(std::move(pnl_account)),
      initial_orders_(std::move(initial_orders)),
      position_period_(options.position_period) {}

Result<EventStream> IbkrStreamer::start() && {
  try {
    std::thread feeder(position_polling_thread, std::move(handle_), std::move(order_updates_), std::move(pnl_updates_),
                       std::move(pnl_account_), std::move(sender_), std::move(initial_orders_), position_period_);
    return EventStream{std::move(events_), std::move(feeder)};
  } catch (const std::system_error& e) {
    return fail(Error::io(std::string("could not start the position polling thread: ") + e.what()));
  }
}

}  // namespace tessiv_core::ibkr
