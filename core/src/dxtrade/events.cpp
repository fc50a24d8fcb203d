// Decoded push messages to broker events.
#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/dxtrade/messages.hpp"

namespace tessiv_core::dxtrade {

namespace {

// Joins several lambdas into one visitor so that std::visit picks the lambda matching the held
// alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The raw JSON id becomes text the same way as the envelope's account id, and the other fields are
// moved.
Account DxTradeAccount::into_normalized() && {
  Account a;
  a.id = value_to_string(id);
  a.account_code = std::move(accountCode);
  a.paper_money = paperMoney;
  a.cash_type = std::move(cashType);
  a.trade_asset_types = std::move(tradeAssetTypes);
  a.currency = std::move(currency);
  return a;
}

// Consumes the message and turns it into zero or more broker events. Most kinds give exactly one
// event, and Unknown gives none.
std::vector<BrokerEvent> DxTradeMessage::into_broker_events() && {
  using M = DxTradeMessage;
  std::vector<BrokerEvent> events;
  // Each quote becomes its own PriceUpdated event; an empty list, as summaries always have, gives
  // no events.
  auto one_price_event_each = [&events](std::vector<PriceQuote>& quotes) {
    events.reserve(quotes.size());
    for (auto& q : quotes) events.emplace_back(BrokerEvent::PriceUpdated{std::move(q)});
  };
  std::visit(
      Overload{
          [&](M::Accounts& m) {
            BrokerEvent::AccountsUpdated e;
            // The current account stays empty when the message had none.
            if (m.current) e.current = std::move(*m.current).into_normalized();
            e.accounts.reserve(m.accounts.size());
            for (auto& a : m.accounts) e.accounts.push_back(std::move(a).into_normalized());
            events.emplace_back(std::move(e));
          },
          [&](M::AccountSwitched& m) { events.emplace_back(BrokerEvent::AccountSwitched{std::move(m.account_id)}); },
          [&](M::AccountMetrics& m) {
            events.emplace_back(BrokerEvent::MetricsUpdated{std::move(m.metrics), std::move(m.account_id)});
          },
          [&](M::Orders& m) {
            events.emplace_back(BrokerEvent::OrdersUpdated{std::move(m.account_id), std::move(m.orders)});
          },
          [&](M::Positions& m) {
            events.emplace_back(BrokerEvent::PositionsUpdated{std::move(m.account_id), std::move(m.positions)});
          },
          [&](M::Instruments& m) { events.emplace_back(BrokerEvent::InstrumentsUpdated{std::move(m.instruments)}); },
          [&](M::Quotes& m) { one_price_event_each(m.quotes); },
          [&](M::Trades& m) { one_price_event_each(m.quotes); },
          [&](M::Summaries& m) { one_price_event_each(m.quotes); },
          [&](M::ShortLocateDestinations& m) {
            events.emplace_back(BrokerEvent::ShortLocateDestinations{std::move(m.destinations)});
          },
          [&](M::ShortLocateUpdate& m) { events.emplace_back(BrokerEvent::ShortLocateUpdated{std::move(m.request)}); },
          [&](M::ShortLocateOrders& m) {
            // Each locate request becomes its own ShortLocateUpdated event, in order.
            events.reserve(m.requests.size());
            for (auto& r : m.requests) events.emplace_back(BrokerEvent::ShortLocateUpdated{std::move(r)});
          },
          [&](M::Unknown& m) {
            if (push_debug_enabled()) {
              // The body is shown as compact JSON cut to 200 characters, and it is empty when its
              // strings are not valid UTF-8.
              push_debug_line("[ws] Unhandled message type=" + m.type +
                              " body=" + std::string(cut_chars(compact_json(m.body), 200)));
            }
          },
      },
      value);
  return events;
}

}  // namespace tessiv_core::dxtrade
