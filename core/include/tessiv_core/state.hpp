// The trading state of the connected account. A broker connect builds it and fills it with the
// events of its initial fetch; after that only apply() changes it, one event at a time.
// No lock of its own: the owner serialises access.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessiv_core/broker_event.hpp"
#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/instrument.hpp"
#include "tessiv_core/types/order.hpp"
#include "tessiv_core/types/short_locate.hpp"

namespace tessiv_core {

class AppState {
 public:
  // No account, empty lists, not connected, status "Disconnected".
  AppState() = default;

  // Folds one event in; true when the snapshot the page sees may have changed.
  bool apply(BrokerEvent event);

  // True for the empty id, when there is no current account, or when `account_id` is its id.
  bool is_current_account(const std::string& account_id) const;
  std::optional<std::string> current_account_id() const;

  const std::optional<Account>& current_account() const { return current_account_; }
  const std::vector<Account>& accounts() const { return accounts_; }
  const std::optional<AccountMetrics>& metrics() const { return metrics_; }
  const std::vector<Position>& positions() const { return positions_; }
  const std::vector<Order>& orders() const { return orders_; }
  // Arrival order, at most one per symbol.
  const std::vector<Instrument>& instruments() const { return instruments_; }
  const std::map<std::string, PriceQuote>& prices() const { return prices_; }
  bool connected() const { return connected_; }
  const std::string& status() const { return status_; }
  const std::vector<std::string>& short_locate_destinations() const { return short_locate_destinations_; }
  const std::vector<ShortLocateRequest>& short_locate_requests() const { return short_locate_requests_; }
  const std::map<std::string, AccountMetrics>& metrics_cache() const { return metrics_cache_; }
  const std::map<std::string, std::vector<Position>>& buffered_positions() const { return buffered_positions_; }
  const std::map<std::string, std::vector<Order>>& buffered_orders() const { return buffered_orders_; }

  // Set by the broker connect only.
  void set_connected(bool connected) { connected_ = connected; }
  void set_status(std::string status) { status_ = std::move(status); }

 private:
  bool on(BrokerEvent::AccountsUpdated& e);
  bool on(BrokerEvent::AccountSwitched& e);
  bool on(BrokerEvent::MetricsUpdated& e);
  bool on(BrokerEvent::OrdersUpdated& e);
  bool on(BrokerEvent::PositionsUpdated& e);
  bool on(BrokerEvent::InstrumentsUpdated& e);
  bool on(BrokerEvent::PriceUpdated& e);
  bool on(BrokerEvent::ShortLocateDestinations& e);
  bool on(BrokerEvent::ShortLocateUpdated& e);
  bool on(BrokerEvent::Idle& e);
  bool on(BrokerEvent::ConnectionLost& e);
  void fill_symbols(std::vector<Position>& positions) const;

  std::optional<Account> current_account_;
  std::vector<Account> accounts_;
  std::optional<AccountMetrics> metrics_;
  std::vector<Position> positions_;
  std::vector<Order> orders_;
  std::vector<Instrument> instruments_;
  std::map<std::string, PriceQuote> prices_;
  bool connected_ = false;
  std::string status_ = "Disconnected";
  std::vector<std::string> short_locate_destinations_;
  std::vector<ShortLocateRequest> short_locate_requests_;
  std::map<std::string, AccountMetrics> metrics_cache_;
  std::map<std::string, std::vector<Position>> buffered_positions_;
  std::map<std::string, std::vector<Order>> buffered_orders_;

  // Position in instruments_ of the entry for each symbol (and of the one without a symbol).
  std::unordered_map<std::string, std::size_t> instrument_by_symbol_;
  std::optional<std::size_t> instrument_without_symbol_;
};

}  // namespace tessiv_core
