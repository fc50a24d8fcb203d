// What a broker adapter reports: one normalised event per kind of news, moved from the
// adapter's threads through an unbounded channel to the one receiver that folds it into the
// trading state.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessiv_core/channel.hpp"
#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/instrument.hpp"
#include "tessiv_core/types/order.hpp"
#include "tessiv_core/types/short_locate.hpp"

namespace tessiv_core {

struct BrokerEvent {
  // The accounts of the login and the one the broker considers current.
  struct AccountsUpdated {
    std::optional<Account> current;
    std::vector<Account> accounts;
  };
  // The broker switched to this account.
  struct AccountSwitched {
    std::string account_id;
  };
  // New figures of one account; an empty id stands for the current account.
  struct MetricsUpdated {
    AccountMetrics metrics;
    std::string account_id;
  };
  // The complete order list of one account (empty id: the current one).
  struct OrdersUpdated {
    std::string account_id;
    std::vector<Order> orders;
  };
  // The complete position list of one account (empty id: the current one).
  struct PositionsUpdated {
    std::string account_id;
    std::vector<Position> positions;
  };
  // Instruments to add, or to replace when one with the same symbol is known.
  struct InstrumentsUpdated {
    std::vector<Instrument> instruments;
  };
  // A price change of one symbol; absent figures mean unchanged.
  struct PriceUpdated {
    PriceQuote quote;
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  // One short-locate request, new or changed, matched by id.
  struct ShortLocateUpdated {
    ShortLocateRequest request;
  };
  // Nothing new; lets the receiver wake and test its stop flag.
  struct Idle {};
  // The adapter's link to the broker ended by itself (closed, reset, failed or found dead), not
  // because the session was disconnected: the last event of its stream. `reason` says why, in
  // words a trader can read ("push stream closed by the platform (1006)").
  struct ConnectionLost {
    std::string reason;
  };

  using Variant = std::variant<AccountsUpdated, AccountSwitched, MetricsUpdated, OrdersUpdated, PositionsUpdated,
                               InstrumentsUpdated, PriceUpdated, ShortLocateDestinations, ShortLocateUpdated, Idle,
                               ConnectionLost>;

  template <class E>
  requires std::is_constructible_v<Variant, E&&> BrokerEvent(E&& e)
      : value(std::forward<E>(e)) {}  // NOLINT: implicit on purpose

  Variant value;
};

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

inline std::pair<EventSender, EventReceiver> make_event_channel() { return make_channel<BrokerEvent>(); }

}  // namespace tessiv_core
