// The page's picture of the trading state, in two forms with the same content:
//  - text: JSON written in one pass, snapshot keys and record keys in declared order;
//  - value: a JSON value tree whose objects keep their keys sorted (byte order) at every level.
// Internal fields (destinations, the metrics cache, buffered lists) never appear.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tessiv_core/json_writer.hpp"
#include "tessiv_core/state.hpp"

namespace tessiv_core {

void write_snapshot(JsonWriter& w, const AppState& state);
std::string snapshot_text(const AppState& state);
nlohmann::json snapshot_value(const AppState& state);

}  // namespace tessiv_core
