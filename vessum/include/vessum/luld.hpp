#pragma once

namespace vessum::luld {

// Limit-up / limit-down bands of the feed's symbol.
struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;
  bool operator==(const LuldUpdate&) const = default;
};

}  // namespace vessum::luld
