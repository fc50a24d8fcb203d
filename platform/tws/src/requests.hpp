#pragma once
// The requests both clients make. Each builds its frame, opens the stream that takes the answers
// and sends; a frame that cannot be built or sent fails and leaves no stream behind.

#include "session.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform::tws::detail::requests {

using Started = tl::expected<std::shared_ptr<StreamCore>, Error>;

Started cancel_order(Session& s, std::int32_t order_id, std::string_view manual_cancel_time);
Started order_updates(Session& s);
Started all_open_orders(Session& s);
Started positions(Session& s);
Started account_summary(Session& s, std::string_view group, std::string_view tags);
Started pnl(Session& s, std::string_view account, std::string_view model_code);
Started matching_symbols(Session& s, std::string_view pattern);
Started contract_details(Session& s, const ContractSpec& contract);
Started market_depth(Session& s, const ContractSpec& contract, std::int32_t rows, bool smart_depth);
Started tick_by_tick_trades(Session& s, const ContractSpec& contract, std::string_view kind,
                            std::int32_t number_of_ticks, bool ignore_size);
Started market_data(Session& s, const ContractSpec& contract, std::string_view generic_ticks, bool snapshot,
                    bool regulatory_snapshot);

// A started request as the client's own subscription type.
template <typename Handle>
tl::expected<Handle, Error> as(Started started) {
  if (!started) return tl::unexpected(std::move(started.error()));
  return Handle(std::move(*started));
}

}  // namespace platform::tws::detail::requests
