// A JSON value kept as compact JSON text, for broker attachments that the core passes through
// unchanged (an order's instrument description, a position's take-profit and stop-loss).
#pragma once

#include <string>

namespace tessiv_core {

struct RawJson {
  std::string json;  // compact JSON text of one value (never the text "null")
  bool operator==(const RawJson&) const = default;
};

}  // namespace tessiv_core
