// Shortest round-trip decimal digits of a double, shared by the JSON writer and the debug notation.
#pragma once

#include <string>

namespace tessiv_core {

struct ShortestDigits {
  bool negative = false;
  std::string digits;  // significant digits, no leading zeros ("0" for zero)
  int point = 0;       // value = 0.digits * 10^point
};

// `v` must be finite.
ShortestDigits shortest_digits(double v);

}  // namespace tessiv_core
