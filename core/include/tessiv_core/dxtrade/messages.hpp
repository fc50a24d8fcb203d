// Decoded DXtrade push messages and the broker events they stand for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessiv_core/broker_event.hpp"
#include "tessiv_core/dxtrade/envelope.hpp"
#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/instrument.hpp"
#include "tessiv_core/types/order.hpp"
#include "tessiv_core/types/short_locate.hpp"

namespace tessiv_core::dxtrade {

// One account as the ACCOUNTS message carries it; the id is kept as the JSON value it came as.
struct DxTradeAccount {
  nlohmann::json id;
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  // The normalised account: the id as value_to_string gives it, the rest moved unchanged.
  Account into_normalized() &&;

  bool operator==(const DxTradeAccount&) const = default;
};

struct DxTradeMessage {
  struct Accounts {
    std::vector<DxTradeAccount> accounts;
    std::optional<DxTradeAccount> current;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct AccountMetrics {
    ::tessiv_core::AccountMetrics metrics;
    std::string account_id;
  };
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
  };
  struct Positions {
    std::string account_id;
    std::vector<Position> positions;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
  };
  struct Quotes {
    std::vector<PriceQuote> quotes;
  };
  struct Trades {
    std::vector<PriceQuote> quotes;
  };
  struct Summaries {
    std::vector<PriceQuote> quotes;  // always empty: no summary figure reaches a record
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
  };
  struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
  };
  // A type no decoder knows, or a body that did not fit its type; yields no event.
  struct Unknown {
    std::string type;
    nlohmann::json body;
  };

  using Variant =
      std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quotes, Trades, Summaries,
                   ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders, Unknown>;

  template <class M>
  requires std::is_constructible_v<Variant, M&&> DxTradeMessage(M&& m)
      : value(std::forward<M>(m)) {}  // NOLINT: implicit on purpose

  // The broker events this message stands for, in order; possibly none. Payloads are moved.
  std::vector<BrokerEvent> into_broker_events() &&;

  Variant value;
};

struct ParsedFrame {
  std::optional<std::string> tracking_id;
  std::vector<DxTradeMessage> messages;
};

// One text frame of the push stream: its tracking id, if any, and its messages in frame order.
// Never fails; parts it cannot use are skipped.
ParsedFrame parse_atmosphere_frame(std::string_view frame);

}  // namespace tessiv_core::dxtrade
