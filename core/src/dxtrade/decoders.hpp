// The body decoders of the push messages, one per message type. Each reads the body (and, where
// it needs it, the envelope's account id text) and returns the decoded message, or nothing when
// the message is to become Unknown without a failure line. A body that does not fit throws
// wire::WireError; the dispatch turns that into Unknown after the type's failure line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessiv_core/dxtrade/messages.hpp"

namespace tessiv_core::dxtrade::decode {

using json = nlohmann::json;
using Decoded = std::optional<DxTradeMessage>;

// Accounts, account figures, orders and positions.
Decoded accounts(const json& body);
DxTradeMessage account_switched(const json& body);
Decoded account_metrics(const json& body, const std::string& account_id);
Decoded orders(const json& body, const std::string& account_id);
Decoded positions(const json& body, const std::string& account_id);

// Market data and instruments.
Decoded quotes(const json& body);
Decoded trades(const json& body);
Decoded summaries(const json& body);
Decoded instruments(const json& body);

// Short locates. `type` is the envelope's type (one of the four update types).
Decoded short_locate_destinations(const json& body);
Decoded short_locate_orders(const json& body);
Decoded short_locate_update(const json& body, std::string_view type);

}  // namespace tessiv_core::dxtrade::decode
