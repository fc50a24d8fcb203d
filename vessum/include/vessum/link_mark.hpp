#pragma once
// Marks of a feed's connection to its source, put on the depth channel between rows (they carry
// no row): every row before a mark belongs to a connection that has ended or been replaced, so
// the consumer empties its book at each mark.
#include <cstdint>

#include "vessum/book.hpp"

namespace vessum::book {

inline constexpr std::uint8_t kLinkDown = 4;  // the connection to the source is lost
inline constexpr std::uint8_t kLinkUp = 5;    // a new connection is subscribed: its rows follow

inline bool is_link_mark(const DepthUpdate& u) { return u.operation == kLinkDown || u.operation == kLinkUp; }

inline DepthUpdate link_mark(std::uint8_t operation) {
  DepthUpdate u;
  u.operation = operation;
  return u;
}

}  // namespace vessum::book
