#pragma once
// Marks of a feed's connection to its source, put on the depth channel between rows (they carry
// no row): every row before a mark belongs to a connection that has ended or been replaced, so
// the consumer empties its book at each mark. A level-1 feed's depth channel carries the marks
// alone. A down mark comes after every attempt that ended without a connection or lost one (a
// first connect that fails included) and says why in its `exchange` text (never the API key).
#include <cstdint>
#include <string>
#include <utility>

#include "vessum/book.hpp"

namespace vessum::book {

inline constexpr std::uint8_t kLinkDown = 4;  // the connection to the source is lost
inline constexpr std::uint8_t kLinkUp = 5;    // a new connection is subscribed: its rows follow

inline bool is_link_mark(const DepthUpdate& u) { return u.operation == kLinkDown || u.operation == kLinkUp; }

inline DepthUpdate link_mark(std::uint8_t operation, std::string reason = {}) {
  DepthUpdate u;
  u.operation = operation;
  u.exchange = std::move(reason);
  return u;
}

// Why a down mark's connection ended or never came up.
inline const std::string& link_reason(const DepthUpdate& u) { return u.exchange; }

}  // namespace vessum::book
